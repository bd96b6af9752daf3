/*
 * Answers the worktree commands: read the arguments, find the service, run a lambda on the
 * blocking pool and turn its outcome into a command result. Bodies that load, change and save the
 * registry go through under_lock, while plain git lookups and the commands addressed by id alone
 * go through on_pool without it. Failure has two layers, since an exception in the task becomes a
 * description string and the body's own CommandResult may hold an error; answer folds both into
 * one reply. Arguments are moved or copied into the lambdas, because these run apart from the
 * coroutine.
 */
#include "worktree/commands.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/json.hpp"
#include "worktree/create.hpp"
#include "worktree/diff.hpp"
#include "worktree/limit.hpp"
#include "worktree/merge.hpp"
#include "worktree/registry.hpp"
#include "worktree/remove.hpp"
#include "worktree/service.hpp"
#include "worktree/status.hpp"

namespace quillop::worktree {
namespace {

using framework::CommandCall;
using framework::CommandResult;

constexpr std::string_view kNoService = "worktree service unavailable";

boost::json::value records_json(std::vector<WorktreeRecord> const& records) {
  boost::json::array array;
  array.reserve(records.size());
  for (auto const& record : records) array.push_back(json::to_value(record));
  return array;
}

// What fn returns when called with a const GitRunner&, or the text of the exception that stopped
// it.
template <class F>
using Answer = std::expected<std::invoke_result_t<F&, GitRunner const&>, std::string>;

// Runs `fn(git)` on the blocking pool; a failed blocking task gives its description.
template <class F>
boost::asio::awaitable<Answer<F>> on_pool(WorktreeService& service, F fn) {
  // The try covers both starting the work and awaiting it, so a std::exception from either ends up
  // as a value and the callers need no handler.
  try {
    auto work = service.runtime().spawn_blocking([fn = std::move(fn), git = service.git()]() mutable {
      return fn(git);
    });
    auto value = co_await std::move(work);
    co_return Answer<F>(std::move(value));
  } catch (std::exception const& failure) {
    co_return std::unexpected(std::string(failure.what()));
  }
}

// Runs `fn(git)` on the blocking pool holding the registry lock, the same way.
template <class F>
boost::asio::awaitable<Answer<F>> under_lock(WorktreeService& service, F fn) {
  try {
    // The lock helper passes the runner to fn itself, so nothing is captured here. One fn is one
    // locked step: a load, change and save that belong together must sit in the same fn.
    auto work = service.with_registry_lock(std::move(fn));
    auto value = co_await std::move(work);
    co_return Answer<F>(std::move(value));
  } catch (std::exception const& failure) {
    co_return std::unexpected(std::string(failure.what()));
  }
}

// The command's answer from a body's answer, or the failed task's description.
CommandResult answer(std::expected<CommandResult, std::string> result) {
  // The outer error means that the task threw; without it the body's result passes through
  // unchanged, even when that is itself a command error.
  if (!result) return framework::command_error(result.error());
  return std::move(*result);
}

// Load, reconcile and save: the list and prune cycle. Requires: the registry lock is held.
std::pair<std::vector<WorktreeRecord>, std::expected<void, std::string>> reconciled(GitRunner const& git) {
  // reconcile edits the records in place, and the save comes after it so that the stored registry
  // matches the list returned. The save's outcome travels beside the records, since
  // cmd_worktree_list ignores it and cmd_worktree_prune reports it.
  auto records = load_registry();
  reconcile(git, records);
  auto saved = save_registry(records);
  return {std::move(records), std::move(saved)};
}

}  // namespace

std::vector<framework::Command> commands() {
  return {
      framework::as_runtime_task("cmd_worktree_create", &cmd_worktree_create),
      framework::as_runtime_task("cmd_worktree_list", &cmd_worktree_list),
      framework::as_runtime_task("cmd_worktree_info", &cmd_worktree_info),
      framework::as_runtime_task("cmd_worktree_status", &cmd_worktree_status),
      framework::as_runtime_task("cmd_worktree_diff", &cmd_worktree_diff),
      framework::as_runtime_task("cmd_worktree_merge", &cmd_worktree_merge),
      framework::as_runtime_task("cmd_worktree_remove", &cmd_worktree_remove),
      framework::as_runtime_task("cmd_worktree_prune", &cmd_worktree_prune),
  };
}

boost::asio::awaitable<CommandResult> cmd_worktree_create(CommandCall call) {
  auto const args = call.args();
  auto source = args.required<std::string>("sourceWorkspace");
  if (!source) co_return framework::command_error(source.error());
  auto branch = args.optional<std::string>("branch");
  if (!branch) co_return framework::command_error(branch.error());
  auto service = call.app.try_state<WorktreeService>();
  if (!service) co_return framework::command_error(kNoService);
  auto done_work = under_lock(*service, [source = std::move(*source), branch = std::move(*branch)](
                                              GitRunner const& git) -> CommandResult {
    auto record = create_worktree_locked(git, source, branch, default_purpose());
    if (!record) return framework::command_error(record.error());
    // The lock is still held, so the limit sees the new record; its outcome is not the reply.
    enforce_limit_locked(git);
    // The reply is the record as the creation returned it, before the limit ran.
    return json::to_value(*record);
  });
  auto done = co_await std::move(done_work);
  co_return answer(std::move(done));
}

// Listing takes the registry lock although it looks like a read, because reconciled also saves.
boost::asio::awaitable<CommandResult> cmd_worktree_list(CommandCall call) {
  auto service = call.app.try_state<WorktreeService>();
  if (!service) co_return framework::command_error(kNoService);
  auto done_work = under_lock(*service, [](GitRunner const& git) -> CommandResult {
    // A failed save still answers the reconciled list.
    return records_json(reconciled(git).first);
  });
  auto done = co_await std::move(done_work);
  co_return answer(std::move(done));
}

boost::asio::awaitable<CommandResult> cmd_worktree_prune(CommandCall call) {
  auto service = call.app.try_state<WorktreeService>();
  if (!service) co_return framework::command_error(kNoService);
  auto done_work = under_lock(*service, [](GitRunner const& git) -> CommandResult {
    auto saved = reconciled(git).second;
    if (!saved) return framework::command_error(saved.error());
    enforce_limit_locked(git);
    return CommandResult(nullptr);
  });
  auto done = co_await std::move(done_work);
  co_return answer(std::move(done));
}

// Works in up to three separate tasks: find git and the main root without the lock, reconcile and
// filter the records under it, then ask git for branch facts without it. The last queries thus do
// not hold up other registry users, but the parts of the reply may describe slightly different
// moments.
boost::asio::awaitable<CommandResult> cmd_worktree_info(CommandCall call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) co_return framework::command_error(workspace.error());
  auto service = call.app.try_state<WorktreeService>();
  if (!service) co_return framework::command_error(kNoService);

  // root can be empty because git is missing or because the folder lies outside a repository;
  // git_available tells the two apart in the reply.
  struct Found {
    bool git_available = false;
    std::optional<std::string> root;
  };
  auto located_work = on_pool(*service, [workspace = *workspace](GitRunner const& git) {
    Found found{.git_available = git_available(git), .root = std::nullopt};
    if (found.git_available) found.root = repo_main_root(git, workspace);
    return found;
  });
  auto located = co_await std::move(located_work);
  if (!located) co_return framework::command_error(located.error());
  auto const found = std::move(*located);

  // From here the empty text stands for no repository; isGitRepo, the record lookup and the shape
  // of the reply all hang on it.
  std::string const root = found.root.value_or(std::string());
  boost::json::value worktrees = boost::json::array();
  if (!root.empty()) {
    auto listed_work = under_lock(*service, [root](GitRunner const& git) -> boost::json::value {
      auto records = reconciled(git).first;
      std::vector<WorktreeRecord> mine;
      for (auto& record : records) {
        // Both sides come from repo_main_root, here and in create_worktree_locked, so the texts
        // are compared exactly. Records of other repositories were reconciled and saved as well;
        // they are only left out of the reply.
        if (record.repo_root == root) mine.push_back(std::move(record));
      }
      return records_json(mine);
    });
    auto listed = co_await std::move(listed_work);
    if (!listed) co_return framework::command_error(listed.error());
    worktrees = std::move(*listed);
  }

  boost::json::object info;
  info["gitAvailable"] = found.git_available;
  info["isGitRepo"] = !root.empty();
  // Outside a repository the reply carries the same seven keys, with the repository ones null,
  // false or empty, so a reader needs no test for missing keys.
  if (root.empty()) {
    info["repoRoot"] = nullptr;
    info["currentBranch"] = nullptr;
    info["dirty"] = false;
    info["branches"] = boost::json::array();
    info["worktrees"] = std::move(worktrees);
    co_return CommandResult(std::move(info));
  }
  auto described_work = on_pool(*service, [root](GitRunner const& git) -> boost::json::object {
    boost::json::object facts;
    // git prints HEAD itself as the name when no branch is checked out. That case, a failed run
    // and an empty answer all become null: main stays main, HEAD becomes null.
    auto current = run_git(git, root, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (current && !current->empty() && *current != "HEAD")
      facts["currentBranch"] = *current;
    else
      facts["currentBranch"] = nullptr;
    // A failed status run reads as false here, and a failed branch listing as an empty array, so
    // these git errors do not reject the command.
    facts["dirty"] = is_dirty(git, root);
    boost::json::array branches;
    for (auto& name : list_branches(git, root)) branches.emplace_back(std::move(name));
    facts["branches"] = std::move(branches);
    return facts;
  });
  auto described = co_await std::move(described_work);
  if (!described) co_return framework::command_error(described.error());
  auto& facts = *described;
  info["repoRoot"] = root;
  info["currentBranch"] = std::move(facts["currentBranch"]);
  info["dirty"] = std::move(facts["dirty"]);
  info["branches"] = std::move(facts["branches"]);
  info["worktrees"] = std::move(worktrees);
  co_return CommandResult(std::move(info));
}

// The commands that act on one recorded worktree: "worktreeId" read, then `fn(git, id)` on the
// blocking pool.
template <class F>
boost::asio::awaitable<CommandResult> on_pool_for_id(CommandCall call, F fn) {
  // Takes no registry lock, so fn must not call anything that requires its caller to hold it. fn
  // receives a reference to the id owned by the closure and must not keep it after returning.
  auto const args = call.args();
  auto id = args.required<std::string>("worktreeId");
  if (!id) co_return framework::command_error(id.error());
  auto service = call.app.try_state<WorktreeService>();
  if (!service) co_return framework::command_error(kNoService);
  auto done_work = on_pool(*service, [id = std::move(*id), fn = std::move(fn)](GitRunner const& git) -> CommandResult {
    return fn(git, id);
  });
  auto done = co_await std::move(done_work);
  co_return answer(std::move(done));
}

boost::asio::awaitable<CommandResult> cmd_worktree_status(CommandCall call) {
  auto working = on_pool_for_id(std::move(call), [](GitRunner const& git, std::string const& id) -> CommandResult {
    auto status = worktree_status(git, id);
    if (!status) return framework::command_error(status.error());
    return boost::json::object{{"exists", status->exists}, {"dirty", status->dirty}};
  });
  co_return co_await std::move(working);
}

boost::asio::awaitable<CommandResult> cmd_worktree_diff(CommandCall call) {
  auto working = on_pool_for_id(std::move(call), [](GitRunner const& git, std::string const& id) -> CommandResult {
    // diff_worktree reports everything as text, so a failed git run gives an empty string, and an
    // unknown id gives its message, both as successful replies.
    return boost::json::value(diff_worktree(git, id));
  });
  co_return co_await std::move(working);
}

boost::asio::awaitable<CommandResult> cmd_worktree_merge(CommandCall call) {
  auto working = on_pool_for_id(std::move(call), [](GitRunner const& git, std::string const& id) -> CommandResult {
    auto merged = merge_worktree(git, id);
    return boost::json::object{{"ok", merged.ok}, {"message", std::move(merged.message)}};
  });
  co_return co_await std::move(working);
}

boost::asio::awaitable<CommandResult> cmd_worktree_remove(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("worktreeId");
  if (!id) co_return framework::command_error(id.error());
  auto force = args.required<bool>("force");
  if (!force) co_return framework::command_error(force.error());
  auto delete_branch = args.optional<bool>("deleteBranch");
  if (!delete_branch) co_return framework::command_error(delete_branch.error());
  auto service = call.app.try_state<WorktreeService>();
  if (!service) co_return framework::command_error(kNoService);
  auto const forced = *force ? Force::yes : Force::no;
  // An absent or null deleteBranch counts as false, so deleting the branch has to be asked for,
  // whereas force must be stated either way.
  auto const deleting = delete_branch->value_or(false) ? DeleteBranch::yes : DeleteBranch::no;
  auto done_work = under_lock(*service, [id = std::move(*id), forced, deleting](GitRunner const& git) -> CommandResult {
    auto removed = remove_worktree_locked(git, id, forced, deleting);
    if (!removed) return framework::command_error(removed.error());
    return CommandResult(nullptr);
  });
  auto done = co_await std::move(done_work);
  co_return answer(std::move(done));
}

}  // namespace quillop::worktree

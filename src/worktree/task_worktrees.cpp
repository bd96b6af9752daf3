#include "worktree/task_worktrees.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "worktree/limit.hpp"
#include "worktree/registry.hpp"

namespace quillop::worktree {

namespace {

using log::LogLevel;

// The part of creation's text that says the folder exists already: another run of the same
// task made it between our lookup and our creation.
inline constexpr std::string_view kFolderExists = "目标 worktree 目录已存在";

bool folder_exists(std::string const& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

boost::asio::awaitable<std::optional<std::string>> look_up(WorktreeService& service,
                                                           std::string repo_root,
                                                           std::string branch) {
  auto lookup = service.with_registry_lock(
      [repo_root = std::move(repo_root), branch = std::move(branch)](GitRunner const& git) {
        return find_persistent_worktree_locked(git, repo_root, branch);
      });
  co_return co_await std::move(lookup);
}

}  // namespace

std::string task_branch(std::string_view task_id) {
  return std::string(kTaskBranchPrefix) + hash8(task_id).substr(0, 8);
}

std::optional<std::string> find_persistent_worktree_locked(GitRunner const& git,
                                                           std::string const& repo_root,
                                                           std::string const& branch) {
  auto records = load_registry();
  reconcile(git, records);
  std::optional<std::string> found;
  for (auto const& record : records) {
    // A record whose folder went away by hand is passed over: creation makes it again.
    if (record.repo_root == repo_root && record.branch == branch && folder_exists(record.path)) {
      found = record.path;
      break;
    }
  }
  // Saved whether or not anything changed; a failed save only means the dropped records are
  // dropped again next time.
  (void)save_registry(records);
  return found;
}

boost::asio::awaitable<std::expected<std::string, std::string>> ensure_persistent_worktree(
    WorktreeService& service, std::string workspace, std::string branch, std::string purpose) {
  auto finding_root = service.runtime().spawn_blocking(
      [git = service.git(), workspace] { return repo_main_root(git, workspace); });
  auto repo_root = co_await std::move(finding_root);
  if (!repo_root) co_return std::unexpected(std::string(kNotAGitRepo));

  if (auto found = co_await look_up(service, *repo_root, branch)) co_return std::move(*found);

  // A branch left by an earlier worktree of the task is reused: creation adds an existing
  // branch without "-b".
  auto creating = service.create_worktree(std::move(workspace), branch, std::move(purpose));
  auto created = co_await std::move(creating);
  if (created) co_return std::move(created->path);
  if (created.error().find(kFolderExists) == std::string::npos)
    co_return std::unexpected(std::move(created).error());
  if (auto found = co_await look_up(service, *repo_root, branch)) co_return std::move(*found);
  co_return std::unexpected(std::move(created).error());
}

boost::asio::awaitable<std::string> resolve_task_workspace(WorktreeService& service, std::string task_id,
                                                           std::string workspace, bool use_worktree) {
  if (!use_worktree) co_return workspace;
  auto ensuring = ensure_persistent_worktree(service, workspace, task_branch(task_id),
                                             std::string(kTaskPurpose));
  auto folder = co_await std::move(ensuring);
  if (folder) {
    log::unified_log(LogLevel::info,
                     "[worktree] task " + task_id + " resolved to worktree " + *folder);
    co_return std::move(*folder);
  }
  log::unified_log(LogLevel::warn, "[worktree] task " + task_id + " worktree resolve failed (" +
                                       folder.error() + "); falling back");
  co_return workspace;
}

}  // namespace quillop::worktree

/*
 * Puts the blocking worktree functions behind coroutines that share one lock. Each operation wraps
 * its function in a job, `with_registry_lock` waits for the lock and runs the job on the blocking
 * pool, and the result travels back through the awaited task. Errors of creation and removal
 * arrive as values, while a cancelled wait for the lock throws.
 */
#include "worktree/service.hpp"

#include "worktree/create.hpp"
#include "worktree/limit.hpp"

namespace quillop::worktree {

WorktreeService::WorktreeService(runtime::Runtime& runtime, runtime::Clock& clock, Timings timings,
                                 std::string git_program)
    : runtime_(runtime),
      git_{.program = std::move(git_program), .timings = timings, .clock = &clock},
      registry_lock_(std::make_shared<runtime::Mutex>()) {}

// Each job is named in a statement of its own: g++ 12 destroys a capturing lambda made
// inside a statement with `co_await` twice.
boost::asio::awaitable<std::expected<WorktreeRecord, std::string>> WorktreeService::create_worktree(
    std::string source_workspace, std::optional<std::string> branch, std::string purpose) {
  // The job owns its strings, since it runs on a pool thread and must not depend on the caller's
  // arguments.
  auto job = [source_workspace = std::move(source_workspace), branch = std::move(branch),
              purpose = std::move(purpose)](GitRunner const& git) {
    return create_worktree_locked(git, source_workspace, branch, purpose);
  };
  auto work = with_registry_lock(std::move(job));
  co_return co_await std::move(work);
}

boost::asio::awaitable<std::expected<void, std::string>> WorktreeService::remove_worktree(std::string id, Force force,
                                                                                          DeleteBranch delete_branch) {
  auto job = [id = std::move(id), force, delete_branch](GitRunner const& git) {
    return remove_worktree_locked(git, id, force, delete_branch);
  };
  auto work = with_registry_lock(std::move(job));
  co_return co_await std::move(work);
}

boost::asio::awaitable<void> WorktreeService::enforce_limit() {
  auto work = with_registry_lock([](GitRunner const& git) { enforce_limit_locked(git); });
  co_await std::move(work);
}

// One job covers both steps, so the lock is not released between reconciling and enforcing the
// limit.
boost::asio::awaitable<void> WorktreeService::startup_reconcile() {
  auto work = with_registry_lock([](GitRunner const& git) { startup_reconcile_locked(git); });
  co_await std::move(work);
}

}  // namespace quillop::worktree

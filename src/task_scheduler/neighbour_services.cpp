/*
 * Forwards a task turn's calls to the worktree, memory-rule and memory-batch services, and gives a
 * defined answer when one is absent. Worktree resolution then falls back to the path it was given,
 * while the batch is refused with an error. The batch is reached through one process-wide hook,
 * which may be replaced while a run is in progress.
 */
#include "task_scheduler/neighbour_services.hpp"

#include "log/logger.hpp"
#include "workspace_files/memory_rules.hpp"
#include "worktree/service.hpp"
#include "worktree/task_worktrees.hpp"

#include <mutex>

namespace quillop::task_scheduler {

namespace {

std::mutex hook_mutex;
ManagedBatchHook installed_hook;  // guarded by hook_mutex

// Returns a copy so the mutex is released before the batch is awaited; a later install affects
// only later runs.
ManagedBatchHook current_hook() {
  std::lock_guard lock(hook_mutex);
  return installed_hook;
}

}  // namespace

void install_managed_batch_hook(ManagedBatchHook hook) {
  std::lock_guard lock(hook_mutex);
  installed_hook = std::move(hook);
}

boost::asio::awaitable<std::string> resolve_task_workspace(framework::AppHandle app,
                                                           std::string task_id,
                                                           std::string workspace_path,
                                                           bool worktree_mode) {
  if (!worktree_mode) co_return workspace_path;
  auto worktrees = app.try_state<worktree::WorktreeService>();
  if (!worktrees) {
    // An application built without worktrees runs the task where it is, as any failed
    // resolution does.
    log::unified_log(log::LogLevel::warn, "[worktree] task " + task_id +
                                              " worktree resolve failed (" +
                                              std::string(kWorktreesUnavailable) +
                                              "); falling back");
    co_return workspace_path;
  }
  // Only worktree mode gets this far, hence the literal true.
  auto resolving = worktree::resolve_task_workspace(*worktrees, std::move(task_id),
                                                    std::move(workspace_path), true);
  co_return co_await std::move(resolving);
}

std::expected<void, std::string> ensure_memory_rule_substrate(std::filesystem::path const& root) {
  auto ensured = workspace_files::memory_rules::ensure_memory_rule_substrate(root);
  if (!ensured) return std::unexpected(std::move(ensured).error());
  return {};
}

// `task` is held by reference, so the caller keeps it alive until the hook has taken its own copy.
boost::asio::awaitable<std::expected<ManagedBatchResult, std::string>> run_managed_task_batch(
    framework::AppHandle app, task_center::Task const& task, std::string execution_id) {
  // This local copy lives in the coroutine frame until the batch ends, which keeps a lambda hook's
  // captures valid across its suspensions.
  auto hook = current_hook();
  if (!hook) co_return std::unexpected(std::string(kMemoryBatchUnavailable));
  co_return co_await hook(std::move(app), task, std::move(execution_id));
}

}  // namespace quillop::task_scheduler

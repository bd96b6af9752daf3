#include "task_scheduler/neighbour_services.hpp"

#include "log/logger.hpp"
#include "workspace_files/memory_rules.hpp"
#include "worktree/service.hpp"
#include "worktree/task_worktrees.hpp"

namespace quillop::task_scheduler {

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
  auto resolving = worktree::resolve_task_workspace(*worktrees, std::move(task_id),
                                                    std::move(workspace_path), true);
  co_return co_await std::move(resolving);
}

std::expected<void, std::string> ensure_memory_rule_substrate(std::filesystem::path const& root) {
  auto ensured = workspace_files::memory_rules::ensure_memory_rule_substrate(root);
  if (!ensured) return std::unexpected(std::move(ensured).error());
  return {};
}

boost::asio::awaitable<std::expected<ManagedBatchResult, std::string>> run_managed_task_batch(
    framework::AppHandle, task_center::Task const&, std::string) {
  co_return std::unexpected(std::string(kMemoryBatchUnavailable));
}

}  // namespace quillop::task_scheduler

#pragma once

// The services of other areas that a task turn calls, each behind one function. Those not
// built yet give the answer an application without that area gives: the memory auto-update
// batch is refused with a text of its own.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/app.hpp"
#include "task_center/task.hpp"

namespace quillop::task_scheduler {

inline constexpr std::string_view kMemoryBatchUnavailable =
    "Memory auto-update batch is not available yet";
inline constexpr std::string_view kWorktreesUnavailable = "worktree service not available";

// The folder a turn of the task runs in: with `worktree_mode`, the task's persistent worktree
// from the application's `WorktreeService`; otherwise, or when none can be had (logged), the
// workspace itself. Never fails; git runs on the blocking pool.
boost::asio::awaitable<std::string> resolve_task_workspace(framework::AppHandle app,
                                                           std::string task_id,
                                                           std::string workspace_path,
                                                           bool worktree_mode);

// Makes the built-in memory rule files of a checked workspace root where they are missing;
// the rule substrate's failure text. Blocks on file work.
std::expected<void, std::string> ensure_memory_rule_substrate(std::filesystem::path const& root);

// The hidden memory batch's run: its text, whether it succeeded and whether one of its turns
// ended unconfirmed; or a failure text.
struct ManagedBatchResult {
  std::string text;
  bool success = true;
  bool termination_unconfirmed = false;
};
// Refused with `kMemoryBatchUnavailable` until the application installs the memory
// maintenance service's batch (this area sits below it and cannot name it).
boost::asio::awaitable<std::expected<ManagedBatchResult, std::string>> run_managed_task_batch(
    framework::AppHandle app, task_center::Task const& task, std::string execution_id);

using ManagedBatchHook =
    std::function<boost::asio::awaitable<std::expected<ManagedBatchResult, std::string>>(
        framework::AppHandle app, task_center::Task task, std::string execution_id)>;
// Replaces the batch the branch calls; an empty hook restores the refusal. Any thread.
void install_managed_batch_hook(ManagedBatchHook hook);

}  // namespace quillop::task_scheduler

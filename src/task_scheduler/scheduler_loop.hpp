#pragma once

// The loop of one armed task, and the status changes that end a task.
//
// Each pass re-reads the task, dispatches a pending activation (command detectors), checks the
// end conditions, computes the due time and sleeps towards it in whole-second slices of 1 to
// 30 s, waking at once when the task's wake-up fires. When due, it claims the task's slot
// under the task-control lock, reserves the run's session and waits for the run (or detector
// check), spawned on a task of its own so that aborting the loop never aborts it.
//
// Thread-safety: runs on the runtime; the status functions may be called from any task.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/notify.hpp"
#include "task_center/task.hpp"
#include "task_center/task_enums.hpp"
#include "task_scheduler/executions.hpp"

namespace quillop::task_store {
class TaskStore;
}

namespace quillop::task_scheduler {

// The success of a run or a pending activation dispatch: whether the calling loop ends.
struct RunDisposition {
  bool stop = false;
};
using RunResult = std::expected<RunDisposition, std::string>;

// Runs until the task stops being a running task. Only arming spawns it.
boost::asio::awaitable<void> run_scheduler_loop(CoreRef core, std::string task_id,
                                                std::shared_ptr<runtime::Notify> wake);

// "blocked" by the system from the scheduler, with `message`.
boost::asio::awaitable<std::expected<void, std::string>> block_task(std::string message,
                                                                    task_store::TaskStore& store,
                                                                    task_center::Task const& task);
// A compensating block (or stop) that failed leaves a running task without a loop; nobody
// answers for it, so the failure is logged at ERROR ("[task-scheduler] failed to block task
// {id}: {error}") and otherwise ignored.
void log_failed_block(std::string const& task_id, std::expected<void, std::string> const& result);
boost::asio::awaitable<std::expected<void, std::string>> block_task_with_control_held(
    std::string message, task_store::TaskStore& store, task_center::Task const& task,
    LifecycleGuard const& control);
// "done" by the system with `source` and `message`.
boost::asio::awaitable<std::expected<void, std::string>> finish_task_with_control_held(
    std::string message, task_store::TaskStore& store, task_center::Task const& task,
    LifecycleGuard const& control, task_center::TransitionSource source);

// After the loop tried to end the task: false ends the loop (the change succeeded, or the
// task left "running" meanwhile); true after a pause of up to 5 s (cut short by `wake`).
boost::asio::awaitable<bool> retry_running_scheduler_after_transition_failure(
    SchedulerCore const& core, std::expected<void, std::string> result,
    task_store::TaskStore& store, std::string task_id, runtime::Notify& wake);

}  // namespace quillop::task_scheduler

#pragma once

// The one task scheduler of the application: a loop for every armed task, the wake-up signal
// of each, and the shared core its loops and runs work on (the executions map, the
// application-handle slot, the shutting-down flag).
//
// Arming (`start`) validates a running task and spawns its loop; stopping ends the loop,
// withdraws the run's dispatch right, asks the sidecar to end a turn in flight and frees the
// slot only once the end is confirmed; `shutdown_all` closes the scheduler at exit, stops
// every task with an execution and ends every loop. Run now starts one manual run at once and
// answers as soon as it holds the slot and its session.
//
// Lock order inside the controller: `loops_` before the executions map and before
// `notifies_`; a stop takes them one at a time.
//
// Thread-safety: every member may be called from any task of the runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/app.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/notify.hpp"
#include "runtime/rw_lock.hpp"
#include "task_scheduler/check_now.hpp"
#include "task_scheduler/executions.hpp"
#include "task_scheduler/trigger_test.hpp"
#include "task_trigger/detector_protocol.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::task_scheduler {

struct TaskRunNowResult {
  std::string session_id;
  std::uint32_t attempt_ordinal = 0;  // executionCount + 1, saturating
};
// {"sessionId","attemptOrdinal"}, in that order.
boost::json::value to_json(TaskRunNowResult const& result);

class TaskSchedulerController : public std::enable_shared_from_this<TaskSchedulerController> {
 public:
  static std::shared_ptr<TaskSchedulerController> create(SchedulerContext context);

  TaskSchedulerController(TaskSchedulerController const&) = delete;
  TaskSchedulerController& operator=(TaskSchedulerController const&) = delete;

  CoreRef const& core() const { return core_; }

  // Start-up: stores the handle, recovers the command-detector tasks' activations, re-arms the
  // running tasks (blocking those it cannot) and emits "task:scheduler-ready".
  boost::asio::awaitable<void> initialize(framework::AppHandle app);

  boost::asio::awaitable<std::expected<void, std::string>> start(std::string task_id);
  boost::asio::awaitable<std::expected<void, std::string>> start_with_control_held(
      std::string task_id, LifecycleGuard const& control);

  boost::asio::awaitable<std::expected<void, std::string>> stop(std::string task_id);
  boost::asio::awaitable<std::expected<void, std::string>> stop_with_control_held(
      std::string task_id, LifecycleGuard const& control);

  // Once, at exit; never fails.
  boost::asio::awaitable<void> shutdown_all();

  boost::asio::awaitable<std::expected<TaskRunNowResult, std::string>> trigger_now(
      std::string task_id);
  boost::asio::awaitable<std::expected<TaskRunNowResult, std::string>> trigger_now_with_store(
      std::shared_ptr<task_store::TaskStore> store, std::string task_id);

  // A detector check at once (cause "check-now"), for a running, stopped or blocked task
  // with a command detector and nothing pending; back-off does not hold it. A detector
  // failure is an answer ("error" and the committed state), not an error. An approved
  // activation's run starts in the background. Refusals are the texts of the check's rules.
  boost::asio::awaitable<std::expected<TaskTriggerCheckNowResult, std::string>> check_now(
      std::string task_id);
  // Forgets the detector's checkpoint (revision + 1, update time now); nothing else changes.
  // Refused while the task's control lock is held, an execution is registered or an
  // activation is pending.
  boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
  reset_checkpoint(std::string task_id);

  // Runs the detector of the saved task `task_id` once (cause "test") against its stored
  // checkpoint, or `checkpoint_override` when given; commits nothing. Any status and a
  // system-managed task may be tested. Refusals, in order: "detector_busy" (control lock held),
  // "task_store_unavailable", "task_not_found", "task_deleted", "detector_not_command",
  // "trigger_state_read_failed", "scheduler_unavailable", "detector_busy" (claim refused),
  // then "detector_worker_failed" when the run task itself fails. See trigger_test.hpp.
  boost::asio::awaitable<task_trigger::DetectorRunResult> test_trigger(
      std::string task_id, CheckpointOverride checkpoint_override);
  // Runs an unsaved definition once under the owner's slot, or under a fresh
  // "detector-spec-test:" key without one. Refusals, in order: "detector_spec_invalid",
  // "detector_not_command", with an owner "detector_busy", "task_store_unavailable",
  // "task_not_found", "task_deleted"; then "scheduler_unavailable", "detector_unavailable"
  // (claim refused), "detector_worker_failed".
  boost::asio::awaitable<task_trigger::DetectorRunResult> test_trigger_spec(TriggerSpecTest test);

  boost::asio::awaitable<bool> is_executing(std::string task_id);
  boost::asio::awaitable<std::optional<TaskExecutionProjection>> execution_projection(
      std::string task_id);
  boost::asio::awaitable<std::unordered_map<std::string, TaskExecutionProjection>>
  executing_snapshot();
  boost::asio::awaitable<bool> authorize_dispatch(std::string task_id, std::string execution_id);
  // The run's current session, set while the claim holds (see `record_execution_session`).
  boost::asio::awaitable<bool> record_dispatch_session(std::string task_id,
                                                       std::string execution_id,
                                                       std::string session_id);
  boost::asio::awaitable<void> emit_execution_state(std::string task_id);

  // For tests and diagnostics: whether the task has a loop that has not finished.
  boost::asio::awaitable<bool> is_armed(std::string task_id);

 private:
  explicit TaskSchedulerController(SchedulerContext context);

  CoreRef core_;
  runtime::RwLock loops_lock_;
  std::unordered_map<std::string, runtime::JoinHandle<void>> loops_;  // guarded by loops_lock_
  runtime::RwLock notifies_lock_;
  std::unordered_map<std::string, std::shared_ptr<runtime::Notify>>
      notifies_;  // guarded by notifies_lock_
};

// The process's one scheduler, published by the setup step that owns it (first wins).
bool publish_task_scheduler(std::shared_ptr<TaskSchedulerController> scheduler);
std::shared_ptr<TaskSchedulerController> published_task_scheduler();

}  // namespace quillop::task_scheduler

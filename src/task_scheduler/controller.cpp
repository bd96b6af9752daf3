/*
 * Arms tasks with their loops, at start-up and on request, and answers questions about their
 * executions. Start-up walks the store's tasks, settles what the last session left and sends the
 * running ones through the same arming path as a later request. Arming runs under the task-control
 * lock and files a loop handle and a wake-up signal under the same task id; the spawned loop
 * shares that signal and the core with the controller. The execution queries keep no state here
 * and pass straight to functions over the core. One process-wide slot holds the published
 * controller.
 */
#include "task_scheduler/controller.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "task_center/task_inputs.hpp"
#include "task_scheduler/pending_activation.hpp"
#include "task_scheduler/schedule.hpp"
#include "task_scheduler/scheduler_loop.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/recovery.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {

namespace {

std::mutex published_mutex;
std::shared_ptr<TaskSchedulerController> published;  // guarded by published_mutex

// Parameters are taken by value because the coroutine outlives the call that spawns it, so its
// frame must own them. The id is copied into the loop, not moved, since the log line after the
// loop still needs it.
boost::asio::awaitable<void> run_loop_body(CoreRef core, std::string task_id,
                                           std::shared_ptr<runtime::Notify> wake) {
  co_await run_scheduler_loop(std::move(core), task_id, std::move(wake));
  log::unified_log(log::LogLevel::info, "[task-scheduler] loop exited task=" + task_id);
}

// In both states a stop was asked for but the end of the turn is not confirmed, so the slot cannot
// go to a new loop yet.
bool leaves_execution_unresolved(TaskExecutionState state) {
  return state == TaskExecutionState::stopping || state == TaskExecutionState::stop_failed;
}

std::string unresolved(std::string const& task_id, TaskExecutionState state) {
  return "task " + task_id + " has an unresolved " + std::string(task_center::spelling(state)) +
         " execution";
}

}  // namespace

boost::json::value to_json(TaskRunNowResult const& r) {
  return boost::json::object{{"sessionId", r.session_id}, {"attemptOrdinal", r.attempt_ordinal}};
}

// The core is shared, not a plain member, so that loops and runs holding a CoreRef keep it alive
// independently of the controller.
TaskSchedulerController::TaskSchedulerController(SchedulerContext context)
    : core_(std::make_shared<SchedulerCore>(std::move(context))) {}

// The constructor is private, so std::make_shared cannot reach it; plain new inside a member can.
std::shared_ptr<TaskSchedulerController> TaskSchedulerController::create(SchedulerContext context) {
  return std::shared_ptr<TaskSchedulerController>(new TaskSchedulerController(std::move(context)));
}

boost::asio::awaitable<void> TaskSchedulerController::initialize(framework::AppHandle app) {
  // Stored before anything else, so the handle is in place even when the missing store ends
  // start-up early.
  co_await core_->app_handle->store(app);
  auto store = core_->store();
  if (!store) {
    log::unified_log(log::LogLevel::error, "[task-scheduler] TaskStore is not initialized");
    co_return;
  }
  task_center::TaskListFilter filter;
  filter.include_deleted = false;
  filter.include_managed = true;
  auto tasks = co_await store->list(std::move(filter));
  for (auto const& task : tasks) {
    // An activation left from the last session is reconciled before its task may run again.
    if (task_store::has_command_detector(task)) {
      // On false the task is left unarmed by this pass and the walk goes on with the next one.
      bool const recovered = co_await recover_activation_at_startup(core_, task);
      if (!recovered) continue;
    }
    // Recovery above also covers tasks in other states, since an activation can be left over
    // whatever the status; from here on only running tasks matter.
    if (task.status != task_center::TaskStatus::running) continue;
    if (task.execution_mode == task_center::TaskExecutionMode::loop) {
      // Loop tasks are retired: one still running (the store's load stops those it finds) is
      // stopped, never armed.
      task_store::TaskUpdateStatusInput retire{
          .id = task.id,
          .status = task_center::TaskStatus::stopped,
          .actor = task_center::TransitionActor::system,
          .source = task_center::TransitionSource::migration,
          .message = std::string(task_store::kLoopRetiredMessage)};
      auto retired = co_await store->update_status(std::move(retire));
      // Like a failed block, a failed stop leaves it running without a loop.
      if (!retired) log_failed_block(task.id, std::unexpected(std::move(retired).error()));
      continue;
    }
    auto started = co_await start(task.id);
    if (started) continue;
    log::unified_log(log::LogLevel::error,
                     "[task-scheduler] failed to restore task " + task.id + ": " + started.error());
    // The block is announced by the store; a failure to block leaves the task as it was.
    auto blocked =
        co_await block_task("Task scheduler recovery failed: " + started.error(), *store, task);
    log_failed_block(task.id, blocked);
  }
  // Straight through the given handle: start-up has its own readiness signal.
  (void)app.emit("task:scheduler-ready", boost::json::object{});
}

boost::asio::awaitable<std::expected<void, std::string>> TaskSchedulerController::start(
    std::string task_id) {
  // The guard lives in this frame until the inner coroutine has finished, so the lock covers the
  // whole arming, from the read of the task to the started event.
  auto control = co_await acquire_task_control(*core_, task_id);
  co_return co_await start_with_control_held(std::move(task_id), control);
}

// The unnamed guard is never read; requiring it makes the caller show that it holds the
// task-control lock. Arming a task whose loop is alive succeeds and changes nothing.
boost::asio::awaitable<std::expected<void, std::string>>
TaskSchedulerController::start_with_control_held(std::string task_id, LifecycleGuard const&) {
  if (core_->shutting_down->load(std::memory_order_acquire))
    co_return std::unexpected(std::string(kShuttingDown));
  auto store = core_->store();
  if (!store) co_return std::unexpected(std::string(kStoreNotInitialized));
  auto task = co_await store->get(task_id);
  if (!task) co_return std::unexpected("task not found: " + task_id);
  if (task->deleted || task->status != task_center::TaskStatus::running)
    co_return std::unexpected("task " + task_id + " is not running");
  if (auto valid = validate_task_schedule(*task, core_->clock().system_now()); !valid)
    co_return std::unexpected(std::move(valid).error());

  {
    // Held from the look-up to the insertion, so two starts cannot both find no loop and spawn one
    // each. The executions map and then notifies_ are locked inside it, which is the order the
    // class prescribes against deadlock.
    auto loops_guard = co_await loops_lock_.write();
    auto execution = co_await task_scheduler::execution_projection(*core_, task_id);
    // Tested before the loop look-up, so an unconfirmed stop refuses the start even while a loop
    // is alive. An execution in another state may be the live loop's own run and does not stand in
    // the way of the success below.
    if (execution && leaves_execution_unresolved(execution->state))
      co_return std::unexpected(unresolved(task_id, execution->state));
    if (auto found = loops_.find(task_id); found != loops_.end()) {
      if (!found->second.is_finished()) co_return std::expected<void, std::string>();
      // A finished loop has nothing left to abort; its handle just goes.
      loops_.erase(found);
    }
    // A run or check without a live loop (a manual run) must end before the task is armed.
    if (execution) co_return std::unexpected(unresolved(task_id, execution->state));

    // A fresh signal replaces any left from an earlier loop, so a wake-up kept for the old loop
    // cannot rouse the new one. It is in the map before the loop is spawned, so a running loop can
    // be reached from its first step.
    auto wake = std::make_shared<runtime::Notify>();
    {
      auto notifies_guard = co_await notifies_lock_.write();
      notifies_[task_id] = wake;
    }
    auto loop = core_->runtime().spawn(run_loop_body(core_, task_id, wake));
    loops_.insert_or_assign(task_id, std::move(loop));
  }

  // Sent after the loop locks are released, so a slow event does not hold up other tasks. A task
  // without an interval reports 0 minutes.
  boost::json::object started;
  started["executionCount"] = task->execution_count;
  started["intervalMinutes"] = task->interval_minutes.value_or(0);
  started["taskId"] = task_id;
  co_await emit_cron_ui_event(*core_, "cron:scheduler-started", std::move(started));
  log::unified_log(log::LogLevel::info, "[task-scheduler] armed task=" + task_id);
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<bool> TaskSchedulerController::is_executing(std::string task_id) {
  // The namespace is spelled out because plain name lookup would stop at this member and not find
  // the free function.
  co_return co_await task_scheduler::is_executing(*core_, std::move(task_id));
}

boost::asio::awaitable<std::optional<TaskExecutionProjection>>
TaskSchedulerController::execution_projection(std::string task_id) {
  co_return co_await task_scheduler::execution_projection(*core_, std::move(task_id));
}

boost::asio::awaitable<std::unordered_map<std::string, TaskExecutionProjection>>
TaskSchedulerController::executing_snapshot() {
  co_return co_await task_scheduler::executing_snapshot(*core_);
}

boost::asio::awaitable<bool> TaskSchedulerController::authorize_dispatch(std::string task_id,
                                                                         std::string execution_id) {
  co_return co_await execution_is_authorized(*core_, std::move(task_id), std::move(execution_id));
}

boost::asio::awaitable<bool> TaskSchedulerController::record_dispatch_session(
    std::string task_id, std::string execution_id, std::string session_id) {
  co_return co_await record_execution_session(*core_, std::move(task_id), std::move(execution_id),
                                              std::move(session_id));
}

boost::asio::awaitable<void> TaskSchedulerController::emit_execution_state(std::string task_id) {
  co_await emit_execution_state_event(*core_, std::move(task_id));
}

boost::asio::awaitable<bool> TaskSchedulerController::is_armed(std::string task_id) {
  auto guard = co_await loops_lock_.read();
  auto found = loops_.find(task_id);
  // A handle can stay in the map after its loop has ended, so being present is not enough to count
  // as armed.
  co_return found != loops_.end() && !found->second.is_finished();
}

bool publish_task_scheduler(std::shared_ptr<TaskSchedulerController> scheduler) {
  std::lock_guard lock(published_mutex);
  if (published) return false;
  published = std::move(scheduler);
  return true;
}

std::shared_ptr<TaskSchedulerController> published_task_scheduler() {
  // The copy made under the lock keeps the controller alive for the caller after the lock is
  // released; it is null until one has been published.
  std::lock_guard lock(published_mutex);
  return published;
}

}  // namespace quillop::task_scheduler

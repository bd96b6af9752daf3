// Stopping a task frees its execution slot only once the executing side confirmed the end:
// a refused or unanswered "/task/stop", or a detector that does not report its process tree
// gone, leaves the entry "stop_failed" so no second turn can start beside one still running.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/task_execution.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {

namespace {

constexpr std::string_view kStopUnconfirmed =
    "Task schedule is stopped, but the current turn could not be confirmed stopped: ";
constexpr std::string_view kDetectorUnconfirmed =
    "Detector process tree did not confirm termination within 8 seconds";
constexpr std::string_view kStopAppHandleUnavailable = "Task scheduler app handle is unavailable";

// What the stop found in the task's entry when it marked it "stopping".
struct MarkedExecution {
  std::string execution_id;
  std::optional<std::string> session_id;
  std::optional<DetectorExecutionLifecycle> detector;
};

boost::asio::awaitable<std::optional<MarkedExecution>> mark_stopping(SchedulerCore const& core,
                                                                     std::string const& task_id) {
  auto guard = co_await core.executions->lock.write();
  auto found = core.executions->entries.find(task_id);
  if (found == core.executions->entries.end()) co_return std::nullopt;
  auto& entry = found->second;
  entry.canceled = true;
  entry.state = TaskExecutionState::stopping;
  entry.error.reset();
  if (entry.detector) entry.detector->cancel_requested->exchange(true);
  co_return MarkedExecution{entry.execution_id, entry.session_id, entry.detector};
}

// True once the detector reported its run ended. Each wait is bounded on its own: a signal
// only means "look again", and the flag is read once more after a wait ran out, so an end
// between two reads is never taken for a silent detector.
boost::asio::awaitable<bool> detector_confirmed_end(SchedulerCore const& core,
                                                    DetectorExecutionLifecycle const& detector) {
  for (;;) {
    if (detector.finished->load()) co_return true;
    auto const deadline = core.clock().now() + core.timings().detector.stop_wait;
    if (co_await core.clock().sleep_until_or_notified(deadline, *detector.finished_notify))
      continue;
    co_return detector.finished->load();
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>>
TaskSchedulerController::stop_with_control_held(std::string task_id,
                                                LifecycleGuard const& /*control*/) {
  auto const& core = *core_;

  auto marked = co_await mark_stopping(core, task_id);
  if (marked) co_await emit_execution_state_event(core, task_id);

  std::optional<runtime::JoinHandle<void>> loop;
  {
    auto guard = co_await loops_lock_.write();
    auto found = loops_.find(task_id);
    if (found != loops_.end()) {
      loop.emplace(std::move(found->second));
      loops_.erase(found);
    }
  }
  // The abort reaches the loop's executor ahead of the wake-up, so a loop woken by it sees
  // the abort as it resumes and never starts another pass.
  if (loop) loop->abort();
  {
    auto guard = co_await notifies_lock_.write();
    auto found = notifies_.find(task_id);
    if (found != notifies_.end()) {
      found->second->notify_waiters();
      notifies_.erase(found);
    }
  }
  loop.reset();

  std::optional<task_center::Task> task;
  if (auto store = core.store()) {
    auto found = co_await store->get(task_id);
    task = std::move(found);
  }
  auto app = co_await core.app_handle->copy();

  std::optional<std::string> failure;
  if (marked && marked->detector && !co_await detector_confirmed_end(core, *marked->detector))
    failure = std::string(kDetectorUnconfirmed);

  if (!failure) {
    if (!marked) {
      if (task && app) release_task_sessions(*app, *task, std::nullopt);
    } else if (!app) {
      // Tested before the task: with nobody to tell, a missing task is not the news.
      if (task || !marked->detector) failure = std::string(kStopAppHandleUnavailable);
    } else if (task) {
      auto stopped =
          co_await stop_task_turn(core_, *app, *task, marked->session_id, marked->execution_id);
      if (stopped)
        release_task_sessions(*app, *task, marked->session_id);
      else
        failure = std::move(stopped.error());
    } else if (!marked->detector) {
      failure = "task not found while stopping: " + task_id;
    }
  }

  if (!failure) {
    if (marked) {
      co_await release_execution(core, task_id, marked->execution_id);
      co_await emit_execution_state_event(core, task_id);
    }
    if (app) app->emit("cron:task-stopped", boost::json::object{{"taskId", task_id}});
    co_return std::expected<void, std::string>{};
  }

  auto message = std::string(kStopUnconfirmed) + *failure;
  {
    auto guard = co_await core.executions->lock.write();
    auto found = core.executions->entries.find(task_id);
    if (marked && found != core.executions->entries.end() &&
        found->second.execution_id == marked->execution_id) {
      found->second.state = TaskExecutionState::stop_failed;
      found->second.error = message;
    }
  }
  co_await emit_execution_state_event(core, task_id);
  log::unified_log(log::LogLevel::error, "[task-scheduler] task=" + task_id + " " + message);
  co_return std::unexpected(std::move(message));
}

boost::asio::awaitable<std::expected<void, std::string>> TaskSchedulerController::stop(
    std::string task_id) {
  auto control = co_await acquire_task_control(*core_, task_id);
  auto stopped = co_await stop_with_control_held(task_id, control);
  if (!stopped) co_return stopped;
  // Only a confirmed stop drops a waiting activation: after a failed one the run it belongs
  // to may still be going.
  if (auto store = core_->store()) {
    auto task = co_await store->get(task_id);
    if (task && task_store::has_command_detector(*task)) {
      auto cancelled = co_await core_->triggers().cancel_pending(task_id);
      if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
    }
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> TaskSchedulerController::shutdown_all() {
  auto const& core = *core_;
  core.shutting_down->exchange(true);

  std::vector<std::string> executing;
  {
    auto guard = co_await core.executions->lock.read();
    executing.reserve(core.executions->entries.size());
    for (auto const& [task_id, entry] : core.executions->entries) executing.push_back(task_id);
  }
  for (auto const& task_id : executing) {
    auto control = co_await acquire_task_control(core, task_id);
    auto stopped = co_await stop_with_control_held(task_id, control);
    if (!stopped)
      log::unified_log(log::LogLevel::error,
                       "[task-scheduler] shutdown failed task=" + task_id + ": " + stopped.error());
  }

  auto loops_guard = co_await loops_lock_.write();
  for (auto& [task_id, handle] : loops_) handle.abort();
  loops_.clear();
  auto notifies_guard = co_await notifies_lock_.write();
  notifies_.clear();
  notifies_guard.unlock();
  loops_guard.unlock();
}

}  // namespace quillop::task_scheduler

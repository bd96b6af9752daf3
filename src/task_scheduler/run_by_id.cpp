#include "task_scheduler/run_by_id.hpp"

#include <optional>
#include <utility>

#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "task_center/task_enums.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/schedule.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {

namespace {

using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;

// Both status moves go through here, so the task's record names the scheduler, acting as the
// system, as their source, and the message alone tells a dispatch from a failed start.
task_store::TaskUpdateStatusInput scheduler_move(std::string id, TaskStatus status,
                                                 std::string message) {
  return task_store::TaskUpdateStatusInput{.id = std::move(id),
                                           .status = status,
                                           .actor = TransitionActor::system,
                                           .source = TransitionSource::scheduler,
                                           .message = std::move(message)};
}

}  // namespace

std::string control_busy_text(std::string const& task_id) {
  return "task " + task_id + " is stopping or changing scheduler state; retry after it settles";
}

boost::asio::awaitable<std::expected<task_center::Task, std::string>> run_task_by_id_with_control(
    TaskSchedulerController& scheduler, std::string task_id, LifecycleGuard const& control) {
  using Result = std::expected<task_center::Task, std::string>;
  auto const& core = scheduler.core();
  auto store = core->store();
  if (!store) co_return Result(std::unexpect, kStoreNotInitialized);

  auto task = co_await store->get(task_id);
  if (!task) co_return Result(std::unexpect, "task not found");
  if (task->status != TaskStatus::todo)
    co_return Result(std::unexpect,
                     "task is in state '" + std::string(task_center::spelling(task->status)) +
                         "'; use 'quillop task rerun " + task->id + "' to re-dispatch it");

  if (auto execution = co_await scheduler.execution_projection(task_id))
    co_return Result(std::unexpect, "task " + task_id + " still has an unresolved " +
                                        std::string(task_center::spelling(execution->state)) +
                                        " execution; stop it before rerunning");

  if (auto valid = validate_task_schedule(*task, core->clock().system_now()); !valid)
    co_return Result(std::unexpect, std::move(valid).error());

  auto const stored_id = task->id;
  // Running is recorded before the loop is armed, because next_execution_at gives a time only to a
  // task whose status is running.
  auto started = co_await store->update_status_with_task_control_held(
      scheduler_move(stored_id, TaskStatus::running, "dispatched"), control);
  if (!started) co_return Result(std::unexpect, std::move(started).error());

  auto armed = co_await scheduler.start_with_control_held(stored_id, control);
  // The caller gets the task as the status move returned it; it is not read again after arming.
  if (armed) co_return std::move(*started);

  // The reason is moved out first because it is needed twice, in the blocked message and in the
  // answer.
  std::string reason = std::move(armed).error();
  auto blocked = co_await store->update_status_with_task_control_held(
      scheduler_move(stored_id, TaskStatus::blocked, "scheduler start failed: " + reason), control);
  // The caller hears why the start failed; a task left running without a loop is only
  // visible here, so it is written down.
  if (!blocked)
    log::unified_log(log::LogLevel::error,
                     "[task-scheduler] failed to block task " + stored_id +
                         " after scheduler start failure: " + blocked.error());
  co_return Result(std::unexpect, std::move(reason));
}

boost::asio::awaitable<std::expected<task_center::Task, std::string>> run_task_by_id(
    TaskSchedulerController& scheduler, std::string task_id) {
  // The guard stays in this coroutine's frame until the inner call has finished, which keeps the
  // reference passed to it valid and the lock held throughout.
  auto control = co_await try_acquire_task_control(*scheduler.core(), task_id);
  if (!control) co_return std::unexpected(control_busy_text(task_id));
  co_return co_await run_task_by_id_with_control(scheduler, std::move(task_id), *control);
}

}  // namespace quillop::task_scheduler

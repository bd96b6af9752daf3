#include "control_plane/task_run_routes.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "task_center/task_enums.hpp"
#include "task_scheduler/check_now.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/executions.hpp"
#include "task_scheduler/run_by_id.hpp"
#include "task_store/task_store.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using task_center::TaskStatus;

constexpr std::string_view kSchedulerNotInitialized = "task scheduler not initialized";
constexpr std::string_view kCheckFailedCode = "detector_check_failed";
constexpr std::string_view kCheckFailedText = "Detector check failed";

// Without a scheduler nothing can be started; a missing store is named first, as the
// scheduler would name it.
api::Answer scheduler_missing(TaskRouteContext const& context) {
  return task_refusal(context.tasks ? kSchedulerNotInitialized : kTaskStoreNotInitialized);
}

api::Answer started_task(task_center::Task const& task) {
  return task_success(boost::json::object{{"task", task.to_json_value()}});
}

bool may_rerun(TaskStatus status) {
  return status == TaskStatus::done || status == TaskStatus::blocked ||
         status == TaskStatus::stopped || status == TaskStatus::archived;
}

}  // namespace

boost::asio::awaitable<api::Answer> task_run_handler(TaskRouteContext const& context,
                                                     api::Request request) {
  auto body = api::read_json_body<TaskIdApiRequest>(request);
  if (!body) co_return std::move(body).error();
  auto const& id = body->id;
  // An early look, outside the lock, so that an unknown or managed task is refused as the
  // store words it; the checks that decide are made again under the lock.
  if (context.tasks) {
    auto ordinary = co_await context.tasks->get_ordinary(id);
    if (!ordinary) co_return task_refusal(ordinary.error());
  }
  if (!context.scheduler) co_return scheduler_missing(context);
  auto& scheduler = *context.scheduler;

  auto control = co_await task_scheduler::try_acquire_task_control(*scheduler.core(), id);
  if (!control) co_return task_refusal(task_scheduler::control_busy_text(id));
  auto started = co_await task_scheduler::run_task_by_id_with_control(scheduler, id, *control);
  control.reset();
  if (!started) co_return task_refusal(started.error());
  co_return started_task(*started);
}

boost::asio::awaitable<api::Answer> task_run_now_handler(TaskRouteContext const& context,
                                                         api::Request request) {
  auto body = api::read_json_body<TaskIdApiRequest>(request);
  if (!body) co_return std::move(body).error();
  auto const& id = body->id;
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);
  auto ordinary = co_await context.tasks->get_ordinary(id);
  if (!ordinary) co_return task_refusal(ordinary.error());
  if (!context.scheduler) co_return scheduler_missing(context);

  auto ran = co_await context.scheduler->trigger_now(id);
  if (!ran) co_return task_refusal(ran.error());
  co_return task_success(boost::json::object{
      {"attemptOrdinal", ran->attempt_ordinal}, {"sessionId", ran->session_id}, {"taskId", id}});
}

boost::asio::awaitable<api::Answer> task_rerun_handler(TaskRouteContext const& context,
                                                       api::Request request) {
  auto body = api::read_json_body<TaskIdApiRequest>(request);
  if (!body) co_return std::move(body).error();
  auto const& id = body->id;
  if (!context.tasks) co_return task_refusal(kTaskStoreNotInitialized);
  if (!context.scheduler) co_return scheduler_missing(context);
  auto& store = *context.tasks;
  auto& scheduler = *context.scheduler;

  // One hold of the lock from the first look to the start: nothing comes between the reset
  // and the start.
  auto control = co_await task_scheduler::try_acquire_task_control(*scheduler.core(), id);
  if (!control) co_return task_refusal(task_scheduler::control_busy_text(id));

  auto task = co_await store.get_ordinary(id);
  if (!task) co_return task_refusal(task.error());
  if (!may_rerun(task->status))
    co_return task_refusal("rerun only valid from blocked/stopped/done/archived; current = '" +
                           std::string(task_center::spelling(task->status)) + "'");
  auto const stored_id = task->id;
  if (auto execution = co_await scheduler.execution_projection(stored_id))
    co_return task_refusal("task " + stored_id + " still has an unresolved " +
                           std::string(task_center::spelling(execution->state)) +
                           " execution; retry stop before rerunning");

  task_store::TaskUpdateStatusInput reset{.id = stored_id,
                                          .status = TaskStatus::todo,
                                          .actor = task_center::TransitionActor::system,
                                          .source = task_center::TransitionSource::rerun,
                                          .message = std::string("rerun requested")};
  auto moved = co_await store.update_status_with_task_control_held(std::move(reset), *control);
  if (!moved) co_return task_refusal("reset failed: " + moved.error());

  auto started =
      co_await task_scheduler::run_task_by_id_with_control(scheduler, stored_id, *control);
  control.reset();
  if (!started) co_return task_refusal(started.error());
  co_return started_task(*started);
}

boost::asio::awaitable<api::Answer> task_check_now_handler(TaskRouteContext const& context,
                                                           api::Request request) {
  auto body = api::read_json_body<TaskIdApiRequest>(request);
  if (!body) co_return std::move(body).error();
  if (!context.scheduler) co_return scheduler_missing(context);

  // Awaited to its end even when the caller has gone: the check is real and commits.
  auto checked = co_await context.scheduler->check_now(body->id);
  if (!checked) co_return task_refusal(checked.error());

  auto result = task_scheduler::to_json(*checked);
  if (checked->outcome != task_trigger::TaskTriggerRuntimeOutcome::error)
    co_return task_success(boost::json::object{{"result", std::move(result)}});
  auto const& last_error = checked->state.last_error;
  std::string error = last_error ? last_error->message : std::string(kCheckFailedText);
  co_return api::json_answer(boost::json::object{{"code", kCheckFailedCode},
                                                 {"error", std::move(error)},
                                                 {"ok", false},
                                                 {"result", std::move(result)}});
}

boost::asio::awaitable<api::Answer> task_reset_checkpoint_handler(TaskRouteContext const& context,
                                                                  api::Request request) {
  auto body = api::read_json_body<TaskIdApiRequest>(request);
  if (!body) co_return std::move(body).error();
  if (!context.scheduler) co_return scheduler_missing(context);

  auto reset = co_await context.scheduler->reset_checkpoint(body->id);
  if (!reset) co_return task_refusal(reset.error());
  co_return task_success(boost::json::object{{"state", task_trigger::trigger_state_value(*reset)}});
}

}  // namespace quillop::control_plane

/*
 * Carries out the cron actions on a single task: delete, run, trigger and stop. Each handler reads
 * the task id, obtains the manager, and lets `get_ordinary_cron_task` decide whether the task may
 * be acted on before anything is changed. That lookup is a snapshot, so the task can change before
 * the next step, and the later calls report their own errors. The context is held by reference
 * across the awaits and must outlive the returned awaitable.
 */
#include "control_plane/cron_control_routes.hpp"

#include "cron_task/manager.hpp"
#include "runtime/clock.hpp"
#include "task_scheduler/controller.hpp"
#include "task_store/task_store.hpp"

#include <utility>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;

constexpr std::string_view kSchedulerNotInitialized = "task scheduler not initialized";

// The moment the scheduler accepted a run, as the route measures it.
std::string dispatched_at(CronRouteContext const& context) {
  // The context's clock is preferred; the wall clock is the fallback when there is none or when
  // its milliseconds do not convert to a date.
  if (context.clock != nullptr) {
    if (auto at = time::utc_date_time_from_unix_millis(context.clock->system_now().count()))
      return cron_time_text(*at);
  }
  return cron_time_text(time::utc_now());
}

}  // namespace

boost::asio::awaitable<api::Answer> delete_cron_handler(CronRouteContext const& context,
                                                        api::Request request) {
  auto body = api::read_json_body<api::TaskIdRequest>(request);
  if (!body) co_return std::move(body).error();
  auto* manager = co_await cron_manager(context);
  auto ordinary = co_await get_ordinary_cron_task(manager, body->task_id);
  // A null manager also ends here, as the lookup answers it with an error; that is why `manager`
  // is used below without a check of its own.
  if (!ordinary) co_return cron_plain_answer(std::move(ordinary).error());

  // A stop that is refused does not hold the deletion back; the deletion stops the task too.
  (void)co_await manager->stop_task(body->task_id, "Deleted via management API");
  if (!context.tasks) co_return cron_plain_answer(std::string(kTaskStoreNotInitialized));
  auto removed = co_await context.tasks->remove(body->task_id);
  if (!removed) co_return cron_plain_answer(std::move(removed).error());
  co_return cron_plain_answer();
}

boost::asio::awaitable<api::Answer> run_cron_handler(CronRouteContext const& context,
                                                     api::Request request) {
  auto body = api::read_json_body<api::TaskIdRequest>(request);
  if (!body) co_return std::move(body).error();
  auto* manager = co_await cron_manager(context);
  auto ordinary = co_await get_ordinary_cron_task(manager, body->task_id);
  if (!ordinary) co_return cron_plain_answer(std::move(ordinary).error());
  // A task seen running is not started again, so a repeated run request simply answers ok.
  if (ordinary->status == cron_task::TaskStatus::running) co_return cron_plain_answer();

  auto started = co_await manager->start_task(body->task_id);
  if (!started) co_return cron_plain_answer("Failed to start task: " + started.error());
  co_return cron_plain_answer();
}

boost::asio::awaitable<api::Answer> trigger_cron_handler(CronRouteContext const& context,
                                                         api::Request request) {
  auto body = api::read_json_body<api::TaskIdRequest>(request);
  if (!body) co_return std::move(body).error();
  auto* manager = co_await cron_manager(context);
  auto ordinary = co_await get_ordinary_cron_task(manager, body->task_id);
  if (!ordinary) co_return cron_refusal(ordinary.error());
  // With a store present the scheduler is what is missing; with neither, the refusal names the
  // store.
  if (!context.scheduler)
    co_return cron_refusal(context.tasks ? kSchedulerNotInitialized : kTaskStoreNotInitialized);

  // No scheduler text names a busy task "currently executing", so no refusal earns a code.
  auto run = co_await context.scheduler->trigger_now(body->task_id);
  if (!run) co_return cron_refusal(run.error());
  // The moment is taken after `trigger_now` has returned, so it marks acceptance and not the
  // arrival of the request.
  co_return cron_success(boost::json::object{{"attemptOrdinal", run->attempt_ordinal},
                                             {"dispatchedAt", dispatched_at(context)},
                                             {"sessionId", std::move(run->session_id)},
                                             {"taskId", body->task_id}});
}

boost::asio::awaitable<api::Answer> stop_cron_handler(CronRouteContext const& context,
                                                      api::Request request) {
  auto body = api::read_json_body<api::TaskIdRequest>(request);
  if (!body) co_return std::move(body).error();
  auto* manager = co_await cron_manager(context);
  auto ordinary = co_await get_ordinary_cron_task(manager, body->task_id);
  if (!ordinary) {
    // Errors travel as text, so a managed job is recognised by comparing with the constant the
    // lookup returns; the branch works only while both sides use that same constant.
    if (ordinary.error() == cron_task::kManagedJobRefusal) co_return managed_json_response();
    co_return cron_refusal(ordinary.error());
  }

  auto stopped = co_await manager->stop_task(body->task_id, "Stopped via admin CLI");
  if (!stopped) co_return cron_refusal(stopped.error());
  if (!context.tasks) co_return cron_refusal(kTaskStoreNotInitialized);
  // Read again because `ordinary` predates the stop and its status may be stale; a task removed in
  // between is answered as not found.
  auto task = co_await context.tasks->get(body->task_id);
  if (!task) co_return cron_refusal("Task not found: " + body->task_id);
  co_return cron_stop_success_response(*task);
}

}  // namespace quillop::control_plane

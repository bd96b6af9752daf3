/*
 * Applies a patch to one ordinary cron task and answers with its new summary. The lookup only
 * guards the edit; the summary is built from the task the manager returns for the update.
 */
#include "control_plane/cron_edit_routes.hpp"

#include "cron_task/manager.hpp"

#include <utility>

namespace quillop::control_plane {

namespace api = net::management_api;

boost::asio::awaitable<api::Answer> update_cron_handler(CronRouteContext const& context,
                                                        api::Request request) {
  auto body = api::read_json_body<UpdateCronRequest>(request);
  if (!body) co_return std::move(body).error();
  auto* manager = co_await cron_manager(context);
  auto ordinary = co_await get_ordinary_cron_task(manager, body->task_id);
  if (!ordinary) co_return cron_refusal(ordinary.error());

  // `lock()` yields an owning pointer that lasts for the whole awaited call, or an empty one when
  // the application is gone.
  auto updated = co_await manager->update_task_fields(context.app.lock(), std::move(body->task_id),
                                                      std::move(body->patch));
  if (!updated) co_return cron_refusal(updated.error());
  auto const summary = CronTaskSummary::from(std::move(*updated));
  co_return cron_success(boost::json::object{{"task", cron_summary_value(summary)}});
}

}  // namespace quillop::control_plane

#pragma once
// The cron surface's update route:
//
//   POST "/api/cron/update"  UpdateCronRequest  {"ok": true, "task": CronTaskSummary}
//
// The task must first be an ordinary cron task (`get_ordinary_cron_task`, before any lock);
// the patch is then applied by `CronTaskManager::update_task_fields` under one hold of the
// task's control lock: a task seen running is stopped for the edit ("scheduled task settings
// changed"), edited, returned to todo ("scheduled task settings saved") and dispatched again,
// all by the system through the scheduler. When the store refuses the edit after such a stop,
// the task is returned to todo ("scheduled task restarted") and dispatched again before the
// refusal is answered, so a refused patch never ends a live schedule. A task in any other
// status is only edited. The summary is never marked executing.
//
// Refusals {"error", "ok": false}, texts unchanged: the lookup's, "task store not
// initialized", "Task not found: " + id (gone once the lock was taken), the patch
// conversion's, the store's and the dispatch's.
#include <boost/asio/awaitable.hpp>

#include "control_plane/cron_route_frame.hpp"
#include "net/management_api/exchange.hpp"

namespace quillop::control_plane {

boost::asio::awaitable<net::management_api::Answer> update_cron_handler(
    CronRouteContext const& context, net::management_api::Request request);

}  // namespace quillop::control_plane

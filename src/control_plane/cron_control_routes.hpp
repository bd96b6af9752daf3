#pragma once
// The cron surface's four routes that act on one task, each on the body {"taskId"} (used as
// sent) and each after `get_ordinary_cron_task`:
//
//   POST "/api/cron/delete"   ApiResponse: stops the task ("Deleted via management API",
//                             whatever that answers), then soft-deletes it in the store;
//   POST "/api/cron/run"      ApiResponse: a running task is left as it is; any other is
//                             started by the cron manager ("Failed to start task: " + why);
//   POST "/api/cron/trigger"  {"attemptOrdinal", "dispatchedAt", "ok": true, "sessionId",
//                             "taskId"}: one run now, outside the schedule, through the
//                             scheduler's run-now; its refusals carry no "code";
//   POST "/api/cron/stop"     {"ok": true, "status": the task record's status, "taskId"}:
//                             stops the task ("Stopped via admin CLI") and reads it back.
//
// Delete and run answer the plain `ApiResponse` ("ok", then "error"); trigger and stop answer
// {"error", "ok": false}. Each service takes the task's control lock itself; no lock is held
// between the steps of a route.
#include <boost/asio/awaitable.hpp>

#include "control_plane/cron_route_frame.hpp"
#include "net/management_api/exchange.hpp"

namespace quillop::control_plane {

boost::asio::awaitable<net::management_api::Answer> delete_cron_handler(
    CronRouteContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> run_cron_handler(
    CronRouteContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> trigger_cron_handler(
    CronRouteContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> stop_cron_handler(
    CronRouteContext const& context, net::management_api::Request request);

}  // namespace quillop::control_plane

#pragma once
// The cron surface's three routes that only read:
//
//   GET "/api/cron/list"    ListCronQuery  {"ok": true, "tasks": [CronTaskSummary, ...]}
//     every task of the store that is not deleted, managed scheduled jobs left out, in the
//     store's order (latest change first); a row is marked "currentlyExecuting" when one
//     snapshot of the scheduler's executions, taken after the list, holds its id;
//   GET "/api/cron/status"  StatusQuery
//     {"lastExecutedAt", "nextExecutionAt", "ok": true, "runningTasks", "totalTasks"} over the
//     same set: the latest last run as RFC 3339 text ending in "Z", the smallest next due
//     text by bytes, each null when no task has one;
//   GET "/api/cron/runs"    RunsQuery      {"ok": true, "runs": [record, ...]}
//     the last min(limit, 100) lines of the task's run file (limit 20 when not given), oldest
//     first; a line that does not read still counts and is dropped; no file: [].
//
// With "workspacePath" the list and status keep only the tasks of that workspace identity.
// The list and status answer every store, an empty or missing one too; the runs route refuses
// only what `get_ordinary_cron_task` refuses. Projections and run files are read on the
// blocking pool; no task-control or session lock is taken.
#include <boost/asio/awaitable.hpp>

#include "control_plane/cron_route_frame.hpp"
#include "net/management_api/exchange.hpp"

namespace quillop::control_plane {

boost::asio::awaitable<net::management_api::Answer> list_cron_handler(
    CronRouteContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> status_cron_handler(
    CronRouteContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> runs_cron_handler(
    CronRouteContext const& context, net::management_api::Request request);

}  // namespace quillop::control_plane

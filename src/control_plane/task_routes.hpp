#pragma once
// The management API's task and thought routes as one table, mounted in this order (the route
// families that are not listed yet join it at their place):
//
//   GET  "/api/task/list"                 TaskListQuery                task_read_routes
//   GET  "/api/task/get"                  TaskGetQuery                 task_read_routes
//   POST "/api/task/create-direct"        TaskCreateDirectInput
//   POST "/api/task/create-from-alignment" TaskCreateFromAlignmentInput
//   POST "/api/task/update"               TaskUpdateInput              task_edit_routes
//   POST "/api/task/update-status"        TaskUpdateStatusApiRequest   task_edit_routes
//   POST "/api/task/turn/authorize"       TaskTurnAuthorizeRequest     task_turn_routes
//   POST "/api/task/append-session"       TaskAppendSessionApiRequest  task_edit_routes
//   POST "/api/task/archive"              TaskArchiveApiRequest        task_edit_routes
//   POST "/api/task/delete"               TaskDeleteApiRequest         task_edit_routes
//   POST "/api/task/run", "/api/task/run-now", "/api/task/rerun"   TaskIdApiRequest
//   POST "/api/task/trigger/validate"     TaskTriggerValidateRequest   task_trigger_routes
//   POST "/api/task/trigger/test"         TaskTriggerTestRequest       task_trigger_routes
//   POST "/api/task/check-now", "/api/task/reset-checkpoint"       TaskIdApiRequest
//   GET  "/api/task/read-doc"             TaskReadDocQuery             task_doc_routes
//   POST "/api/task/write-doc"            TaskWriteDocRequest          task_doc_routes
//   GET  "/api/thought/list"              ThoughtListQuery
//   POST "/api/thought/create"            ThoughtCreateInput
//
// The GET routes read no body; the POST routes get the server's JSON body rules before their
// handler runs (task_route_frame.hpp).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane/route_group.hpp"
#include "control_plane/task_route_frame.hpp"
#include "net/management_api/router.hpp"

namespace quillop::control_plane {

using TaskRouteHandler = boost::asio::awaitable<net::management_api::Answer> (*)(
    TaskRouteContext const& context, net::management_api::Request request);

using TaskRouteRow = RouteRow<TaskRouteContext>;

// The rows in mounting order.
std::vector<TaskRouteRow> const& task_route_table();

// Mounts every row of the table on `router` over one shared `context`; fails, adding none,
// when a path is already taken.
std::expected<void, std::string> add_task_routes(net::management_api::Router& router,
                                                 TaskRouteContext context);

}  // namespace quillop::control_plane

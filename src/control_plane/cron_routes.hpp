#pragma once
// The management API's cron routes as one table, mounted in this order:
//
//   POST "/api/cron/create"   CreateCronRequest   cron_create_routes
//   GET  "/api/cron/list"     ListCronQuery       cron_read_routes
//   POST "/api/cron/update"   UpdateCronRequest   cron_edit_routes
//   POST "/api/cron/delete"   TaskIdRequest       cron_control_routes
//   POST "/api/cron/run"      TaskIdRequest       cron_control_routes
//   POST "/api/cron/trigger"  TaskIdRequest       cron_control_routes
//   POST "/api/cron/stop"     TaskIdRequest       cron_control_routes
//   GET  "/api/cron/runs"     RunsQuery           cron_read_routes
//   GET  "/api/cron/status"   StatusQuery         cron_read_routes
//
// The GET routes read no body; the POST routes get the server's JSON body rules before their
// handler runs (cron_route_frame.hpp).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane/cron_route_frame.hpp"
#include "control_plane/route_group.hpp"
#include "net/management_api/router.hpp"

namespace quillop::control_plane {

using CronRouteHandler = boost::asio::awaitable<net::management_api::Answer> (*)(
    CronRouteContext const& context, net::management_api::Request request);

using CronRouteRow = RouteRow<CronRouteContext>;

// The rows in mounting order.
std::vector<CronRouteRow> const& cron_route_table();

// Mounts every row of the table on `router` over one shared `context`; fails, adding none,
// when a path is already taken.
std::expected<void, std::string> add_cron_routes(net::management_api::Router& router,
                                                 CronRouteContext context);

}  // namespace quillop::control_plane

#include "control_plane/cron_routes.hpp"

#include "base/try.hpp"
#include "control_plane/cron_control_routes.hpp"
#include "control_plane/cron_create_routes.hpp"
#include "control_plane/cron_edit_routes.hpp"
#include "control_plane/cron_read_routes.hpp"

#include <memory>
#include <utility>

namespace quillop::control_plane {

namespace api = net::management_api;

std::vector<CronRouteRow> const& cron_route_table() {
  // Keep the rows in the order of the table in cron_routes.hpp.
  static std::vector<CronRouteRow> const table{
      {"POST", "/api/cron/create", &create_cron_handler},
      {"GET", "/api/cron/list", &list_cron_handler},
      {"POST", "/api/cron/update", &update_cron_handler},
      {"POST", "/api/cron/delete", &delete_cron_handler},
      {"POST", "/api/cron/run", &run_cron_handler},
      {"POST", "/api/cron/trigger", &trigger_cron_handler},
      {"POST", "/api/cron/stop", &stop_cron_handler},
      {"GET", "/api/cron/runs", &runs_cron_handler},
      {"GET", "/api/cron/status", &status_cron_handler},
  };
  return table;
}

std::expected<void, std::string> add_cron_routes(api::Router& router, CronRouteContext context) {
  auto shared = std::make_shared<CronRouteContext const>(std::move(context));
  api::Router routes;
  for (auto const& row : cron_route_table()) {
    auto const body = row.method == "GET" ? api::BodyUse::none : api::BodyUse::json;
    QUILLOP_TRY_VOID(routes.add(
        api::Route{.method = std::string(row.method),
                   .path = std::string(row.path),
                   .body = body,
                   .handler = [shared, handler = row.handler](
                                  api::Request request) -> boost::asio::awaitable<api::Answer> {
                     // The frame keeps its own share of the context, whatever becomes of the route.
                     auto keep = shared;
                     auto const run = handler;
                     // Named apart: g++ 12 destroys a temporary inside an awaited expression twice.
                     auto answer = run(*keep, std::move(request));
                     co_return co_await std::move(answer);
                   }}));
  }
  return router.merge(std::move(routes));
}

}  // namespace quillop::control_plane

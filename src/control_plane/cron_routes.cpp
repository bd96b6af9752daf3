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
  return add_route_group<CronRouteContext>(router, std::move(context), cron_route_table());
}

}  // namespace quillop::control_plane

#pragma once
// The two routes through which a sidecar reports a change of configuration to the native
// side:
//   POST /api/mcp/remove-references  {"serverId": "..."}  drops that MCP server from every
//       task's enabled servers and answers {"cronUpdated":0,"ok":true,"taskUpdated":n};
//   POST /api/app/config-changed     (any body, not read)  sends "app:config-changed" with
//       null to the interface and answers {"ok":true}.
// Refusals are {"error":"...","ok":false} with status 200. Neither route acts for one
// sidecar, so neither reads the sidecar generation.

#include <expected>
#include <memory>
#include <string>
#include <type_traits>

#include "json/json.hpp"
#include "log/logger.hpp"
#include "net/management_api/router.hpp"
#include "task_store/neighbours.hpp"

namespace quillop::task_store {
class TaskStore;
}

namespace quillop::control_plane {

// The body of the reference removal. Only "serverId" is recognised.
struct RemoveMcpReferencesRequest {
  std::string server_id;
};
json::Record<RemoveMcpReferencesRequest> const& json_record(
    std::type_identity<RemoveMcpReferencesRequest>);

struct ConfigRoutesContext {
  // The application's task store; none answers "Task store is not initialized".
  std::shared_ptr<task_store::TaskStore> tasks;
  // Where the application's events go; while it answers none, the configuration change is
  // refused with "App handle is not initialized".
  task_store::AppHandleSource app_handle = &log::app_handle;
};

// Registers both routes on `router`; fails, adding neither, when one of the paths is taken.
std::expected<void, std::string> add_config_routes(net::management_api::Router& router,
                                                   ConfigRoutesContext context);

}  // namespace quillop::control_plane

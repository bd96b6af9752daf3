#include "control_plane/routes.hpp"

#include "base/try.hpp"

namespace quillop::control_plane {

std::expected<net::management_api::Router, std::string> build_router(
    ControlPlaneContext const& context) {
  net::management_api::Router router;
  // The configuration-change and MCP reference routes: `add_config_routes(router, ...)` is
  // called here, before the launch guard, so "/api/app/config-changed" is registered first.
  QUILLOP_TRY_VOID(add_launch_guard_routes(
      router, LaunchGuardContext{.circuit = context.launch_circuit, .sidecars = context.sidecars}));
  // The bearer, task, thought, goal, cron and wiki routes register here as their areas land.
  // The inbox delivery and session watch routes: `add_inbox_routes(router, ...)` is called
  // here, after them.
  return router;
}

}  // namespace quillop::control_plane

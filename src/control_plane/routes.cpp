#include "control_plane/routes.hpp"

#include "base/try.hpp"

namespace quillop::control_plane {

std::expected<net::management_api::Router, std::string> build_router(
    ControlPlaneContext const& context) {
  net::management_api::Router router;
  // The configuration-change route comes first; `add_config_routes` registers it here.
  QUILLOP_TRY_VOID(add_launch_guard_routes(
      router, LaunchGuardContext{.circuit = context.launch_circuit, .sidecars = context.sidecars}));
  // The bearer, task, thought, goal, cron and wiki routes register here with their issues;
  // `add_inbox_routes` comes last, after them.
  return router;
}

}  // namespace quillop::control_plane

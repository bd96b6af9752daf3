#include "control_plane/routes.hpp"

#include "base/try.hpp"

namespace quillop::control_plane {

std::expected<net::management_api::Router, std::string> build_router(
    ControlPlaneContext const& context) {
  net::management_api::Router router;
  QUILLOP_TRY_VOID(add_config_routes(router, context.config));
  QUILLOP_TRY_VOID(add_launch_guard_routes(
      router, LaunchGuardContext{.circuit = context.launch_circuit, .sidecars = context.sidecars}));
  // The bearer routes register here as their area lands.
  QUILLOP_TRY_VOID(add_relay_bearer_routes(router, context.relay_bearer));
  QUILLOP_TRY_VOID(add_grok_bearer_routes(router, context.grok_bearer));
  QUILLOP_TRY_VOID(add_task_routes(router, context.tasks));
  QUILLOP_TRY_VOID(add_wiki_routes(router, WikiRoutesContext{}));
  QUILLOP_TRY_VOID(add_cron_routes(router, context.cron));
  QUILLOP_TRY_VOID(add_inbox_routes(router, context.inbox));
  QUILLOP_TRY_VOID(add_goal_turn_routes(router, context.goal_turns));
  QUILLOP_TRY_VOID(add_goal_claim_routes(router, context.goal_turns));
  QUILLOP_TRY_VOID(add_goal_update_routes(router, context.goal_turns));
  QUILLOP_TRY_VOID(add_goal_edit_routes(router, context.goal_edits));
  return router;
}

}  // namespace quillop::control_plane

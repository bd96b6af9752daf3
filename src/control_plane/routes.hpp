#pragma once
// The management API's router as the application starts the server with it: every route
// group of the control plane, registered in one order. A path no group has registered yet is
// answered 404 (after the server's caller check) until its group lands.
//
// Thread-safety: build on one thread; the router is then handed to the server and only read.
#include <expected>
#include <string>

#include "control_plane/config_routes.hpp"
#include "control_plane/cron_routes.hpp"
#include "control_plane/goal_claim_routes.hpp"
#include "control_plane/goal_edit_routes.hpp"
#include "control_plane/goal_turn_routes.hpp"
#include "control_plane/goal_update_routes.hpp"
#include "control_plane/grok_bearer_routes.hpp"
#include "control_plane/identity.hpp"
#include "control_plane/inbox_routes.hpp"
#include "control_plane/launch_guard.hpp"
#include "control_plane/relay_bearer_routes.hpp"
#include "control_plane/task_routes.hpp"
#include "control_plane/wiki_routes.hpp"
#include "net/management_api/router.hpp"

namespace quillop::control_plane {

// What the route groups work on. Requires: everything it names outlives the router and the
// server that serves it.
struct ControlPlaneContext {
  SidecarStateCell const& sidecars;
  LaunchCircuit& launch_circuit;
  ConfigRoutesContext config;
  TaskRouteContext tasks;
  CronRouteContext cron;
  InboxRoutesContext inbox;
  GoalTurnRoutesContext goal_turns;
  GoalEditRoutesContext goal_edits;
  RelayBearerRoutesContext relay_bearer{};
  GrokBearerRoutesContext grok_bearer{};
};

// The router of every group, or the first registration that failed (a clash of two groups).
std::expected<net::management_api::Router, std::string> build_router(
    ControlPlaneContext const& context);

}  // namespace quillop::control_plane

#pragma once
// The two goal routes through which a session sidecar acts on the goal turn it runs:
//
//   POST "/api/goal/turn/pause"     body GoalTurnIdentityRequest
//     pauses the session's goal on behalf of the turn that holds it (or while none does);
//     the turn goes on and keeps its authority, only further turns are held back.
//     {"goal": view, "ok": true}
//   POST "/api/goal/turn/finalize"  body GoalTurnFinalizeApiRequest
//     settles the claimed turn: counts it, adds its totals, counts failures in a row (the
//     tenth blocks the goal) and arms the next continuation.
//     {"applied": bool, "goal": view, "ok": true}
//
// Both check the goal's identity first, then the caller's generation header, then that the
// sidecar registry is published; a refusal with a goal error carries the goal as read again
// after the refusal (goal_route_frame.hpp). A refused request changes nothing.
//
// The routes keep no state of their own; concurrent requests are serialised by the goal
// manager's commit (and, for a pause, by the session's lifecycle lock).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "control_plane/goal_route_frame.hpp"
#include "control_plane/identity.hpp"
#include "framework/app.hpp"
#include "net/management_api/router.hpp"

namespace quillop::session_goal {
class SessionGoalManager;
}

namespace quillop::control_plane {

// The context over the process's cells: `sidecar_state()` and the goal manager of the
// `SessionGoalService` that `app` manages (awaiting its first build). An application without
// one, or one already gone, is answered {"code": "management_unavailable", "error": "Session
// goal manager is not initialized", "ok": false}.
GoalTurnRoutesContext application_goal_turn_context(framework::AppHandle app);

// The handlers, for tests that call them with a `Request` whose body the server would have
// accepted as JSON.
boost::asio::awaitable<net::management_api::Answer> goal_turn_pause_handler(
    GoalTurnRoutesContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> goal_turn_finalize_handler(
    GoalTurnRoutesContext const& context, net::management_api::Request request);

// Registers both routes (POST, JSON bodies). Fails when one of them is already registered.
std::expected<void, std::string> add_goal_turn_routes(net::management_api::Router& router,
                                                      GoalTurnRoutesContext context);

}  // namespace quillop::control_plane

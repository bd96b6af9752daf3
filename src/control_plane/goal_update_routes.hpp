#pragma once
// The goal route through which the agent running a goal turn ends the session's goal:
//
//   POST "/api/goal/update"  body GoalUpdateRequest, header "x-quillop-sidecar-generation"
//     ends the goal as "complete" or "blocked" (exactly those words) with an optional reason,
//     on behalf of the turn "queueId" of the calling sidecar. Checked in this order: the two
//     ids (trimmed) must not be blank and the status must be one of the two (plain refusals
//     {"error", "ok": false}); the session's unfinished goal must exist (plain "No active Goal
//     in current session") and be the named one (goal_changed "Goal identity changed before
//     terminal update"); a queue id must be given (stale_turn "Goal terminal update requires
//     current turn authority"); then the generation header and the published registry; then
//     the goal manager's terminal transition as the model, which re-tests the generation and
//     the turn under its write lock. {"goal": view, "ok": true}, also for a goal that had
//     already ended meanwhile (unchanged then).
//
// The route takes no session lifecycle lock, stops no turn and releases no sidecar owner.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "control_plane/goal_route_frame.hpp"
#include "net/management_api/router.hpp"

namespace quillop::control_plane {

// The handler, for tests that call it with a `Request` whose body the server would have
// accepted as JSON.
boost::asio::awaitable<net::management_api::Answer> goal_update_handler(
    GoalTurnRoutesContext const& context, net::management_api::Request request);

// Registers the route (POST, JSON body). Fails when it is already registered.
std::expected<void, std::string> add_goal_update_routes(net::management_api::Router& router,
                                                        GoalTurnRoutesContext context);

}  // namespace quillop::control_plane

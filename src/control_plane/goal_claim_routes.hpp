#pragma once
// The two goal routes through which a session sidecar takes and gives back a goal turn:
//
//   POST "/api/goal/turn/claim"  body GoalTurnClaimRequest, header "x-quillop-sidecar-generation"
//     asks for the right to run the next turn of the session's goal. Checked in this order:
//     the three ids (trimmed) must not be blank and "kind" must be "user_query" or
//     "continuation" (else "invalid_request"); the session's unfinished goal must exist
//     (terminal "No active Goal in current session") and be the named one (goal_changed "Goal
//     identity changed before turn admission"); then the generation header and the published
//     registry; then the goal manager's claim under the session's lifecycle lock.
//     {"goal": view, "ok": true, "turn": {"queueId", "turnNumber"}}
//   POST "/api/goal/turn/abort"  body GoalTurnIdentityRequest, no header read
//     gives the turn `queueId` back: its authority is cleared when it is still the goal's; an
//     active goal gets its next turn at once, a paused or ended one releases its sidecar owner.
//     The texts are used exactly as sent. {"goal": view, "ok": true}
//
// A goal error from the manager is answered with the goal as read again after the refusal
// (goal_route_frame.hpp). The routes keep no state; concurrent requests for one session are
// serialised by its lifecycle lock.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "control_plane/goal_route_frame.hpp"
#include "net/management_api/router.hpp"

namespace quillop::control_plane {

// The handlers, for tests that call them with a `Request` whose body the server would have
// accepted as JSON.
boost::asio::awaitable<net::management_api::Answer> goal_turn_claim_handler(
    GoalTurnRoutesContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> goal_turn_abort_handler(
    GoalTurnRoutesContext const& context, net::management_api::Request request);

// Registers both routes (POST, JSON bodies). Fails when one of them is already registered.
std::expected<void, std::string> add_goal_claim_routes(net::management_api::Router& router,
                                                       GoalTurnRoutesContext context);

}  // namespace quillop::control_plane

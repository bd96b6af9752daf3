#pragma once
// What the management API's goal routes share: their request records, the context they reach
// the goal manager and the sidecar registry through, the answer writer, the refusal forms,
// the error answer built from a goal error, the look-ups over the goal manager (the session's
// current goal, a goal's identity check, a fresh read for an error answer) and the reading of
// the calling sidecar's generation.
//
// Every goal route answers status 200 with a JSON object whose "ok" tells success; only a
// body the server cannot read as the route's record gets the server's plain-text refusal.
// The objects the routes build are written with their keys in ascending byte order at every
// depth, except a goal's view (any member named "goal"), which keeps its own field order
// ("id", "workspacePath", "sessionId", ...): `goal_json_answer` writes them so.
//
// A route that acts for a sidecar's turn (claim, update) runs in this order: its own field
// checks, its first goal look-up (`find_current_goal` and the id comparison), then
// `goal_turn_caller` (the generation header, then the published registry). Only later, under
// what it needs, does it compare that generation with the registry's.
//
// The look-ups only read: they hold the goals' read lock while they copy a goal and return
// the copy, so the goal may change right after; a route that changes it tests again inside
// the manager's commit what the change relies on.
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "control_plane/identity.hpp"
#include "net/management_api/exchange.hpp"
#include "session_goal/types.hpp"

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::session_goal {
class SessionGoalManager;
}

namespace quillop::control_plane {

// What the goal routes reach at run time; each getter is asked on every request, so the
// routes can be registered before the application has built what they use.
struct GoalTurnRoutesContext {
  // The process's sidecar registry cell (published at setup).
  SidecarStateCell const* sidecars = nullptr;
  // The goal manager, built on its first use; it may wait for the store's first load.
  std::function<boost::asio::awaitable<std::shared_ptr<session_goal::SessionGoalManager>>()>
      manager;
};

// The context's goal manager; null when it has none (or the application is gone).
boost::asio::awaitable<std::shared_ptr<session_goal::SessionGoalManager>> goal_manager_for(
    GoalTurnRoutesContext const& context);
// {"code": "management_unavailable", "error": "Session goal manager is not initialized",
// "ok": false}: the answer while there is no goal manager to ask.
boost::json::value goal_manager_unavailable();

// The body that names one goal turn (the abort and pause routes'): which session the sidecar
// serves, the goal and the sidecar-side turn. A null "workspacePath" reads as absent.
struct GoalTurnIdentityRequest {
  std::string session_id;
  std::optional<std::string> workspace_path;
  std::string goal_id;
  std::string queue_id;
};
json::Record<GoalTurnIdentityRequest> const& json_record(
    std::type_identity<GoalTurnIdentityRequest>);

// The body of the finalize route: the outcome of a claimed turn. The two counts read as 0
// when absent; null, negative and fractional numbers are refused.
struct GoalTurnFinalizeApiRequest {
  std::string session_id;
  std::optional<std::string> workspace_path;
  std::string goal_id;
  std::string queue_id;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> output_text;
  std::uint64_t duration_ms = 0;
  std::uint64_t consumed_tokens = 0;
};
json::Record<GoalTurnFinalizeApiRequest> const& json_record(
    std::type_identity<GoalTurnFinalizeApiRequest>);

// The body of the claim route: the turn the sidecar asks to run. "kind" is taken as sent (the
// route accepts "user_query" and "continuation" only); "expectedControlRevision" is an
// unsigned 64-bit number and required. Also read as an array of the six values in this order.
struct GoalTurnClaimRequest {
  std::string session_id;
  std::optional<std::string> workspace_path;
  std::string goal_id;
  std::string queue_id;
  std::string kind;
  std::uint64_t expected_control_revision = 0;
};
json::Record<GoalTurnClaimRequest> const& json_record(std::type_identity<GoalTurnClaimRequest>);

// The answer of `value` with status 200: objects with their keys in ascending byte order at
// every depth, a member named "goal" written as held (a view from `goal_view_json` keeps its
// field order).
net::management_api::Answer goal_json_answer(boost::json::value const& value);
// A goal's view in its own field order.
boost::json::value goal_view_json(session_goal::SessionGoal const& goal);
// {"goal": view, "ok": true}.
boost::json::value goal_success_json(session_goal::SessionGoal const& goal);
// {"error": text, "ok": false}: a refusal without a code.
boost::json::value goal_plain_refusal(std::string text);
// {"code": "invalid_request", "error": text, "ok": false}.
boost::json::value goal_request_refusal(std::string text);

// {"code", "error", "goal", "ok": false}: the error's code word ("goal_error" for a plain
// message), its text form, the goal's view or null when no goal is given.
boost::json::value goal_error_json(session_goal::GoalMutationError error,
                                   std::optional<session_goal::SessionGoal> goal);

// The error answer with the goal as it stands now (`goal_snapshot`), null when it is gone.
boost::asio::awaitable<net::management_api::Answer> goal_error_answer(
    session_goal::SessionGoalManager& manager, session_goal::GoalMutationError error,
    std::string goal_id);

// The session's unfinished goal (active or paused), looked up by the session id exactly as
// given; with `workspace_path`, only when its identity form equals that of the goal's. None
// when there is none; "store_corrupt" when the store is unavailable.
boost::asio::awaitable<
    std::expected<std::optional<session_goal::SessionGoal>, session_goal::GoalMutationError>>
find_current_goal(session_goal::SessionGoalManager& manager, std::string session_id,
                  std::optional<std::string> workspace_path);

// The goal with `goal_id`, proved to belong to `session_id` and, when `workspace_path` is
// given, to that workspace (both compared in their workspace identity form). A failed read
// passes unchanged ("store_corrupt"); no such goal, another session or another workspace is
// goal_changed "Goal identity changed". A terminal goal passes.
boost::asio::awaitable<std::expected<session_goal::SessionGoal, session_goal::GoalMutationError>>
validate_goal_identity(session_goal::SessionGoalManager& manager, std::string session_id,
                       std::string goal_id, std::optional<std::string> workspace_path);

// The goal as stored right now, or none when there is none or the read fails.
boost::asio::awaitable<std::optional<session_goal::SessionGoal>> goal_snapshot(
    session_goal::SessionGoalManager& manager, std::string goal_id);

// The calling sidecar as a turn route reads it: the header's generation and the registry
// to compare it with.
struct GoalTurnCaller {
  std::uint64_t generation = 0;
  sidecar::SidecarRegistryHandle registry;
};
// The generation header first (its refusal {"code": "invalid_request", "error": "A valid
// Sidecar generation is required", "ok": false}), then the published registry (else the
// registry refusal, "management_unavailable"). Either refusal is the answer's body as it is.
std::expected<GoalTurnCaller, boost::json::value> goal_turn_caller(
    GoalTurnRoutesContext const& context, net::management_api::Request const& request);

// `text` without Unicode white space at both ends, as an owned text.
std::string trimmed(std::string_view text);

}  // namespace quillop::control_plane

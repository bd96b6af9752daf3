#pragma once
// What the management API's goal routes share: their request records, the error answer built
// from a goal error, and two look-ups over the goal manager (a goal's identity check and a
// fresh read for an error answer).
//
// Every goal route answers status 200 with a JSON object whose "ok" tells success; only a
// body the server cannot read as the route's record gets the server's plain-text refusal.
// The objects the routes build are written with their keys in ascending byte order; a goal's
// view inside them is a JSON value too, so its keys come out sorted as well.
//
// The look-ups only read: they hold the goals' read lock while they copy a goal and return
// the copy, so the goal may change right after; a route that changes it tests again inside
// the manager's commit what the change relies on.
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "session_goal/types.hpp"

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::session_goal {
class SessionGoalManager;
}

namespace quillop::control_plane {

// The body that names one goal turn (the pause route's): which session the sidecar serves,
// the goal and the sidecar-side turn. A null "workspacePath" reads as absent.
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

// {"code", "error", "goal", "ok": false}: the error's code word ("goal_error" for a plain
// message), its text form, the goal's view or null when no goal is given.
boost::json::value goal_error_json(session_goal::GoalMutationError error,
                                   std::optional<session_goal::SessionGoal> goal);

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

}  // namespace quillop::control_plane

#pragma once

// What the agent in a session's sidecar does to its session's goal through the management API,
// beside running its turns: create a goal that starts at once, and replace the objective of
// the goal it works on.
//
// A new objective is a compare-and-set on the goal's `revision`. When it really changes an
// active goal, the turn that works on the old objective is stopped through the sidecar, so the
// next turn takes the new one; a sidecar that does not confirm the stop gets the goal paused
// instead, since a turn that may still run must keep its authority.
//
// Lock order: the session's lifecycle lock, then the goals write lock inside each commit. The
// objective change holds the lifecycle lock from before its commit through the stop request,
// the turn's withdrawal or the pause, and the log line; the goals lock is never held while the
// sidecar is asked to stop.
//
// Thread-safety: any task of the application's runtime may call these at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "session_goal/types.hpp"

namespace quillop::session_goal {

class GoalScheduler;
class SessionGoalManager;

// `create_goal_with_status` (user_control.hpp) with the status "active".
boost::asio::awaitable<GoalResult<SessionGoal>> create_goal(GoalScheduler& scheduler,
                                                            SessionGoalConfig config);

// `create_goal`, then, with the session's lifecycle lock released, the goal's first
// continuation armed with no delay (unless one waits already). Answers the goal as created,
// without waiting for that continuation's step.
boost::asio::awaitable<GoalResult<SessionGoal>> create_goal_and_run(GoalScheduler& scheduler,
                                                                    SessionGoalConfig config);

// Replaces the objective of the goal `goal_id` with `objective` trimmed of white space.
// Refused without a change: an empty objective (plain "Goal objective cannot be empty"), an
// unknown goal (goal_changed "Goal identity changed"), a terminal goal (terminal "Goal is
// already terminal"), an `expected_revision` other than the goal's `revision` (stale_revision
// "expected <e>, current <r>"; checked before the objectives are compared). The same objective
// changes nothing. A change raises `revision` and `controlRevision` and cancels the pending
// continuation; a paused goal stays paused. An active goal has its work stopped through the
// sidecar: confirmed (or no sidecar running), a goal without a turn gets a continuation at once
// and a turn is withdrawn (`abort_turn_with_lifecycle`); unconfirmed, the goal is paused and a
// WARN line names the stop's error. Once stored, the new objective stays stored even when the
// withdrawal or the pause fails afterwards (their error is then the result).
boost::asio::awaitable<GoalResult<SessionGoal>> update_objective_cas(
    SessionGoalManager& manager, std::string goal_id, std::string objective,
    std::optional<std::uint64_t> expected_revision);

}  // namespace quillop::session_goal

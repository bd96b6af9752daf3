#pragma once

// What the user does to a session's goal from the interface, beside cancelling it
// (`SessionGoalManager::cancel_goal_and_stop`): create it, pause it and resume it.
//
// A goal created here is stored "paused" and nothing starts: it becomes active when the
// session's sidecar claims a turn for a user's message, or when the user resumes it. Pausing
// stores the pause first and then stops the goal's work in the sidecar; resuming stops any
// pending work first and then stores "active" only when the goal did not change meanwhile
// (its `controlRevision` is the one read before the stop).
//
// Lock order: the session's lifecycle lock, then the goals write lock inside the commit. Create
// holds the lifecycle lock across the creation, the event and the deadline's arming; pause
// holds it from before its commit through the stop request and the abort, so no claim, release
// or restart of the session's sidecar interleaves; resume holds it from the stop request
// through its commit and the continuation's arming. The goals lock is never held while the
// sidecar is asked to stop.
//
// Thread-safety: any task of the application's runtime may call these at once.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "session_goal/types.hpp"

namespace quillop::session_goal {

class GoalScheduler;
class SessionGoalManager;

// Creates the session's goal, "paused", revision and control revision 1. The three texts are
// trimmed of white space; plain refusals, in this order: "workspacePath is required",
// "sessionId is required", "Goal requires a materialized Session identity" (a "pending-"
// session), "objective is required", "endConditions.maxExecutions must be at least 1". A
// session with an unfinished goal, or a finished one that still holds a turn, is refused with
// turn_conflict "Current Session already has an unfinished Goal"; a finished goal without a
// turn is replaced. A failed write is the plain write text, nothing changed. Announces the
// goal and arms its deadline timer with `scheduler` when it has a deadline; no continuation.
boost::asio::awaitable<GoalResult<SessionGoal>> create_goal_waiting_for_turn(
    GoalScheduler& scheduler, SessionGoalConfig config);

// The creation both the interface and the sidecars use: as `create_goal_waiting_for_turn`
// above, with the goal stored in `status` ("paused" for the interface, "active" for an agent).
// Holds the session's lifecycle lock from before the store check until the deadline is armed.
boost::asio::awaitable<GoalResult<SessionGoal>> create_goal_with_status(GoalScheduler& scheduler,
                                                                        SessionGoalConfig config,
                                                                        GoalStatus status);

// Pauses the goal and nothing more: an active goal becomes "paused" (revision and control
// revision raised), a paused one is left as it is, a terminal one is refused with terminal
// "Goal is already terminal". Cancels the goal's pending continuation and announces a change.
// The caller decides what happens to the turn that may still run.
boost::asio::awaitable<GoalResult<SessionGoal>> pause_goal(SessionGoalManager& manager,
                                                           std::string goal_id);

// Pauses the goal (an active goal becomes "paused"; a paused one stays as it is; a terminal
// one is refused with terminal "Goal is already terminal"), cancels its pending continuation,
// then stops its work through the session's sidecar: without a current turn any pending work
// (then releases the goal's owner), with one exactly that turn (then withdraws its authority).
// A stop that fails leaves the goal paused and answers "Goal paused, but pending runtime work
// was not stopped: <text>" or "Goal paused, but exact runtime stop was not confirmed: <text>".
boost::asio::awaitable<GoalResult<SessionGoal>> pause_goal_and_stop(SessionGoalManager& manager,
                                                                    std::string goal_id);

// Resumes the goal. Refused: terminal "Goal is already terminal"; a goal still holding a turn,
// turn_conflict "Goal turn stop is not confirmed; retry Stop before resuming". An active goal
// only has its continuation armed at once. A paused one: pending work is stopped first
// ("Pending Goal work was not stopped; retry Resume: <text>" when that fails) and its owner
// released, then it becomes "active" unless it changed meanwhile (stale_revision "Goal changed
// while pending work was being stopped"), and its continuation is armed at once.
boost::asio::awaitable<GoalResult<SessionGoal>> resume_goal(SessionGoalManager& manager,
                                                            std::string goal_id);

}  // namespace quillop::session_goal

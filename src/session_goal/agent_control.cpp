/*
 * Creates goals for an agent and replaces the objective of an existing one. Creation goes through
 * the scheduler and may arm a first continuation. Replacement runs under the session's lifecycle
 * lock: the commit checks and changes the entry, then the old continuation is cancelled, the
 * change is announced, and the turn in progress is stopped. The outcome of that stop selects
 * between a new continuation, withdrawal of the turn and pausing the goal.
 */
#include "session_goal/agent_control.hpp"

#include <fmt/format.h>

#include "log/logger.hpp"
#include "session_goal/continuation.hpp"
#include "session_goal/manager.hpp"
#include "session_goal/user_control.hpp"
#include "text/white_space.hpp"

#include <utility>

namespace quillop::session_goal {

namespace {

// The objective change on the goal's entry inside the commit.
GoalResult<void> change_objective(SessionGoal& goal, std::string const& objective,
                                  std::optional<std::uint64_t> expected_revision,
                                  UtcDateTime time) {
  // Tested first, so a terminal goal is refused even when the revision matches and the text is the
  // same.
  if (is_terminal(goal.status))
    return std::unexpected(GoalMutationError::terminal("Goal is already terminal"));
  // With 4 expected and 5 stored the caller is told "expected 4, current 5". An absent expectation
  // skips the check and accepts whatever revision is current.
  if (expected_revision && *expected_revision != goal.revision)
    return std::unexpected(GoalMutationError::stale_revision(
        fmt::format("expected {}, current {}", *expected_revision, goal.revision)));
  if (goal.objective == objective) return {};
  goal.objective = objective;
  goal.updated_at = time;
  goal.revision = raise(goal.revision);
  goal.control_revision = raise(goal.control_revision);
  return {};
}

}  // namespace

boost::asio::awaitable<GoalResult<SessionGoal>> create_goal(GoalScheduler& scheduler,
                                                            SessionGoalConfig config) {
  auto work = create_goal_with_status(scheduler, std::move(config), GoalStatus::active);
  co_return co_await std::move(work);
}

boost::asio::awaitable<GoalResult<SessionGoal>> create_goal_and_run(GoalScheduler& scheduler,
                                                                    SessionGoalConfig config) {
  auto work = create_goal(scheduler, std::move(config));
  auto created = co_await std::move(work);
  if (!created) co_return created;
  // Through the manager's requester, which is this scheduler: it arms the continuation on a
  // task of its own, so the answer does not wait for the first step.
  scheduler.manager().request_continuation(created->id, 0);
  co_return created;
}

boost::asio::awaitable<GoalResult<SessionGoal>> update_objective_cas(
    SessionGoalManager& manager, std::string goal_id, std::string objective,
    std::optional<std::uint64_t> expected_revision) {
  objective = std::string(text::trim(objective));
  if (objective.empty())
    co_return std::unexpected(GoalMutationError("Goal objective cannot be empty"));
  // This read serves to learn the session id that the lifecycle lock needs. The goal may change
  // before the lock is held, so its status and revision are judged inside the commit, not from
  // this copy.
  auto read = co_await manager.get(goal_id);
  if (!read) co_return std::unexpected(std::move(read).error());
  if (!*read)
    co_return std::unexpected(GoalMutationError::goal_changed(std::string(kGoalIdentityChanged)));

  // Held until the end: the stop, the withdrawal and the pause must not interleave with a claim
  // or a restart of the session's sidecar.
  auto lifecycle = co_await manager.acquire_session_lifecycle((*read)->session_id);
  auto const time = manager.now();
  // The objective is captured by reference; it lives in this coroutine's frame, which outlasts the
  // awaited commit.
  SessionGoalManager::Mutation<void> change = [&objective, expected_revision,
                                               time](SessionGoal& goal) -> GoalResult<void> {
    return change_objective(goal, objective, expected_revision, time);
  };
  auto work = manager.commit<void>(goal_id, std::move(change));
  auto committed = co_await std::move(work);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  // With the same objective the running turn and the pending continuation still fit, so neither is
  // touched.
  if (!committed->changed) co_return std::move(committed->goal);

  co_await manager.cancel_continuation(goal_id);
  co_await manager.emit_changed(committed->goal);
  SessionGoal goal = std::move(committed->goal);
  // Going on would request a continuation or abort a turn for a goal that is meant to rest.
  if (goal.status == GoalStatus::paused) co_return goal;

  std::optional<std::string> queue_id;
  // Taken from the committed goal, so that the stop request and the later withdrawal name the same
  // turn.
  if (goal.current_turn) queue_id = goal.current_turn->queue_id;
  auto stop = manager.stop_goal_turn(goal, queue_id);
  auto stopped = co_await std::move(stop);
  if (stopped) {
    // No turn has to be withdrawn, so the next one can be requested right away with the new
    // objective.
    if (!queue_id) {
      manager.request_continuation(goal_id, 0);
      co_return goal;
    }
    auto abort = manager.abort_turn_with_lifecycle(goal_id, *queue_id);
    co_return co_await std::move(abort);
  }

  // The lifecycle lock is still held, so the pause follows the failed stop without a claim in
  // between. The answer is the goal that pause_goal returns, not the copy made before it.
  auto pause = pause_goal(manager, goal_id);
  auto paused = co_await std::move(pause);
  if (!paused) co_return paused;
  log::unified_log(log::LogLevel::warn,
                   fmt::format("[Goal] objective updated for {}, but previous turn stop was not "
                               "confirmed; Goal paused: {}",
                               goal_id, stopped.error()));
  co_return paused;
}

}  // namespace quillop::session_goal

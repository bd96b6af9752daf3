/*
 * Edits goals by handing the manager small functions that run inside its commit, so the deciding
 * checks see the goal as stored at that moment and not an earlier copy. Creation edits the whole
 * map, keyed by session id, while pause and resume edit one goal by its id. Events go out only
 * after a commit has succeeded. The session's lifecycle lock is a local of the coroutine that
 * takes it, so it lasts until that coroutine returns, on its error paths too.
 */
#include "session_goal/user_control.hpp"

#include "session_goal/continuation.hpp"
#include "session_goal/manager.hpp"
#include "text/white_space.hpp"
#include "time/uuid.hpp"

#include <utility>

namespace quillop::session_goal {

namespace {

// Shared by pause and resume, so both refuse a terminal goal with the same words.
constexpr std::string_view kAlreadyTerminal = "Goal is already terminal";

// An id that finds nothing counts as a changed goal: replacing a finished goal stores a new id, so
// a caller may still hold the old one.
GoalMutationError control_identity_changed() {
  return GoalMutationError::goal_changed(std::string(kGoalIdentityChanged));
}

// The refusal a create input gets before anything is locked, on its trimmed texts, if any.
std::optional<std::string_view> refusal_of(SessionGoalConfig const& config) {
  // The first failing check wins, so a config lacking both workspace and session reports only the
  // workspace. The texts must be trimmed already, since a lone space is not empty here and would
  // pass.
  if (config.workspace_path.empty()) return "workspacePath is required";
  if (config.session_id.empty()) return "sessionId is required";
  // Only a prefix counts: "pending-7" is refused, "my-pending-7" passes.
  if (config.session_id.starts_with("pending-"))
    return "Goal requires a materialized Session identity";
  if (config.objective.empty()) return "objective is required";
  if (config.end_conditions.max_executions == 0u)
    return "endConditions.maxExecutions must be at least 1";
  return std::nullopt;
}

// Both timestamps come from the one `now`, so they are equal until the first edit. The texts are
// moved out of the by-value config.
SessionGoal new_goal(SessionGoalConfig config, GoalStatus status, UtcDateTime now) {
  SessionGoal goal;
  goal.id = "goal_" + time::Uuid::random_v4().to_simple_string();
  goal.workspace_path = std::move(config.workspace_path);
  goal.session_id = std::move(config.session_id);
  goal.objective = std::move(config.objective);
  goal.status = status;
  goal.end_conditions = std::move(config.end_conditions);
  goal.notify_enabled = config.notify_enabled;
  goal.permission_mode = std::move(config.permission_mode);
  goal.created_at = now;
  goal.updated_at = now;
  goal.revision = 1;
  goal.control_revision = 1;
  return goal;
}

// The goal by id, none being goal_changed.
boost::asio::awaitable<GoalResult<SessionGoal>> read_goal(SessionGoalManager& manager,
                                                          std::string goal_id) {
  // Two layers to unwrap: the outer one carries a failed read, the inner one is empty when no goal
  // has this id.
  auto read = co_await manager.get(std::move(goal_id));
  if (!read) co_return std::unexpected(std::move(read).error());
  if (!*read) co_return std::unexpected(control_identity_changed());
  co_return std::move(**read);
}

}  // namespace

boost::asio::awaitable<GoalResult<SessionGoal>> create_goal_waiting_for_turn(
    GoalScheduler& scheduler, SessionGoalConfig config) {
  auto work = create_goal_with_status(scheduler, std::move(config), GoalStatus::paused);
  co_return co_await std::move(work);
}

// Validation comes before the lock, so a refused config never waits for another task. `scheduler`
// is kept by reference across suspensions and must outlive the coroutine.
boost::asio::awaitable<GoalResult<SessionGoal>> create_goal_with_status(GoalScheduler& scheduler,
                                                                        SessionGoalConfig config,
                                                                        GoalStatus status) {
  auto& manager = scheduler.manager();
  // The trimmed texts are stored back, so the checks, the lock and the map key agree: " s1 " and
  // "s1" are one session.
  config.workspace_path = std::string(text::trim(config.workspace_path));
  config.session_id = std::string(text::trim(config.session_id));
  config.objective = std::string(text::trim(config.objective));
  if (auto refusal = refusal_of(config))
    co_return std::unexpected(GoalMutationError::goal(std::string(*refusal)));

  // Must precede `new_goal`, which moves the config away. The time is read once the lock is held,
  // so waiting for it does not age the timestamps.
  auto lifecycle = co_await manager.acquire_session_lifecycle(config.session_id);
  SessionGoal goal = new_goal(std::move(config), status, manager.now());
  // The reference capture holds because `goal` lives in this coroutine's frame until the commit
  // has been awaited. The map gets a copy, as the event and the result still need the goal.
  SessionGoalManager::MapChange<void> insert = [&goal](GoalMap& goals) -> GoalResult<void> {
    if (auto held = goals.find(goal.session_id); held != goals.end()) {
      auto const& old = held->second;
      // A finished goal can still hold a turn; replacing it would drop the stored queue id by
      // which that turn is stopped.
      if (is_unfinished(old.status) || old.current_turn)
        return std::unexpected(
            GoalMutationError::turn_conflict("Current Session already has an unfinished Goal"));
    }
    // A finished goal of the session is replaced, and so dropped from the store.
    goals.insert_or_assign(goal.session_id, goal);
    return {};
  };
  auto work = manager.commit_map<void>(std::move(insert));
  auto stored = co_await std::move(work);
  if (!stored) co_return std::unexpected(std::move(stored).error());

  co_await manager.emit_changed(goal);
  if (goal.end_conditions.deadline) {
    auto arm = scheduler.ensure_deadline(goal.id);
    co_await std::move(arm);
  }
  co_return goal;
}

// Takes no lifecycle lock itself, which lets `pause_goal_and_stop` call it with that lock held.
boost::asio::awaitable<GoalResult<SessionGoal>> pause_goal(SessionGoalManager& manager,
                                                           std::string goal_id) {
  auto const time = manager.now();
  SessionGoalManager::Mutation<void> pause = [time](SessionGoal& goal) -> GoalResult<void> {
    if (is_terminal(goal.status))
      return std::unexpected(GoalMutationError::terminal(std::string(kAlreadyTerminal)));
    // Success without an edit: a repeated pause moves neither the revisions nor `updated_at`.
    if (goal.status == GoalStatus::paused) return {};
    goal.status = GoalStatus::paused;
    goal.updated_at = time;
    goal.revision = raise(goal.revision);
    // This is what makes a resume that read the goal earlier fail its comparison.
    goal.control_revision = raise(goal.control_revision);
    return {};
  };
  auto work = manager.commit<void>(goal_id, std::move(pause));
  auto committed = co_await std::move(work);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  // Runs even when nothing changed, so pausing twice still clears a continuation left pending.
  co_await manager.cancel_continuation(goal_id);
  if (committed->changed) co_await manager.emit_changed(committed->goal);
  co_return std::move(committed->goal);
}

boost::asio::awaitable<GoalResult<SessionGoal>> pause_goal_and_stop(SessionGoalManager& manager,
                                                                    std::string goal_id) {
  // Read only for the session id that the lock needs; the commit checks the status afresh.
  auto read = co_await read_goal(manager, goal_id);
  if (!read) co_return std::unexpected(std::move(read).error());
  auto lifecycle = co_await manager.acquire_session_lifecycle(read->session_id);

  auto work = pause_goal(manager, goal_id);
  auto committed = co_await std::move(work);
  if (!committed) co_return std::unexpected(std::move(committed).error());

  // The committed copy decides between the two stops, since a turn may have been claimed after the
  // first read.
  SessionGoal paused = std::move(*committed);
  if (!paused.current_turn) {
    auto stop = manager.stop_goal_turn(paused, std::nullopt);
    auto stopped = co_await std::move(stop);
    if (!stopped)
      co_return std::unexpected(GoalMutationError(
          "Goal paused, but pending runtime work was not stopped: " + stopped.error()));
    // Reached only after a confirmed stop. The release's result is dropped, so a failed one still
    // answers with the paused goal.
    auto release = manager.release_goal_owner(paused);
    (void)co_await std::move(release);
    co_return paused;
  }
  // One copy serves both the stop and the abort, so the turn withdrawn is the one confirmed
  // stopped.
  auto const queue_id = paused.current_turn->queue_id;
  auto stop = manager.stop_goal_turn(paused, queue_id);
  auto stopped = co_await std::move(stop);
  // Returning before the abort leaves `current_turn` set, and `resume_goal` refuses the goal for
  // as long as it is.
  if (!stopped)
    co_return std::unexpected(GoalMutationError(
        "Goal paused, but exact runtime stop was not confirmed: " + stopped.error()));
  auto abort = manager.abort_turn_with_lifecycle(goal_id, queue_id);
  co_return co_await std::move(abort);
}

boost::asio::awaitable<GoalResult<SessionGoal>> resume_goal(SessionGoalManager& manager,
                                                            std::string goal_id) {
  auto read = co_await read_goal(manager, goal_id);
  if (!read) co_return std::unexpected(std::move(read).error());
  if (is_terminal(read->status))
    co_return std::unexpected(GoalMutationError::terminal(std::string(kAlreadyTerminal)));
  if (read->current_turn)
    co_return std::unexpected(GoalMutationError::turn_conflict(
        "Goal turn stop is not confirmed; retry Stop before resuming"));
  // This path takes no lifecycle lock, stores nothing and raises no revision.
  if (read->status == GoalStatus::active) {
    manager.request_continuation(goal_id, 0);
    co_return std::move(*read);
  }

  // Taken before the wait for the lock, so a change made during that wait is caught as well as one
  // made during the stop.
  auto const expected_control_revision = read->control_revision;
  auto lifecycle = co_await manager.acquire_session_lifecycle(read->session_id);
  auto stop = manager.stop_goal_turn(*read, std::nullopt);
  auto stopped = co_await std::move(stop);
  if (!stopped)
    co_return std::unexpected(
        GoalMutationError("Pending Goal work was not stopped; retry Resume: " + stopped.error()));
  auto release = manager.release_goal_owner(*read);
  (void)co_await std::move(release);

  auto const time = manager.now();
  SessionGoalManager::Mutation<void> resume =
      [time, expected_control_revision](SessionGoal& goal) -> GoalResult<void> {
    if (is_terminal(goal.status))
      return std::unexpected(GoalMutationError::terminal(std::string(kAlreadyTerminal)));
    // Status alone is not enough. If the goal was read paused at control revision 4, then resumed
    // and paused again by others, it is paused once more but no longer at 4, so this resume is
    // refused.
    if (goal.status != GoalStatus::paused || goal.control_revision != expected_control_revision ||
        goal.current_turn)
      return std::unexpected(
          GoalMutationError::stale_revision("Goal changed while pending work was being stopped"));
    goal.status = GoalStatus::active;
    goal.updated_at = time;
    goal.revision = raise(goal.revision);
    goal.control_revision = raise(goal.control_revision);
    return {};
  };
  auto work = manager.commit<void>(goal_id, std::move(resume));
  auto committed = co_await std::move(work);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  if (committed->changed) co_await manager.emit_changed(committed->goal);
  // Asked for only once "active" is stored, so a refused or failed resume arms nothing.
  manager.request_continuation(goal_id, 0);
  co_return std::move(committed->goal);
}

}  // namespace quillop::session_goal

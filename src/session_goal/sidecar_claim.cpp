// The sidecar's side of the goal manager: a turn claim and a model's terminal update.
#include "session_goal/sidecar_claim.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "session_goal/manager.hpp"

namespace quillop::session_goal {

// The lifecycle guard stays in this coroutine's frame until the inner claim has finished, so all
// awaits of claim_with_lifecycle run under it. It is taken by claim.session_id before the claim is
// moved away.
boost::asio::awaitable<GoalResult<GoalTurnClaimed>> SessionGoalManager::claim_turn_from_sidecar(
    GoalTurnClaim claim) {
  auto lifecycle = co_await acquire_session_lifecycle(claim.session_id);
  auto work = claim_with_lifecycle(std::move(claim));
  co_return co_await std::move(work);
}

// Expects the caller to hold the session's lifecycle guard. The turn is first recorded in the goal
// through commit and only then is the goal attached as an owner in the registry; when the second
// step fails, the first is taken back.
boost::asio::awaitable<GoalResult<GoalTurnClaimed>> SessionGoalManager::claim_with_lifecycle(
    GoalTurnClaim claim) {
  if (!claim.registry)
    co_return std::unexpected(GoalMutationError::goal("Sidecar manager is unavailable"));
  auto& registry = *claim.registry;
  auto current =
      sidecar_generation_is_current(registry, claim.session_id, claim.sidecar_generation);
  if (!current) co_return std::unexpected(std::move(current).error());
  if (!*current)
    co_return std::unexpected(
        GoalMutationError::stale_turn("Turn belongs to a previous Sidecar generation"));

  auto const time = now();
  std::optional<GoalTurnAuthority> granted;
  bool ended = false;
  // The step reports through granted and ended, since its own result carries no value. A
  // successful run sets exactly one of them, and the code after the commit relies on that when it
  // reads *granted.
  Mutation<void> step = [&](SessionGoal& goal) -> GoalResult<void> {
    if (goal.session_id != claim.session_id)
      return std::unexpected(GoalMutationError::goal_changed("Goal Session changed"));
    if (is_terminal(goal.status))
      return std::unexpected(GoalMutationError::terminal("Goal is terminal"));
    if (goal.control_revision != claim.expected_control_revision)
      return std::unexpected(GoalMutationError::stale_revision(
          fmt::format("expected control revision {}, current {}", claim.expected_control_revision,
                      goal.control_revision)));
    if (goal.current_turn) {
      // The same sidecar asking again for the turn it holds gets it again, unchanged.
      if (goal.current_turn->queue_id == claim.queue_id &&
          goal.current_turn->sidecar_generation == claim.sidecar_generation) {
        // Returns before the end conditions and the pause are looked at, and before any revision
        // is raised, so a repeated request cannot cancel the goal or count as a change.
        granted = *goal.current_turn;
        return {};
      }
      return std::unexpected(
          GoalMutationError::turn_conflict("Another Goal turn currently owns this Session"));
    }
    // turn_count is only read here: granting a turn gives it a number but does not count it.
    GoalTurnAuthority authority{.queue_id = claim.queue_id,
                                .kind = claim.kind,
                                .turn_number = raise(goal.turn_count),
                                .sidecar_generation = claim.sidecar_generation,
                                .created_at = time};
    // Tested before the pause, so a paused goal whose end condition is met is canceled instead of
    // being answered with "Goal is paused".
    if (auto reason = end_condition_reason(goal, time)) {
      // The refused turn's authority stays recorded until its sidecar gives it back, so the
      // turn the sidecar may already have begun is never left without an owner.
      goal.current_turn = std::move(authority);
      goal.status = GoalStatus::canceled;
      goal.terminal_reason = std::move(reason);
      goal.updated_at = time;
      goal.revision = raise(goal.revision);
      goal.control_revision = raise(goal.control_revision);
      ended = true;
      // Success, not an error, so that the commit keeps the cancellation; the sidecar gets its
      // refusal further down, through ended.
      return {};
    }
    if (goal.status == GoalStatus::paused && claim.kind == GoalTurnKind::continuation)
      return std::unexpected(GoalMutationError::turn_conflict("Goal is paused"));
    // A paused goal gets this far only with a claim of another kind than continuation, and such a
    // claim makes it active again.
    goal.status = GoalStatus::active;
    goal.current_turn = authority;
    goal.updated_at = time;
    // control_revision stays as it was, so the same claim sent again still passes the revision
    // test above and reaches the branch for a repeated claim.
    goal.revision = raise(goal.revision);
    granted = std::move(authority);
    return {};
  };
  // The step holds references to this frame's locals and to claim, so the commit has to be awaited
  // before any of them is moved or goes out of scope.
  auto work = commit<void>(claim.goal_id, std::move(step));
  auto committed = co_await std::move(work);
  if (!committed) co_return std::unexpected(std::move(committed).error());

  if (ended) {
    co_await cancel_continuation(claim.goal_id);
    co_await cancel_deadline(claim.goal_id);
    if (committed->changed) co_await emit_changed(committed->goal);
    co_await send_terminal_notification(committed->goal);
    co_return std::unexpected(GoalMutationError::terminal(
        committed->goal.terminal_reason.value_or("Goal end condition reached")));
  }

  bool attached = false;
  {
    // Several awaits have passed since the first generation test, so it is repeated here. Test and
    // attachment share one hold of the mutex; otherwise the sidecar could be replaced between them
    // and the owner attached to the wrong one.
    std::lock_guard lock(registry.mutex);
    auto recorded = registry.manager.generation_for(claim.session_id);
    if (recorded && *recorded == claim.sidecar_generation)
      attached = registry.manager.add_session_owner(claim.session_id,
                                                    sidecar::SidecarOwner::goal(claim.goal_id));
  }
  if (!attached) {
    // The session's sidecar went away or was replaced after the generation test: the turn
    // could never be settled by it, so it is withdrawn at once and the next one requested.
    auto abort = abort_turn_with_lifecycle(claim.goal_id, granted->queue_id);
    (void)co_await std::move(abort);
    co_return std::unexpected(
        GoalMutationError::stale_turn("Goal lost its Sidecar before owner attachment"));
  }
  // The granted turn takes the place of a continuation still waiting for this goal.
  co_await cancel_continuation(claim.goal_id);
  if (committed->changed) co_await emit_changed(committed->goal);
  co_return GoalTurnClaimed{std::move(committed->goal), std::move(*granted)};
}

boost::asio::awaitable<TerminalOutcome>
SessionGoalManager::transition_terminal_authorized_from_sidecar(
    std::string goal_id, GoalStatus status, std::optional<std::string> reason,
    std::optional<std::string> queue_id, std::string session_id, std::uint64_t generation,
    sidecar::SidecarRegistryHandle registry) {
  // Without a queue id no identity is passed on, and the session id, generation and registry go
  // unused.
  std::optional<SidecarTurnIdentity> identity;
  if (queue_id)
    identity = SidecarTurnIdentity{.queue_id = std::move(*queue_id),
                                   .session_id = std::move(session_id),
                                   .sidecar_generation = generation,
                                   .registry = std::move(registry)};
  auto work = transition_terminal_inner(std::move(goal_id), status, std::move(reason),
                                        GoalActor::model, std::move(identity));
  co_return co_await std::move(work);
}

}  // namespace quillop::session_goal

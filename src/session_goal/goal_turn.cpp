/*
 * Builds a continuation turn from a goal snapshot and carries it to the session's sidecar. The
 * snapshot's control revision travels with the request: `execute` ensures the sidecar, reads the
 * goal again and posts the turn only if that revision still stands and no turn is held. Failures
 * before the exchange come back as text for the caller to act on.
 */
#include "session_goal/goal_turn.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "log/logger.hpp"
#include "session_goal/wake_lock.hpp"
#include "session_sidecar/session_lifecycle.hpp"
#include "session_sidecar/session_release.hpp"
#include "time/uuid.hpp"

namespace quillop::session_goal {

namespace {

using log::LogLevel;
namespace cron_execute = session_sidecar::cron_execute;
namespace session_lifecycle = session_sidecar::session_lifecycle;

}  // namespace

GoalContinuationRequest prepare_continuation_request(SessionGoal goal) {
  GoalContinuationRequest request;
  request.queue_id = time::Uuid::random_v4().to_string();
  request.expected_control_revision = goal.control_revision;
  // Taken from the goal before it is moved away below. A goal with 4 counted turns gives turn 5.
  request.turn_number = raise(goal.turn_count);
  request.goal = std::move(goal);
  return request;
}

// Copies its fields, leaving the request intact for the log line and the identifiers its holder
// still needs.
cron_execute::GoalExecutePayload goal_execute_payload(GoalContinuationRequest const& request) {
  return cron_execute::GoalExecutePayload{
      .goal_id = request.goal.id,
      .objective = request.goal.objective,
      .session_id = request.goal.session_id,
      .turn_number = request.turn_number,
      .ai_can_exit = request.goal.end_conditions.ai_can_exit,
      .permission_mode = request.goal.permission_mode,
      .queue_id = request.queue_id,
      .expected_control_revision = request.expected_control_revision,
  };
}

boost::asio::awaitable<GoalTurnResult> execute(std::shared_ptr<SessionGoalManager> manager,
                                               GoalAppHandle handle,
                                               GoalContinuationRequest request) {
  // Refers into the coroutine's own copy of the request, so it stays valid across every suspension
  // below.
  auto const& goal = request.goal;
  // Declared at function scope so that the guard lasts through the exchange and is dropped on
  // every return path. It stays empty when acquiring fails.
  std::optional<std::unique_ptr<WakeLockGuard>> awake;
  std::string reason = "Goal " + goal.id;
  auto taken = co_await manager->wake_lock().acquire(std::move(reason));
  if (taken)
    awake = std::move(*taken);
  else
    log::unified_log(LogLevel::warn,
                     fmt::format("[Goal] Wake-lock acquire failed for {}: {}; continuing", goal.id,
                                 taken.error()));

  auto const& registry = handle.sessions.registry;
  // Checked before the ensure, so the goal has not been added as an owner yet and nothing needs
  // releasing.
  if (!registry) co_return std::unexpected(std::string(kSidecarManagerUnavailable));

  // The same owner value serves the ensure and the release, so the release names exactly what was
  // added; it is moved only into the final exchange.
  auto owner = sidecar::SidecarOwner::goal(goal.id);
  session_lifecycle::EnsureRequest ensure{.session_id = goal.session_id,
                                          .workspace_path = goal.workspace_path,
                                          .owner = owner,
                                          .runtime_override = std::nullopt,
                                          .runtime_source_override = std::nullopt};
  auto ensuring =
      session_lifecycle::ensure_session_sidecar_with_runtime_identity_override_lifecycle(
          handle.sessions, std::move(ensure));
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return std::unexpected(ensured.error().text());

  // Finding or starting the sidecar may have taken long enough for the goal to change.
  auto reread = co_await manager->get(goal.id);
  if (!reread) co_return std::unexpected(reread.error().text());
  auto const& current = *reread;
  // A goal that is gone or inactive has no further use for the sidecar, so the ownership taken by
  // the ensure is given back before failing.
  if (!current || current->status != GoalStatus::active) {
    session_lifecycle::release_session_sidecar(*registry, goal.session_id, owner);
    co_return std::unexpected(std::string(kGoalChangedWhileStarting));
  }
  // An active goal keeps the sidecar it owns: whoever changed it decides what follows.
  if (current->control_revision != request.expected_control_revision || current->current_turn)
    co_return std::unexpected(std::string(kGoalChangedWhileStarting));

  log::unified_log(LogLevel::info,
                   fmt::format("[Goal] Dispatching continuation {} turn {} for Session {}", goal.id,
                               request.turn_number, goal.session_id));
  // Built from the prepared request, not from the re-read goal; the revision check above ties the
  // two together.
  auto payload = goal_execute_payload(request);
  // The port is known: the exchange ensures nothing more and takes no lifecycle lock.
  auto exchange =
      cron_execute::execute_goal_turn(handle.sessions, std::move(owner), goal.workspace_path,
                                      std::move(payload), ensured->port, nullptr);
  auto answer = co_await std::move(exchange);
  co_return answer;
}

}  // namespace quillop::session_goal

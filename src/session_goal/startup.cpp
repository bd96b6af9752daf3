/*
 * Connects the goal manager to the sidecars' lifecycle and re-arms the timers of stored goals.
 * initialize_session_goal_manager obtains manager and scheduler, hands over the application
 * handle, spawns the listener and then walks the snapshot. The listener answers a notice with a
 * revoke for that one sidecar and a lag with a reconciliation of all goals. Both repeat their
 * manager call until it succeeds or the store proves unavailable, and they share one
 * ListenerState, so that condition is logged once between them.
 */
#include "session_goal/startup.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/continuation.hpp"
#include "session_goal/service.hpp"

namespace quillop::session_goal {

namespace {

using log::LogLevel;

void startup_log_line(LogLevel level, std::string message) {
  log::unified_log(level, std::move(message));
}

// Divides failures into final and passing ones: store_corrupt ends both loops below, while any
// other kind leads to a sleep and another try.
bool store_unavailable(GoalMutationError const& error) {
  return error.kind() == GoalMutationError::Kind::store_corrupt;
}

// The one line an unavailable store gets from the listener.
void note_store_unavailable(ListenerState& state, std::string line) {
  if (state.store_unavailable_noted) return;
  state.store_unavailable_noted = true;
  startup_log_line(LogLevel::error, std::move(line));
}

}  // namespace

boost::asio::awaitable<void> revoke_stopped_sidecar_authority_until_durable(
    GoalScheduler& scheduler, ListenerState& state, std::string session_id,
    std::uint64_t generation) {
  auto& manager = scheduler.manager();
  for (;;) {
    // session_id is not moved, because a retry and the log lines need it again.
    auto revoke = manager.revoke_turn_authorities_for_sidecar(session_id, generation);
    auto revoked = co_await std::move(revoke);
    if (revoked) {
      // A false result asks for no continuation: only a call that withdrew something requests the
      // next turn.
      if (!*revoked) co_return;
      // The goal is read afresh, as its status decides whether it may go on; a paused one gets no
      // turn. A failed read ends the work too and is not retried, since the withdrawal itself has
      // succeeded.
      auto read = co_await manager.get_for_session(session_id, std::nullopt, IncludeTerminal::no);
      if (read && *read && (*read)->status == GoalStatus::active)
        co_await scheduler.ensure_continuation((*read)->id, 0);
      co_return;
    }
    if (store_unavailable(revoked.error())) {
      note_store_unavailable(
          state, fmt::format("[Goal] Authority revoke after Session {} generation {} stopped "
                             "skipped: {}; the unavailable store holds no turn authority",
                             session_id, generation, revoked.error().text()));
      co_return;
    }
    startup_log_line(LogLevel::error, fmt::format("[Goal] Authority revoke is not durable after Session {} "
                                          "generation {} stopped: {}; retrying",
                                          session_id, generation, revoked.error().text()));
    co_await manager.clock().sleep_for(manager.timings().cleanup_retry);
  }
}

boost::asio::awaitable<void> reconcile_authorities_until_durable(
    GoalScheduler& scheduler, ListenerState& state, sidecar::SidecarRegistryHandle registry) {
  auto& manager = scheduler.manager();
  for (;;) {
    // Unlike the revoke above, a successful pass requests no continuation here.
    auto pass = manager.reconcile_turn_authorities_with_live_sidecars(registry);
    auto reconciled = co_await std::move(pass);
    if (reconciled) co_return;
    if (store_unavailable(reconciled.error())) {
      note_store_unavailable(
          state, fmt::format("[Goal] Authority reconciliation skipped: {}; the unavailable store "
                             "holds no turn authority",
                             reconciled.error().text()));
      co_return;
    }
    startup_log_line(LogLevel::error,
             fmt::format("[Goal] Authority reconciliation is not durable: {}; retrying",
                         reconciled.error().text()));
    co_await manager.clock().sleep_for(manager.timings().cleanup_retry);
  }
}

boost::asio::awaitable<void> run_lifecycle_listener(
    std::shared_ptr<GoalScheduler> scheduler,
    runtime::BroadcastReceiver<sidecar::LifecycleNotice> notices,
    sidecar::SidecarRegistryHandle registry) {
  // Lives as long as this task, so the unavailable store is noted once per listener, not once per
  // notice.
  ListenerState state;
  for (;;) {
    auto item = co_await notices.recv();
    if (item) {
      auto revoke = revoke_stopped_sidecar_authority_until_durable(
          *scheduler, state, std::move(item->session_id), item->generation);
      co_await std::move(revoke);
      continue;
    }
    // A lag is the one error the loop survives; after the reconciliation it waits for the next
    // notice as usual.
    if (!item.error().is_lagged()) co_return;
    startup_log_line(LogLevel::warn,
             fmt::format("[Goal] Sidecar lifecycle listener lagged by {} event(s); reconciling "
                         "authorities",
                         item.error().missed));
    co_await reconcile_authorities_until_durable(*scheduler, state, registry);
  }
}

boost::asio::awaitable<void> initialize_session_goal_manager(
    std::shared_ptr<SessionGoalService> service, GoalAppHandle handle) {
  auto manager = co_await service->manager();
  auto scheduler = co_await service->scheduler();
  // Checked after both awaits, because the exit may have come while the build was running.
  if (service->is_shut_down()) co_return;
  // Copied out before the handle is moved into the manager on the next line.
  auto registry = handle.sessions.registry;
  co_await manager->set_app_handle(std::move(handle));

  // Subscribed before any timer is armed, so that the removal of a sidecar that runs a
  // re-armed goal's turn reaches the listener.
  if (registry) {
    // The optional lets the receiver leave the locked block, so the spawn happens without the
    // registry's mutex. With no registry there is no listener, yet the timers below are still
    // armed.
    std::optional<runtime::BroadcastReceiver<sidecar::LifecycleNotice>> notices;
    {
      std::lock_guard lock(registry->mutex);
      notices.emplace(registry->manager.lifecycle_tx.subscribe());
    }
    service->adopt_listener(
        service->runtime().spawn(run_lifecycle_listener(scheduler, std::move(*notices), registry)));
  }

  auto snapshot = co_await manager->startup_snapshot();
  if (!snapshot) {
    startup_log_line(LogLevel::error,
             fmt::format("[Goal] Startup recovery failed: {}", snapshot.error().text()));
    co_return;
  }
  for (auto const& goal : *snapshot) {
    if (is_terminal(goal.status)) continue;
    // The two timers are independent: a paused goal with a deadline gets only the deadline, an
    // active goal without one only the continuation, and an active goal with one gets both.
    if (goal.end_conditions.deadline) co_await scheduler->ensure_deadline(goal.id);
    if (goal.status == GoalStatus::active) co_await scheduler->ensure_continuation(goal.id, 0);
  }
  startup_log_line(LogLevel::info, "[Goal] Session Goal manager initialized");
}

}  // namespace quillop::session_goal

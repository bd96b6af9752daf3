#pragma once
// The session goals' start-up, once per process, and the sidecar lifecycle listener.
//
// Start-up gives the manager the application handle (from then on "goal:changed" is sent,
// terminal notifications are shown and owner releases work), starts the listener, then
// re-arms the timers of the stored goals: every "active" goal gets a continuation at once,
// every unfinished goal with a deadline its deadline timer. The store's load has already
// withdrawn the turn authority an earlier process left behind, so no goal holds a turn then.
//
// The listener follows the sidecar manager's lifecycle broadcast: when a session's sidecar
// leaves the registry (stopped, died, replaced), the turn it ran can no longer settle itself,
// so its goal's authority is withdrawn (not counted as a failure) and an active goal gets its
// next turn at once. A listener that fell behind the broadcast reconciles every goal's turn
// with the sidecars still registered instead of replaying the dropped notices. A withdrawal
// that does not stick is retried every `GoalTimings::cleanup_retry`; later notices wait in the
// broadcast meanwhile. An unavailable store is not retried: it holds no authority to withdraw
// and stays unavailable for the run, so it is logged once and the listener takes the next
// notice.
//
// Locks: the registry's mutex only to subscribe and to take the live set, never together
// with a goal lock; the withdrawal takes the session's lifecycle lock and the goals lock
// itself (see `SessionGoalManager::abort_turn`).
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/broadcast.hpp"
#include "session_goal/manager.hpp"
#include "sidecar/manager.hpp"

namespace quillop::session_goal {

class GoalScheduler;
class SessionGoalService;

// Start-up, awaited by the application's control-plane task after the cron recovery. Logs
// ERROR "[Goal] Startup recovery failed: <error>" and arms nothing when the goals cannot be
// read, else INFO "[Goal] Session Goal manager initialized" after the last goal. After the
// service has shut down it starts no listener and arms nothing.
boost::asio::awaitable<void> initialize_session_goal_manager(
    std::shared_ptr<SessionGoalService> service, GoalAppHandle handle);

// What a listener remembers between notices.
struct ListenerState {
  // The unavailable store was logged.
  bool store_unavailable_noted = false;
};

// The listener's task: handles one notice completely, then waits for the next, until the
// broadcast closes (or the task is aborted).
boost::asio::awaitable<void> run_lifecycle_listener(
    std::shared_ptr<GoalScheduler> scheduler,
    runtime::BroadcastReceiver<sidecar::LifecycleNotice> notices,
    sidecar::SidecarRegistryHandle registry);

// Withdraws the turn the sidecar (`session_id`, `generation`) held, retrying until it sticks
// (see above); then an active goal of the session gets a continuation at once.
boost::asio::awaitable<void> revoke_stopped_sidecar_authority_until_durable(
    GoalScheduler& scheduler, ListenerState& state, std::string session_id,
    std::uint64_t generation);

// One reconciliation pass that sticks, retried with a fresh live set and snapshot otherwise.
boost::asio::awaitable<void> reconcile_authorities_until_durable(
    GoalScheduler& scheduler, ListenerState& state, sidecar::SidecarRegistryHandle registry);

}  // namespace quillop::session_goal

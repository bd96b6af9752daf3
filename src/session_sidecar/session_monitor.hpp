#pragma once
// Two long-lived tasks that keep session sidecars and the interface in step.
//
// The session monitor restarts session sidecars whose process died while something still
// owns them. It waits `first_wait`, then runs a pass after every `pass_interval` (counted from
// the end of the previous pass), so its first pass comes 35 s after it starts. A pass collects
// the dead, owned sidecars, takes each out of the registry into the held sidecars
// (`sidecar::SidecarManager::parked_sidecars`, owners kept), restarts the session on the runtime the dead
// one recorded and hands every held owner to the new sidecar, then emits
// "session-sidecar:restarted". A session gets at most `kMaxRestartAttempts` failed restarts per
// death; after that its held sidecar stays, owners and all, until they are released or every
// sidecar is stopped. An update shutdown empties the attempt counts.
//
// The terminal-event forwarder relays the registry's terminal channel (sidecars gone for good)
// as "session:sidecar-terminal"; when it fell behind and lost notices it sends the registered
// sessions instead ("session:sidecar-terminal-reconcile").
//
// Lock order: the session lifecycle lock, then the registry lock. The monitor holds a session's
// lifecycle lock from before it takes the sidecar out until the owners are moved, across the
// blocking restart; it holds the registry lock only for map work, never across the restart or a
// lifecycle wait.
// broadcast.hpp uses std::optional without including it.
#include <optional>

#include "runtime/broadcast.hpp"
#include "sidecar/host.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/services.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillop::session_sidecar {
class SessionState;
}

namespace quillop::session_sidecar::session_monitor {

// Failed restarts tried for one death.
inline constexpr uint32_t kMaxRestartAttempts = 5;

struct SessionMonitorTimings {
  std::chrono::milliseconds first_wait = std::chrono::seconds(20);
  std::chrono::milliseconds pass_interval = std::chrono::seconds(15);
  // Requires: `scale` > 0.
  SessionMonitorTimings scaled(double scale) const;
};

// What a restart is asked to start: the dead sidecar's session, agent folder and recorded
// runtime identity (both absent for the built-in runtime), and one of its owners.
struct RestartRequest {
  std::string session_id;
  std::filesystem::path agent_dir;
  sidecar::SidecarOwner owner;
  std::optional<std::string> runtime;
  std::optional<std::string> runtime_source;
};

struct Dependencies {
  // Host, registry, runtime, clock and update gate.
  std::shared_ptr<sidecar::SidecarServices> sidecars;
  // The session lifecycle locks and the monitor's timings.
  std::shared_ptr<SessionState> state;
  // True once the ordered shutdown has begun; both tasks end when they see it.
  std::function<bool()> shutdown_requested;
  // Ensures the session's sidecar under the request's owner with the request's runtime forced,
  // and answers its port or an error text. Runs on the blocking pool while the monitor holds
  // the session's lifecycle lock, so it must not take that lock; it takes the registry lock
  // itself. The shell wires the session ensure here.
  std::function<std::expected<uint16_t, std::string>(RestartRequest const&)> restart;
  // Starts the background-completion poller of a restarted session again: a poller that ended
  // while the sidecar was held would otherwise leave its owner, and the sidecar, behind. Called
  // after the owners were moved when they include BackgroundCompletion(session id), with the
  // new sidecar's port and generation, under the session's lifecycle lock and without the
  // registry lock; it must return promptly. Optional.
  std::function<void(std::string const& session_id, uint16_t port, uint64_t generation)>
      restart_background_poll;
};

// The monitor task. Requires: sidecars, state, shutdown_requested and restart set; the
// services' runtime runs the task. Never ends before the shutdown flag is seen at the start of
// a pass (a pass under way skips its remaining sessions once it sees it).
boost::asio::awaitable<void> monitor_session_sidecars(Dependencies dependencies);

// The forwarder task, over a receiver of the registry's terminal channel that the caller
// subscribed (under the registry lock) before starting it, so that no notice sent after the
// subscription is missed unless the forwarder falls behind. Uses the services' host and
// registry and shutdown_requested of `dependencies`. Ends when the channel closes or when the shutdown flag
// is seen after an item. Emit failures are ignored.
boost::asio::awaitable<void> forward_terminal_events_to_renderer(
    Dependencies dependencies, runtime::BroadcastReceiver<sidecar::LifecycleNotice> receiver);

}  // namespace quillop::session_sidecar::session_monitor

#pragma once

// The turn wake-lock monitor: a task of the runtime that keeps one idle-sleep inhibition
// ("active AI turn") while any healthy session sidecar reports a turn that is running or
// starting. Each tick comes `turn_monitor_interval` after the previous one ended: it copies the
// ports of the Healthy session sidecars under the registry lock, then asks them one after
// another for their session state through the HTTP client (each within
// `turn_question_timeout`; silence, an error or an unreadable answer counts as idle) and stops
// at the first active one. Active with nothing held takes the inhibition (a failure is logged
// and the next tick tries again); idle with one held lets it go. The waits are timers and
// awaited exchanges: the monitor holds no thread, except for the bus call of an acquire, which
// runs on the blocking pool.
//
// It ends at the first tick after `shutdown_requested` answers true, or when its task is
// aborted (the step's stop does that); either way a held inhibition goes with it.

#include "app/services.hpp"
#include "desktop/timings.hpp"
#include "wake_lock/platform.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quillop::sidecar {
class SidecarServices;
struct SidecarRegistry;
}  // namespace quillop::sidecar

namespace quillop::app::turn_wake_lock {

inline constexpr std::string_view kTurnReason = "active AI turn";

struct Dependencies {
  // The registry, the runtime, the clock and the HTTP client.
  std::shared_ptr<sidecar::SidecarServices> sidecars;
  desktop::Timings timings;
  std::function<bool()> shutdown_requested;
};

// The ports of the registered session sidecars that are Healthy, in the registry's order.
// Takes the registry lock briefly.
std::vector<std::uint16_t> healthy_session_ports(sidecar::SidecarRegistry& registry);

// One tick after its wait: asks the healthy sidecars and takes or lets go of `held`.
// Requires: `deps` and `held` outlive the awaited call.
boost::asio::awaitable<void> run_tick(Dependencies const& deps, std::optional<wake_lock::PlatformImpl>& held);

// The monitor's body (see the header comment).
boost::asio::awaitable<void> monitor_turn_wake_lock(Dependencies deps);

// The setup step "turn wake-lock monitor": spawns the monitor over `sidecars` with the
// timings of QUILLOP_DESKTOP_TIMING_SCALE and logs "[App] Turn wake-lock monitor spawned";
// its stop aborts the task and waits for it to end.
ServiceStep monitor_step(Services& root, std::shared_ptr<sidecar::SidecarServices> sidecars);

}  // namespace quillop::app::turn_wake_lock

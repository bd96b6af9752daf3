#pragma once

// Every period, grace time and deadline of the process area, in one place. A service gets a
// `Timings` value from its owner: production code passes the defaults below, the composition
// root may scale them once (integration tests), and unit tests hand in small bounds of their
// own together with a `runtime::ManualClock`.

#include <chrono>

#include "runtime/clock.hpp"

namespace quillop::process {

struct Timings {
  // Group termination: how long members may outlive their leader, the whole grace period
  // after SIGTERM, and the watcher's poll period.
  std::chrono::nanoseconds leader_exit_grace = std::chrono::milliseconds(500);
  std::chrono::nanoseconds termination_grace = std::chrono::seconds(5);
  std::chrono::nanoseconds termination_poll = std::chrono::milliseconds(50);
  // Stale-process kill pass: the deadline from the start of the pass, and its poll period.
  std::chrono::nanoseconds kill_pass_deadline = std::chrono::seconds(3);
  std::chrono::nanoseconds kill_pass_poll = std::chrono::milliseconds(25);
  // Login shell asked for its search path.
  std::chrono::nanoseconds login_shell_deadline = std::chrono::seconds(3);
  std::chrono::nanoseconds login_shell_poll = std::chrono::milliseconds(50);

  // Every bound multiplied by `factor`. A factor that is not above 0 leaves them unchanged.
  Timings scaled(double factor) const;

  friend bool operator==(Timings const&, Timings const&) = default;
};

// The production bounds: `Timings{}`.
Timings default_timings();

using runtime::clock_span;

}  // namespace quillop::process

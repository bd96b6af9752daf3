#pragma once

// Every period, grace time and deadline of the process area, in one place. Tests shrink them
// all at once with `set_timing_scale`, so a five-second grace runs in a fraction of that; the
// production value of the scale is 1. Reading a constant is lock-free and may happen on any
// thread; change the scale only while no process operation runs.

#include <chrono>

namespace quillop::process {

struct Timings {
  // Group termination: how long members may outlive their leader, the whole grace period
  // after SIGTERM, and the watcher's poll period.
  std::chrono::nanoseconds leader_exit_grace;
  std::chrono::nanoseconds termination_grace;
  std::chrono::nanoseconds termination_poll;
  // Stale-process kill pass: the deadline from the start of the pass, and its poll period.
  std::chrono::nanoseconds kill_pass_deadline;
  std::chrono::nanoseconds kill_pass_poll;
  // Login shell asked for its search path.
  std::chrono::nanoseconds login_shell_deadline;
  std::chrono::nanoseconds login_shell_poll;
};

// The constants, multiplied by the current scale.
Timings timings();

// Multiplies every constant by `scale` (> 0). For tests.
void set_timing_scale(double scale);

}  // namespace quillop::process

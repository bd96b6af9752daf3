#pragma once
// The time limits of inbox delivery and watch registration, in one place. Unlike the
// sidecar area's request time-outs these are scaled too: what a peer does when it never
// answers is part of the behaviour, and tests must reach these limits in milliseconds.
#include <chrono>

namespace quillop::inbox {

struct Timings {
  // One delivery: connecting, sending, the answer's head and its body together.
  std::chrono::nanoseconds delivery_timeout;
  // One watch registration attempt, the whole exchange.
  std::chrono::nanoseconds watch_attempt_timeout;
  // How long a target that was still starting gets to begin answering registrations.
  std::chrono::nanoseconds watch_startup_window;
  // The pause after a failed registration attempt inside that window.
  std::chrono::nanoseconds watch_retry_pause;
};

// The limits multiplied by the current scale.
Timings timings();
// For tests: replaces the scale (> 0; other values are ignored). Change it only while no
// delivery or registration runs.
void set_timing_scale(double scale);

}  // namespace quillop::inbox

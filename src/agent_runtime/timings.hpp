#pragma once

// The bounds of runtime detection, in one place. Tests shrink them with `set_timing_scale`;
// the production scale is 1. Reading them is lock-free on any thread; change the scale only
// while no detection runs.

#include <chrono>

namespace quillop::agent_runtime {

struct DetectionTimings {
  // How long a command-line runtime may take to print its version, and how often its exit is
  // looked for meanwhile.
  std::chrono::nanoseconds version_deadline;
  std::chrono::nanoseconds version_poll;
};

// The constants multiplied by the current scale.
DetectionTimings detection_timings();

// For tests: multiplies every constant by `scale` (> 0; other values are ignored).
void set_timing_scale(double scale);

}  // namespace quillop::agent_runtime

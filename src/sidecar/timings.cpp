/*
 * Builds a copy of the timing values with the waits multiplied by a scale factor.
 */
#include "sidecar/timings.hpp"

#include "runtime/clock.hpp"

#include <charconv>
#include <cstdint>

namespace quillop::sidecar {

Timings Timings::scaled(double scale) const {
  Timings t = *this;
  for (auto* wait : {&t.health_first_pause, &t.health_max_pause, &t.readiness_poll,
                     &t.immediate_exit_pause, &t.monitor_period, &t.monitor_max_pause,
                     &t.monitor_startup_grace, &t.barrier_timeout, &t.barrier_poll,
                     &t.barrier_log_threshold, &t.update_deadline, &t.update_first_pause,
                     &t.update_max_pause})
    *wait = runtime::scaled(*wait, scale);
  // Recomputed from the already scaled pauses; by default 15 × 50 ms + 595 × 500 ms gives 298.25
  // s.
  t.monitor_start_bound = t.health_first_pause * 15 + t.health_max_pause * 595;
  return t;
}

}  // namespace quillop::sidecar

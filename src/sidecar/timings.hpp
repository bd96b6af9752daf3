#pragma once
// Every period, pause and bound of the sidecar area, in one place. Tests shrink the waits
// with `set_timing_scale`; integration tests start the app with the environment variable
// `kTimingScaleVariable` (a positive decimal, read once per process), which scales the same
// values. Request time-outs (TCP connect, HTTP) and attempt counts are not scaled: they guard
// against a slow machine, not against a slow test.
#include <chrono>
#include <string_view>

namespace quillop::sidecar {

inline constexpr std::string_view kTimingScaleVariable = "QUILLOP_SIDECAR_TIMING_SCALE";

struct Timings {
  // TCP health wait: attempts, connect time-out, the back-off's first pause and its cap, and
  // how often the liveness probe runs.
  int health_attempts;
  std::chrono::nanoseconds health_connect_timeout;
  std::chrono::nanoseconds health_first_pause;
  std::chrono::nanoseconds health_max_pause;
  int health_probe_every;
  // HTTP checks: request time-out and readiness poll pause.
  std::chrono::nanoseconds http_request_timeout;
  std::chrono::nanoseconds readiness_poll;
  // Launch: the pause before an immediately exited child is reported.
  std::chrono::nanoseconds immediate_exit_pause;
  // Global monitor: the regular period, the back-off cap, the start-up grace, and the
  // longest a legitimate start may take (the whole TCP health wait).
  std::chrono::nanoseconds monitor_period;
  std::chrono::nanoseconds monitor_max_pause;
  std::chrono::nanoseconds monitor_startup_grace;
  std::chrono::nanoseconds monitor_start_bound;
  // Start-up barrier: how long a start waits, how often it looks, and when it logs.
  std::chrono::nanoseconds barrier_timeout;
  std::chrono::nanoseconds barrier_poll;
  std::chrono::nanoseconds barrier_log_threshold;
  // Update shutdown: the verification deadline and the round pauses.
  std::chrono::nanoseconds update_deadline;
  std::chrono::nanoseconds update_first_pause;
  std::chrono::nanoseconds update_max_pause;
};

// The constants multiplied by the current scale.
Timings timings();
// The current scale (1 unless set by the variable or by `set_timing_scale`).
double timing_scale();
// For tests: replaces the scale (> 0). Change it only while no sidecar operation runs.
void set_timing_scale(double scale);

}  // namespace quillop::sidecar

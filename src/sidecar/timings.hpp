#pragma once
// Every period, pause and bound of the sidecar area, in one place, as a value: the defaults are
// the production values, and `scaled` shrinks or stretches the waits for tests. Integration
// tests start the app with the environment variable `kTimingScaleVariable` (a positive decimal),
// which the application reads once and applies through `scaled`. Request time-outs (TCP connect,
// HTTP) and attempt counts are not scaled: they guard against a slow machine, not against a slow
// test.
#include "runtime/timing_scale.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace quillop::sidecar {

inline constexpr std::string_view kTimingScaleVariable = "QUILLOP_SIDECAR_TIMING_SCALE";

struct Timings {
  // TCP health wait: attempts, connect time-out, the back-off's first pause and its cap, and
  // how often the liveness probe runs.
  int health_attempts = 600;
  std::chrono::nanoseconds health_connect_timeout = std::chrono::milliseconds(100);
  std::chrono::nanoseconds health_first_pause = std::chrono::milliseconds(50);
  std::chrono::nanoseconds health_max_pause = std::chrono::milliseconds(500);
  int health_probe_every = 5;
  // HTTP checks: request time-out and readiness poll pause.
  std::chrono::nanoseconds http_request_timeout = std::chrono::seconds(2);
  std::chrono::nanoseconds readiness_poll = std::chrono::milliseconds(250);
  // Launch: the pause before an immediately exited child is reported.
  std::chrono::nanoseconds immediate_exit_pause = std::chrono::milliseconds(100);
  // Exit: how long the output relays may take to copy the stopped sidecars' last lines. Not
  // scaled: it bounds a wait that ends at once unless a process still holds a pipe.
  std::chrono::nanoseconds relay_drain = std::chrono::milliseconds(500);
  // Global monitor: the regular period, the back-off cap, the start-up grace, and the
  // longest a legitimate start may take (the whole TCP health wait: four short pauses, then
  // 595 of the capped pause).
  std::chrono::nanoseconds monitor_period = std::chrono::seconds(15);
  std::chrono::nanoseconds monitor_max_pause = std::chrono::seconds(300);
  std::chrono::nanoseconds monitor_startup_grace = std::chrono::seconds(45);
  std::chrono::nanoseconds monitor_start_bound = health_first_pause * 15 + health_max_pause * 595;
  // Start-up barrier: how long a start waits, how often it looks, and when it logs.
  std::chrono::nanoseconds barrier_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds barrier_poll = std::chrono::milliseconds(25);
  std::chrono::nanoseconds barrier_log_threshold = std::chrono::milliseconds(100);
  // Update shutdown: the verification deadline and the round pauses.
  std::chrono::nanoseconds update_deadline = std::chrono::seconds(20);
  std::chrono::nanoseconds update_first_pause = std::chrono::milliseconds(100);
  std::chrono::nanoseconds update_max_pause = std::chrono::milliseconds(1000);

  // Every wait multiplied by `scale`; the start bound follows the scaled health pauses.
  // Requires: `scale` > 0.
  Timings scaled(double scale) const;
};

using runtime::parse_timing_scale;

}  // namespace quillop::sidecar

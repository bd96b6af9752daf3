#pragma once
// Every period, pause and bound of the network area, in one place, as a value: the defaults
// are the production values, and `scaled` shrinks or stretches the waits for tests.
// Integration tests start the app with the environment variable `kTimingScaleVariable` (a
// positive decimal), which the application reads once through `timings_from_environment`.
// Request time-outs of the HTTP relay are not scaled: they guard against a slow machine, not
// against a slow test.
//
// Each part of the area keeps its fields in its own block below; add new ones to the block of
// the part that waits on them and to `scaled` when they are waits.
#include "runtime/timing_scale.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace quillop::net {

inline constexpr std::string_view kTimingScaleVariable = "QUILLOP_NET_TIMING_SCALE";

struct Timings {
  // Event-stream relay: the longest silence while waiting for the response head or the next
  // piece of the body, and the heartbeat the sidecar is expected to send (logged only).
  std::chrono::nanoseconds sse_read_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds sse_heartbeat = std::chrono::seconds(15);

  // HTTP relay: the total time of one relayed exchange (not scaled), the longer one for a
  // skill install from a URL, and how long an idle pooled connection is kept.
  std::chrono::nanoseconds relay_timeout = std::chrono::seconds(120);
  std::chrono::nanoseconds relay_install_timeout = std::chrono::seconds(360);
  std::chrono::nanoseconds relay_idle_connection = std::chrono::seconds(5);

  // Spill store: when a leftover group is first retried, and the cap of its doubling back-off.
  std::chrono::nanoseconds orphan_first_retry = std::chrono::seconds(1);
  std::chrono::nanoseconds orphan_max_retry = std::chrono::seconds(300);

  // Probes and diagnostics: one probe request (head included), the TCP test of a proxy
  // (resolution and connection), a model-list fetch, the name lookup of the diagnostics and
  // their sidecar health request. Not scaled: they bound an outside peer, not a test.
  std::chrono::nanoseconds probe_request_timeout = std::chrono::seconds(8);
  std::chrono::nanoseconds proxy_connect_timeout = std::chrono::milliseconds(1500);
  std::chrono::nanoseconds model_list_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds diag_dns_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds diag_sidecar_timeout = std::chrono::seconds(3);

  // Price cache: the pause after start-up, the period between refreshes, and the whole
  // download (not scaled).
  std::chrono::nanoseconds price_first_refresh = std::chrono::seconds(90);
  std::chrono::nanoseconds price_refresh_period = std::chrono::hours(24);
  std::chrono::nanoseconds price_request_timeout = std::chrono::seconds(30);

  // Every wait multiplied by `scale`. Requires: `scale` > 0.
  Timings scaled(double scale) const;
};

using runtime::parse_timing_scale;

// The production timings scaled by `kTimingScaleVariable` when it is set and readable.
Timings timings_from_environment();

}  // namespace quillop::net

#pragma once

// Every period, time-out and back-off of the device link, in one place. The integration runs
// scale them all by QUILLOP_DEVICE_LINK_TIMING_SCALE.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quillop::device_link {

inline constexpr std::string_view kTimingScaleVariable = "QUILLOP_DEVICE_LINK_TIMING_SCALE";

struct Timings {
  // TCP connection, TLS and the websocket upgrade together.
  std::chrono::milliseconds dial_timeout{15'000};
  // From the flush of the hello to its acknowledgement.
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds ping_period{20'000};
  // The first back-off wait; each later one doubles, up to `backoff_cap`.
  std::chrono::milliseconds backoff_unit{1'000};
  std::chrono::milliseconds backoff_cap{30'000};
  // How long the last frames of a connection being given up may take to write.
  std::chrono::milliseconds final_write{5'000};
  // The activity push: a cycle every period, counted from tick to tick; a changed snapshot
  // waits out the throttle after the last push unless a push is asked for at once.
  std::chrono::milliseconds push_period{3'000};
  std::chrono::milliseconds push_throttle{30'000};

  // Every member multiplied by `factor`.
  Timings scaled(double factor) const;
  // The wait after `failures` earlier back-off waits: unit * 2^min(failures, 5), at most the cap
  // (1, 2, 4, 8, 16, then 30 s unscaled).
  std::chrono::milliseconds backoff(std::uint32_t failures) const;
};

// The scale in QUILLOP_DEVICE_LINK_TIMING_SCALE; 1 when unset or not a valid scale.
double timing_scale_from_environment();

}  // namespace quillop::device_link

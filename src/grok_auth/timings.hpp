#pragma once

// Every wait and time-out of the xAI sign-in in one place. QUILLOP_GROK_TIMING_SCALE (read
// once at the root) scales them for the integration runs. What the sign-in service decides
// (its polling interval, the device code's lifetime) and the session lifetimes compared with
// Unix seconds never scale.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quillop::grok_auth {

inline constexpr std::string_view kTimingScaleVariable = "QUILLOP_GROK_TIMING_SCALE";

// A final login session stays readable this long after it finished (Unix seconds).
inline constexpr std::int64_t kFinishedSessionLifetimeSeconds = 900;
// The polling interval is kept within these bounds (seconds).
inline constexpr std::uint64_t kMinPollIntervalSeconds = 1;
inline constexpr std::uint64_t kMaxPollIntervalSeconds = 30;

struct GrokTimings {
  // One exchange with the sign-in host, connection and body included.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // The credential file's lock: the longest wait, the age that makes an ownerless lock
  // stale, the pause between attempts.
  std::chrono::milliseconds lock_wait = std::chrono::seconds(45);
  std::chrono::milliseconds lock_stale_after = std::chrono::seconds(90);
  std::chrono::milliseconds lock_poll = std::chrono::milliseconds(50);
  // The whole exchange with the global sidecar's account check.
  std::chrono::milliseconds verify_timeout = std::chrono::seconds(60);

  // Every timing multiplied by `factor` (each at least 1 ms).
  GrokTimings scaled(double factor) const;
};

// The scale of `kTimingScaleVariable`; 1 when it is absent or unreadable.
double timing_scale_from_environment();

}  // namespace quillop::grok_auth

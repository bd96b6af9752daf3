#pragma once

// Every wait of the account client in one place, scaled as a whole for the integration runs
// by QUILLOP_ACCOUNT_TIMING_SCALE (read once at the root). The token margins are not
// timings: they compare token lifetimes the service wrote, so they never scale.

#include <chrono>
#include <string_view>

namespace quillop::quillop_account {

inline constexpr std::string_view kTimingScaleVariable = "QUILLOP_ACCOUNT_TIMING_SCALE";

// A cached access token is handed out only while more than this remains before its expiry.
inline constexpr std::chrono::seconds kAccessTokenMargin{30};
// How long a token whose expiry cannot be read counts as valid from when it was cached.
inline constexpr std::chrono::seconds kUnreadableTokenLifetime{300};

struct AccountTimings {
  // One request to the account service, connection and body included.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(20);
  // The credential file's lock: the longest wait, the age that makes an ownerless lock
  // stale, and the pause between attempts.
  std::chrono::milliseconds lock_wait = std::chrono::seconds(45);
  std::chrono::milliseconds lock_stale_after = std::chrono::seconds(90);
  std::chrono::milliseconds lock_poll = std::chrono::milliseconds(50);

  // Every timing multiplied by `factor` (each at least 1 ms).
  AccountTimings scaled(double factor) const;
};

// The scale of `kTimingScaleVariable`; 1 when it is absent or unreadable.
double timing_scale_from_environment();

}  // namespace quillop::quillop_account

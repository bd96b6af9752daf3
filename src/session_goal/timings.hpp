#pragma once

// The waits of the session goals, as a value: production defaults, scaled as a whole by the
// application for the integration runs (`QUILLOP_GOAL_TIMING_SCALE`). Unit tests keep the
// defaults and move a manual clock instead.
//
// The continuation delays are counted in whole seconds ("retrying in 3s"); a delay of `d`
// seconds waits `d` times `second`, so scaling the unit scales every such delay at once.

#include <array>
#include <chrono>
#include <cstdint>

namespace quillop::session_goal {

struct GoalTimings {
  // The length of one whole second of a continuation delay.
  std::chrono::milliseconds second{1'000};
  // The pause between attempts of an end-condition clean-up that was not confirmed, of a
  // deadline's terminal commit, of an authority revoke or reconciliation that did not stick.
  std::chrono::milliseconds cleanup_retry{3'000};
  // The deadline timer wakes at least this often to read the wall clock again.
  std::chrono::milliseconds deadline_slice{30'000};
  // The whole "/goal/stop" exchange with a session sidecar.
  std::chrono::milliseconds stop_limit{30'000};
  // The whole "/goal/execute-sync" exchange: a turn may last an hour.
  std::chrono::milliseconds turn_limit{3'660'000};

  // The store's lock directory: part of the protocol shared with other processes, so never
  // scaled.
  std::chrono::milliseconds store_lock_timeout{5'000};
  std::chrono::milliseconds store_lock_stale_after{30'000};
  std::chrono::milliseconds store_lock_poll{50};

  // Every duration but the store's lock multiplied by `factor` (at least 1 ms each).
  // Requires: `factor` > 0.
  GoalTimings scaled(double factor) const;
};

// The continuation delay, in whole seconds, after a failure has been counted: indexed by the
// goal's `consecutiveFailures` (0 and 1: 3, 2: 10, 3: 30, 4: 60, 5: 120, 6 and more: 300).
std::uint64_t retry_delay_seconds(std::uint32_t consecutive_failures);

// The failures in a row that block a goal.
inline constexpr std::uint32_t kFailuresThatBlock = 10;

}  // namespace quillop::session_goal

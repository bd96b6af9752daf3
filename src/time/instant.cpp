/*
 * Turns system clock time into Unix counts and back, flooring on the way out and refusing overflow
 * on the way in.
 */
#include "time/instant.hpp"

#include <limits>

namespace quillop::time {

Instant now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::int64_t unix_millis(Instant instant) {
  return std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
}

std::int64_t unix_seconds(Instant instant) {
  return std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
}

std::optional<Instant> instant_from_unix_millis(std::int64_t millis) {
  // Checked first because widening to nanoseconds multiplies by 1'000'000; the limit,
  // 9'223'372'036'854, still fits 64 bits.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (millis > limit || millis < -limit) return std::nullopt;
  return Instant(std::chrono::milliseconds(millis));
}

}  // namespace quillop::time

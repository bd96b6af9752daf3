/*
 * Scales the session goal waits with a floor of 1 ms and looks up the pause that follows a
 * failure.
 */
#include "session_goal/timings.hpp"

#include <algorithm>

#include "runtime/clock.hpp"

namespace quillop::session_goal {

namespace {

std::chrono::milliseconds at_least_one(std::chrono::milliseconds value, double factor) {
  return std::max(runtime::scaled(value, factor), std::chrono::milliseconds(1));
}

}  // namespace

GoalTimings GoalTimings::scaled(double factor) const {
  // Starting from a copy carries the store lock waits over unscaled; a new duration stays unscaled
  // until it gets a line below.
  GoalTimings out = *this;
  out.second = at_least_one(second, factor);
  out.cleanup_retry = at_least_one(cleanup_retry, factor);
  out.deadline_slice = at_least_one(deadline_slice, factor);
  out.stop_limit = at_least_one(stop_limit, factor);
  out.turn_limit = at_least_one(turn_limit, factor);
  return out;
}

std::uint64_t retry_delay_seconds(std::uint32_t consecutive_failures) {
  static constexpr std::array<std::uint64_t, 7> table{3, 3, 10, 30, 60, 120, 300};
  // The index is clamped: 9 failures give min(9, 6) = 6, so 300.
  return table[std::min<std::size_t>(consecutive_failures, table.size() - 1)];
}

}  // namespace quillop::session_goal

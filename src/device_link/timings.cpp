/*
 * Derives the link's waits from one set of base values: a scaled copy, and a back-off that grows
 * with the failure count.
 */
#include "device_link/timings.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "runtime/clock.hpp"
#include "runtime/timing_scale.hpp"

namespace quillop::device_link {

Timings Timings::scaled(double factor) const {
  return {.dial_timeout = runtime::scaled(dial_timeout, factor),
          .handshake_timeout = runtime::scaled(handshake_timeout, factor),
          .ping_period = runtime::scaled(ping_period, factor),
          .backoff_unit = runtime::scaled(backoff_unit, factor),
          .backoff_cap = runtime::scaled(backoff_cap, factor),
          .final_write = runtime::scaled(final_write, factor),
          .push_period = runtime::scaled(push_period, factor),
          .push_throttle = runtime::scaled(push_throttle, factor)};
}

std::chrono::milliseconds Timings::backoff(std::uint32_t failures) const {
  // The exponent is capped before the shift, so a large count cannot overflow it. Unscaled, 3
  // failures give 8,000 ms; 5 or more give 32,000 ms, cut to 30,000.
  auto const doubled = backoff_unit * (std::int64_t{1} << std::min<std::uint32_t>(failures, 5));
  return std::min(doubled, backoff_cap);
}

double timing_scale_from_environment() {
  // Copied into a string because `getenv` needs a terminated text, which a string_view does not
  // promise.
  char const* text = std::getenv(std::string(kTimingScaleVariable).c_str());
  if (!text) return 1.0;
  return runtime::parse_timing_scale(text).value_or(1.0);
}

}  // namespace quillop::device_link

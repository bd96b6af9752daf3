/*
 * Stretches or shrinks the sign-in's waits by one factor, which comes from the environment or is 1
 * when the variable is unset or does not parse.
 */
#include "grok_auth/timings.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "runtime/timing_scale.hpp"

namespace quillop::grok_auth {

namespace {

// The product is cut to whole milliseconds and then raised to at least 1, so a small factor cannot
// make a wait vanish: 50 ms at 0.01 is 0.5, cut to 0, returned as 1.
std::chrono::milliseconds scale(std::chrono::milliseconds value, double factor) {
  return std::chrono::milliseconds(
      std::max<long long>(1, static_cast<long long>(static_cast<double>(value.count()) * factor)));
}

}  // namespace

GrokTimings GrokTimings::scaled(double factor) const {
  return GrokTimings{.request_timeout = scale(request_timeout, factor),
                     .lock_wait = scale(lock_wait, factor),
                     .lock_stale_after = scale(lock_stale_after, factor),
                     .lock_poll = scale(lock_poll, factor),
                     .verify_timeout = scale(verify_timeout, factor)};
}

double timing_scale_from_environment() {
  char const* text = std::getenv(std::string(kTimingScaleVariable).c_str());
  if (text == nullptr) return 1.0;
  return runtime::parse_timing_scale(text).value_or(1.0);
}

}  // namespace quillop::grok_auth

/*
 * Derives the network timings from the defaults, multiplying just the listed waits when the
 * environment gives a scale.
 */
#include "net/timings.hpp"

#include "runtime/clock.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace quillop::net {

Timings Timings::scaled(double scale) const {
  Timings t = *this;
  for (auto* wait :
       {&t.sse_read_timeout, &t.sse_heartbeat, &t.orphan_first_retry, &t.orphan_max_retry,
        &t.price_first_refresh, &t.price_refresh_period})
    *wait = runtime::scaled(*wait, scale);
  return t;
}

Timings timings_from_environment() {
  // `getenv` needs a terminated string, which a `string_view` does not promise, hence the copy.
  char const* text = std::getenv(std::string(kTimingScaleVariable).c_str());
  if (text == nullptr) return Timings{};
  if (auto scale = parse_timing_scale(text)) return Timings{}.scaled(*scale);
  return Timings{};
}

}  // namespace quillop::net

/*
 * Multiplies both sidecar timeouts by one factor, read from the environment on request.
 */
#include "wiki/timings.hpp"

#include <cstdlib>

#include "runtime/clock.hpp"
#include "runtime/timing_scale.hpp"

namespace quillop::wiki {

Timings Timings::scaled(double factor) const {
  Timings t = *this;
  // A timeout added to the struct stays unscaled until its address joins this list.
  for (auto* wait : {&t.start_timeout, &t.cancel_timeout}) *wait = runtime::scaled(*wait, factor);
  return t;
}

Timings Timings::scaled_from_environment() {
  char const* text = std::getenv("QUILLOP_WIKI_TIMING_SCALE");
  if (text == nullptr) return Timings{};
  if (auto scale = runtime::parse_timing_scale(text)) return Timings{}.scaled(*scale);
  // Text that does not parse silently leaves the 10 s and 5 s defaults.
  return Timings{};
}

}  // namespace quillop::wiki

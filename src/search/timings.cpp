/*
 * Scales the two search waits by one factor and chooses that factor from the environment, falling
 * back to the defaults when the variable is unset or does not parse.
 */
#include "search/timings.hpp"

#include "runtime/clock.hpp"
#include "runtime/timing_scale.hpp"

#include <cstdlib>
#include <string>

namespace quillop::search {

Timings Timings::scaled(double scale) const {
  Timings t = *this;
  for (auto* wait : {&t.watcher_debounce, &t.watcher_max_delay}) *wait = runtime::scaled(*wait, scale);
  return t;
}

Timings const& timings_from_environment() {
  static Timings const timings = [] {
    // `getenv` needs a terminated name, which a string view does not promise.
    char const* text = std::getenv(std::string(kTimingScaleVariable).c_str());
    if (text == nullptr) return Timings{};
    if (auto scale = runtime::parse_timing_scale(text)) return Timings{}.scaled(*scale);
    return Timings{};
  }();
  return timings;
}

}  // namespace quillop::search

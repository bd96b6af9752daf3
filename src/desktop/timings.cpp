/*
 * Produces the shell's waits, either the defaults or all of them scaled by a factor from the
 * environment.
 */
#include "desktop/timings.hpp"

#include <cstdlib>

#include "runtime/clock.hpp"
#include "runtime/timing_scale.hpp"

namespace quillop::desktop {

Timings Timings::scaled(double factor) const {
  Timings t = *this;
  // The list points into the copy; a new field must be added here to be scaled.
  for (auto* wait : {&t.turn_monitor_interval, &t.turn_question_timeout, &t.cache_first_check,
                     &t.cache_check_interval})
    *wait = runtime::scaled(*wait, factor);
  return t;
}

Timings Timings::scaled_from_environment() {
  char const* text = std::getenv("QUILLOP_DESKTOP_TIMING_SCALE");
  if (text == nullptr) return Timings{};
  // Text the parser refuses gives the defaults, like an unset variable.
  if (auto scale = runtime::parse_timing_scale(text)) return Timings{}.scaled(*scale);
  return Timings{};
}

}  // namespace quillop::desktop

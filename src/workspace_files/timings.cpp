/*
 * Turns an optional scale text from the environment into one shared set of waits, falling back to
 * the defaults when it is absent or unparsable.
 */
#include "workspace_files/timings.hpp"

#include "runtime/clock.hpp"
#include "runtime/timing_scale.hpp"

#include <cstdlib>
#include <string>

namespace quillop::workspace_files {

// A wait left out of this list would silently stay unscaled; `watch_tick` follows `watch_debounce`
// by itself.
Timings Timings::scaled(double scale) const {
  Timings t = *this;
  for (auto* wait : {&t.watch_debounce, &t.gitignore_lock_wait, &t.gitignore_lock_stale,
                     &t.gitignore_lock_poll, &t.git_branch_timeout, &t.attachment_fetch_timeout})
    *wait = runtime::scaled(*wait, scale);
  return t;
}

Timings const& timings_from_environment() {
  // Initialised by the first call, even with several threads racing; later changes to the variable
  // have no effect.
  static Timings const timings = [] {
    // `getenv` needs a terminated string, which a `string_view` does not promise.
    char const* text = std::getenv(std::string(kTimingScaleVariable).c_str());
    if (text == nullptr) return Timings{};
    if (auto scale = runtime::parse_timing_scale(text)) return Timings{}.scaled(*scale);
    return Timings{};
  }();
  return timings;
}

}  // namespace quillop::workspace_files

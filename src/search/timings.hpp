#pragma once

// Every wait of the search service, as a value: the defaults are the production values, and
// `scaled` shrinks them for tests. Integration tests start the app with `kTimingScaleVariable`
// (a positive decimal), read once by `timings_from_environment`.

#include <chrono>
#include <string_view>

namespace quillop::search {

inline constexpr std::string_view kTimingScaleVariable = "QUILLOP_SEARCH_TIMING_SCALE";

struct Timings {
  // Session watcher: how long the session files must stay quiet before a batch is handled,
  // and the longest a change may wait while they never go quiet (a session appended more
  // often than the quiet time is still reindexed this often).
  std::chrono::nanoseconds watcher_debounce = std::chrono::seconds(5);
  std::chrono::nanoseconds watcher_max_delay = std::chrono::seconds(5);

  // Every wait multiplied by `scale`. Requires: `scale` > 0.
  Timings scaled(double scale) const;
};

// The production timings scaled by `kTimingScaleVariable` when it is set and readable; the
// variable is read once per process.
Timings const& timings_from_environment();

// Milliseconds since `started`, fractional: the durations that answers and traces report.
inline double elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace quillop::search

#pragma once

// The desktop shell's background timings in one place. Tests shrink them through
// QUILLOP_DESKTOP_TIMING_SCALE (a factor, read once at the root by `scaled_from_environment`).

#include <chrono>

namespace quillop::desktop {

struct Timings {
  // The turn wake-lock monitor waits this long before each tick, counted from the end of the
  // previous one.
  std::chrono::milliseconds turn_monitor_interval{10'000};
  // One healthy session sidecar's answer to the monitor; silence past it counts as idle.
  std::chrono::milliseconds turn_question_timeout{3'000};
  // The web cache's first size check after arming.
  std::chrono::milliseconds cache_first_check{45'000};
  // Between cache checks, counted from the end of the previous one.
  std::chrono::milliseconds cache_check_interval{3'600'000};

  Timings scaled(double factor) const;
  static Timings scaled_from_environment();
};

}  // namespace quillop::desktop

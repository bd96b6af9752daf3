#pragma once

// Every wait of the managed runtime, in one place so tests and the integration runs can
// scale them (`QUILLOP_MANAGED_CODEX_TIMING_SCALE`, read once by the application).

#include <chrono>
#include <string_view>

namespace quillop::managed_codex {

inline constexpr std::string_view kTimingScaleVariable = "QUILLOP_MANAGED_CODEX_TIMING_SCALE";

struct Timings {
  std::chrono::milliseconds status_timeout{15'000};
  std::chrono::milliseconds logout_timeout{30'000};
  std::chrono::milliseconds login_timeout{300'000};
  // How often a captured run looks at the clock for its deadline.
  std::chrono::milliseconds capture_poll{100};
  // How often the background sign-in's watcher looks at the clock for its time limit.
  std::chrono::milliseconds login_watch_poll{250};
  // How long a background start waits for the sign-in URL or an end.
  std::chrono::milliseconds login_start_wait{5'000};
  // How long a stored "downloading" state is shown after its last progress write.
  std::chrono::milliseconds download_state_fresh_for{1'800'000};

  // Every timing multiplied by `factor` (a positive finite number; others give the defaults).
  Timings scaled(double factor) const;
};

}  // namespace quillop::managed_codex

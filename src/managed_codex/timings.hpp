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
  // The runtime install lock: how long a second download waits, when a lock without a
  // known holder counts as stale, and the pause between tries.
  std::chrono::milliseconds install_lock_timeout{30'000};
  std::chrono::milliseconds install_lock_stale{5'000};
  std::chrono::milliseconds install_lock_poll{100};
  // Every download request's connection, and the bound of one attempt on each path (its
  // texts keep saying 90 and 900 seconds under a scale).
  std::chrono::milliseconds download_connect_timeout{30'000};
  std::chrono::milliseconds configured_attempt{90'000};
  std::chrono::milliseconds direct_attempt{900'000};
  // How often a download in progress rewrites its stored state while the percent stays.
  std::chrono::milliseconds progress_interval{1'000};

  // Every timing multiplied by `factor` (a positive finite number; others give the defaults).
  Timings scaled(double factor) const;
};

}  // namespace quillop::managed_codex

#pragma once

// How long the wiki waits on the global sidecar. Tests shrink them through
// QUILLOP_WIKI_TIMING_SCALE (a factor, read by `scaled_from_environment`).

#include <chrono>

namespace quillop::wiki {

struct Timings {
  // The whole "/api/wiki/start" exchange.
  std::chrono::milliseconds start_timeout{10'000};
  // The whole "/api/wiki/cancel" exchange.
  std::chrono::milliseconds cancel_timeout{5'000};

  Timings scaled(double factor) const;
  static Timings scaled_from_environment();
};

}  // namespace quillop::wiki

#pragma once
// The time limits of inbox delivery and watch registration, in one place. A caller holds
// them as a value: the defaults are the production limits, and `scaled` shrinks them all at
// once, because what a peer does when it never answers is part of the behaviour and tests
// must reach these limits in milliseconds.
#include <chrono>

namespace quillop::inbox {

struct Timings {
  // One delivery: connecting, sending, the answer's head and its body together.
  std::chrono::nanoseconds delivery_timeout = std::chrono::seconds(30);
  // One watch registration attempt, the whole exchange.
  std::chrono::nanoseconds watch_attempt_timeout = std::chrono::seconds(10);
  // How long a target that was still starting gets to begin answering registrations.
  std::chrono::nanoseconds watch_startup_window = std::chrono::seconds(45);
  // The pause after a failed registration attempt inside that window.
  std::chrono::nanoseconds watch_retry_pause = std::chrono::milliseconds(250);

  // Every limit multiplied by `scale`; a scale that is not > 0 answers them unchanged.
  Timings scaled(double scale) const;
};

}  // namespace quillop::inbox

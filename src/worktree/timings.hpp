#pragma once

// Every bound of the worktree area in one place. Production passes the defaults; the
// composition root scales them for integration runs and unit tests hand in their own.

#include <chrono>

#include "process/timings.hpp"

namespace quillop::worktree {

struct Timings {
  // One git run: a hook or checkout filter that never returns must not hold the registry
  // lock (and so start-up and every worktree command) for ever.
  std::chrono::nanoseconds git_deadline = std::chrono::seconds(600);
  // The longest single wait for git's exit or output while it runs.
  std::chrono::nanoseconds git_poll = std::chrono::milliseconds(50);
  // The termination of what is left of git's process group.
  process::Timings process{};

  // Every bound multiplied by `factor`. A factor that is not above 0 leaves them unchanged.
  Timings scaled(double factor) const;
};

}  // namespace quillop::worktree

#pragma once

// Every bound of the memory maintenance code, in one place, as a value: the defaults are the
// production values, and `scaled` shrinks or stretches them for tests.

#include <chrono>

#include "fs/file_lock.hpp"

namespace quillop::memory_auto_update {

struct Timings {
  // How long one memory update request to a session's sidecar may take: the sidecar's own
  // turn limit (an hour) plus a minute for it to answer "timeout".
  std::chrono::milliseconds request_deadline = std::chrono::seconds(3'660);
  // The lock directory "sessions.lock" while the session list is marked: the sidecars hold
  // it only for a rewrite, so five seconds of waiting means something is wrong.
  fs::file_lock::FileLockOptions sessions_lock{.timeout = std::chrono::seconds(5),
                                               .stale_after = std::chrono::seconds(30),
                                               .poll = std::chrono::milliseconds(50)};

  // Every bound multiplied by `scale`. Requires: `scale` > 0.
  Timings scaled(double scale) const;
};

}  // namespace quillop::memory_auto_update

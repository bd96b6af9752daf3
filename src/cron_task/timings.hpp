#pragma once

// The waits of the cron files, as a value: production defaults, scaled as a whole for tests
// of the timing-sensitive paths.

#include <chrono>

#include "fs/file_lock.hpp"

namespace quillop::cron_task {

struct Timings {
  // The lock directory of a run-record file.
  std::chrono::milliseconds lock_timeout{5000};
  std::chrono::milliseconds lock_stale_after{30000};
  std::chrono::milliseconds lock_poll{50};

  fs::file_lock::FileLockOptions lock_options() const { return {lock_timeout, lock_stale_after, lock_poll}; }
  // Every duration multiplied by `factor` (at least 1 ms each).
  Timings scaled(double factor) const;
};

}  // namespace quillop::cron_task

#pragma once

// Every wait of the task-trigger area, as a value: the defaults are the production bounds,
// `scaled` shrinks or stretches them for tests and the integration runs. The detector runner
// polls its child and waits for permits on these; the stop of a checking task waits on
// `stop_wait` for the check to report its detector gone.

#include <chrono>

#include "process/timings.hpp"

namespace quillop::task_trigger {

struct Timings {
  // How often a running detector is looked at: its exit, a cancel, its output cap, its
  // time-out. A wait on its pidfd, so an exit ends the wait at once.
  std::chrono::milliseconds child_poll{20};
  // After SIGTERM to a detector's group, how long it may take to exit before SIGKILL.
  std::chrono::milliseconds termination_grace{1'000};
  // The pause between two tries for one of the detector permits.
  std::chrono::milliseconds permit_retry{25};
  // How long a stop waits at a time for a checking task's detector to end.
  std::chrono::milliseconds stop_wait{8'000};
  // The group terminations the runner starts (the watcher's poll, its escalation to SIGKILL).
  process::Timings group_termination{};

  // Every duration multiplied by `factor`, at least 1 ms each (the group terminations' by the
  // process area's own rule). A factor that is not above 0 leaves them unchanged.
  Timings scaled(double factor) const;

  friend bool operator==(Timings const&, Timings const&) = default;
};

}  // namespace quillop::task_trigger

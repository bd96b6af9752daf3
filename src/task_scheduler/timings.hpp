#pragma once

// The waits of the task scheduler, as a value: production defaults, scaled as a whole for the
// integration runs. Unit tests keep the defaults and move a manual clock instead.

#include <chrono>
#include <cstdint>

#include "task_trigger/timings.hpp"

namespace quillop::task_scheduler {

struct Timings {
  // A loop sleeps towards its due time in slices of whole seconds between these two.
  std::chrono::milliseconds longest_wait_slice{30'000};
  std::chrono::milliseconds shortest_wait_slice{1'000};
  // The pause after a due time found the task's execution slot taken (the control lock stays
  // held), and the pause before a failed status change is tried again.
  std::chrono::milliseconds overlap_pause{5'000};
  std::chrono::milliseconds transition_retry_pause{5'000};
  // How often a reserved session that has no stored data yet is looked for: the first
  // `birth_quick_checks` checks this often, then the slower pace.
  std::chrono::milliseconds birth_quick_poll{20};
  std::uint32_t birth_quick_checks = 50;
  std::chrono::milliseconds birth_slow_poll{250};
  // How often a pending activation bound to a live execution looks whether it has ended.
  std::chrono::milliseconds settlement_poll{100};
  // The detector runs of the checks and a stop's wait for one to end (`stop_wait`).
  task_trigger::Timings detector{};
  // The whole "/task/stop" exchange with a session sidecar.
  std::chrono::milliseconds task_stop_limit{65'000};

  // Every duration multiplied by `factor` (at least 1 ms each), the detector's by their own
  // rule; the count stays.
  Timings scaled(double factor) const;
};

}  // namespace quillop::task_scheduler

#include "cron_task/timings.hpp"

#include <algorithm>

#include "runtime/clock.hpp"

namespace quillop::cron_task {

Timings Timings::scaled(double factor) const {
  if (!(factor > 0)) return *this;
  // A zero poll would spin and a zero time-out would never try twice.
  auto const at_least_a_millisecond = [factor](std::chrono::milliseconds wait) {
    return std::max(std::chrono::milliseconds(1), runtime::scaled(wait, factor));
  };
  return Timings{
      .lock_timeout = at_least_a_millisecond(lock_timeout),
      .lock_stale_after = at_least_a_millisecond(lock_stale_after),
      .lock_poll = at_least_a_millisecond(lock_poll),
  };
}

}  // namespace quillop::cron_task

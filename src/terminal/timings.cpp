#include "terminal/timings.hpp"

#include "runtime/clock.hpp"

#include <algorithm>

namespace quillop::terminal {

Timings Timings::scaled(double factor) const {
  if (!(factor > 0)) return *this;
  auto scale = [factor](std::chrono::milliseconds bound) {
    return std::max(std::chrono::milliseconds(1), runtime::scaled(bound, factor));
  };
  Timings out = *this;
  out.kill_check_period = scale(kill_check_period);
  out.shutdown_wait_limit = scale(shutdown_wait_limit);
  out.exit_poll = scale(exit_poll);
  return out;
}

}  // namespace quillop::terminal

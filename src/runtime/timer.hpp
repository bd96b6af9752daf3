#pragma once

// Sleeping and periodic ticks.

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace quillop::runtime {

class Clock;

// Sleeps on the machine's steady clock (an Asio timer on the caller's executor). Code whose
// timing tests must control sleeps on a Clock instead. Throws system_error(operation_aborted)
// when cancelled.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Ticks at a fixed period on a Clock. The first `tick()` completes at once; tick k is due at
// start + k * period, so the schedule does not drift with the work done between ticks.
// Missed ticks are skipped: a caller that falls more than a period behind gets one tick at
// once, and the next is the first scheduled instant after that, never a burst of catch-up
// ticks.
//
// Thread-safety: one owner at a time. A cancelled `tick()` throws system_error
// (operation_aborted) and consumes no tick. Requires: the clock outlives the interval.
class Interval {
 public:
  // Requires: `period` > 0.
  Interval(Clock& clock, std::chrono::milliseconds period);

  // Returns the scheduled instant (the clock's steady time) of the tick it waited for.
  boost::asio::awaitable<std::chrono::milliseconds> tick();
  // Restarts the schedule: the next tick is one period from now.
  void reset();

  std::chrono::milliseconds period() const { return period_; }

 private:
  Clock& clock_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds next_;
};

}  // namespace quillop::runtime

/*
 * Suspends coroutines for a duration, or on a schedule whose instants stay whole periods apart
 * until it is reset.
 */
#include "runtime/timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "runtime/clock.hpp"

namespace quillop::runtime {

namespace asio = boost::asio;
using std::chrono::milliseconds;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The period is at least 1 ms, so `tick` never divides by zero; the first tick is due at once.
Interval::Interval(Clock& clock, milliseconds period)
    : clock_(clock), period_(std::max(period, milliseconds(1))), next_(clock.now()) {}

asio::awaitable<milliseconds> Interval::tick() {
  co_await clock_.sleep_until(next_);
  auto scheduled = next_;
  auto now = clock_.now();
  next_ += period_;
  // With period 100, a tick due at 100 and now 350, `next_` becomes 200, `behind` is 2 and the
  // next tick falls at 400.
  if (next_ <= now) {
    // Behind by more than a period: skip to the first scheduled instant after now.
    auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }
  co_return scheduled;
}

void Interval::reset() { next_ = clock_.now() + period_; }

}  // namespace quillop::runtime

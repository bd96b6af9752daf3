/*
 * Implements two time sources behind one interface: one over the system's clocks, and one whose
 * time moves only when told to. Deadlines are absolute milliseconds on the scale of `now()`, and
 * the relative waits add `now()` and pass the sum on. Coroutines wait through the sleep methods
 * and threads through the blocking ones. In the manual clock one mutex guards the time and both
 * groups of waiters, and `advance` releases those that are due.
 */
#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "runtime/notify.hpp"
#include "runtime/select.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

namespace quillop::runtime {

namespace asio = boost::asio;
using std::chrono::milliseconds;

asio::awaitable<void> Clock::sleep_for(milliseconds duration) {
  co_await sleep_until(now() + duration);
}

// Races the sleep against the notification; index 1 is the second operand, so true means the
// notification finished first.
asio::awaitable<bool> Clock::sleep_until_or_notified(milliseconds deadline, Notify& wake) {
  auto first = co_await detail::first_of(sleep_until(deadline), wake.notified());
  co_return first == 1;
}

void Clock::block_for(milliseconds duration) {
  block_until(now() + duration);
}

SystemClock& system_clock() {
  // Never destroyed: threads that outlive main (a group termination's watcher) may still read
  // it while statics are torn down at exit.
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

milliseconds SystemClock::now() const {
  // Rounds down to whole milliseconds, so a wait computed from it can run up to a millisecond
  // long, but is not cut short.
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

milliseconds SystemClock::system_now() const {
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
}

// This general form sees a stop only after the full wait; clocks that can wake early override it.
bool Clock::block_until_or_stopped(milliseconds deadline, std::stop_token stop) {
  block_until(deadline);
  return !stop.stop_requested();
}

asio::awaitable<void> SystemClock::sleep_until(milliseconds deadline) {
  auto remaining = deadline - now();
  if (remaining <= milliseconds::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, remaining);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> SystemClock::sleep_until_or_notified(milliseconds deadline, Notify& wake) {
  // A deadline already past becomes a zero wait instead of a negative one.
  co_return co_await wake.notified_within(std::max(deadline - now(), milliseconds::zero()));
}

void SystemClock::block_until(milliseconds deadline) {
  auto remaining = deadline - now();
  if (remaining > milliseconds::zero()) std::this_thread::sleep_for(remaining);
}

bool SystemClock::block_until_or_stopped(milliseconds deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // `now()` counts from the steady clock's epoch, so the deadline converts straight back to a time
  // point.
  auto const until = std::chrono::steady_clock::time_point(deadline);
  // Nothing but the stop request notifies, so the wait ends at the deadline or at the stop.
  woken.wait_until(lock, stop, until, [] { return false; });
  // A stop requested by now gives false even if the deadline has also passed.
  return !stop.stop_requested();
}

ManualClock::ManualClock(milliseconds start, milliseconds system_start)
    : now_(start), system_now_(system_start), sleepers_(mutex_, this) {}

milliseconds ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

milliseconds ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_now_;
}

asio::awaitable<void> ManualClock::sleep_until(milliseconds deadline) {
  co_await detail::suspend([this, deadline](detail::WaitNode& sleeper) {
    // Checking the time and queueing under one lock keeps `advance` from slipping in between and
    // missing this sleeper.
    std::lock_guard lock(mutex_);
    if (now_ >= deadline) return true;
    sleepers_.push(sleeper);
    return false;
  }, deadline.count());
}

void ManualClock::block_until(milliseconds deadline) {
  std::unique_lock lock(mutex_);
  if (now_ >= deadline) return;
  auto const entry = blocked_.insert(deadline);
  moved_.wait(lock, [&] { return now_ >= deadline; });
  // Erasing by iterator removes only this thread's entry; other threads may wait for the same
  // deadline.
  blocked_.erase(entry);
}

bool ManualClock::block_until_or_stopped(milliseconds deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (now_ >= deadline) return true;
  auto const entry = blocked_.insert(deadline);
  // The result is whether the deadline was reached, so true wins here even when a stop was
  // requested too.
  bool const came = moved_.wait(lock, stop, [&] { return now_ >= deadline; });
  blocked_.erase(entry);
  return came;
}

void ManualClock::advance(milliseconds duration) {
  // Declared before the lock, so it is destroyed after the mutex is released.
  detail::Wakeups wakeups;
  std::lock_guard lock(mutex_);
  // Notifying before the time moves is fine: the woken threads need the mutex to recheck it, and
  // get it only after the update.
  moved_.notify_all();
  now_ += std::max(duration, milliseconds::zero());
  system_now_ += std::max(duration, milliseconds::zero());
  // Collected first so they can be sorted before any is granted: moving from 0 to 50 with
  // deadlines 40, 20 and 60 grants 20, then 40, and leaves 60.
  std::vector<detail::WaitNode*> due;
  sleepers_.for_each([&](detail::WaitNode& node) {
    if (node.amount <= now_.count()) due.push_back(&node);
  });
  // Earlier deadlines resume first; equal deadlines in the order they went to sleep.
  std::stable_sort(due.begin(), due.end(), [](auto* a, auto* b) { return a->amount < b->amount; });
  for (auto* node : due) sleepers_.grant(*node, wakeups);
}

void ManualClock::set_system_now(milliseconds system_now) {
  std::lock_guard lock(mutex_);
  system_now_ = system_now;
}

// Threads whose deadline has come but that have not yet removed their entry are left out: at time
// 10, blocked deadlines 10, 20 and 20 count as two.
std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size() +
         static_cast<std::size_t>(std::distance(blocked_.upper_bound(now_), blocked_.end()));
}

}  // namespace quillop::runtime

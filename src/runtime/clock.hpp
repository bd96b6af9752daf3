#pragma once

// Time as the rest of the system sees it. Every subsystem that waits, times out or stamps
// takes a Clock, so tests can move time with a ManualClock instead of sleeping.
//
// Steady time (`now`) is monotonic milliseconds since an arbitrary epoch: use it for
// deadlines, periods and back-offs. System time (`system_now`) is wall-clock milliseconds
// since the Unix epoch: use it for timestamps people read; it may jump.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

#include "runtime/wait_list.hpp"

namespace quillop::runtime {

class Notify;

// A bound on the millisecond scale of `Clock`, rounded up so that a short positive bound never
// turns into no wait at all.
inline std::chrono::milliseconds clock_span(std::chrono::nanoseconds bound) {
  return std::chrono::ceil<std::chrono::milliseconds>(bound);
}

// `duration` multiplied by `factor`, in its own unit (truncated): how an area's timings are
// scaled for tests and for the integration runs.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> duration,
                                          double factor) {
  return std::chrono::duration<Rep, Period>(
      static_cast<Rep>(static_cast<double>(duration.count()) * factor));
}

class Clock {
 public:
  virtual ~Clock() = default;

  virtual std::chrono::milliseconds now() const = 0;
  virtual std::chrono::milliseconds system_now() const = 0;
  // Suspends until `now() >= deadline`; completes at once for a deadline already passed.
  // Throws system_error(operation_aborted) when cancelled.
  virtual boost::asio::awaitable<void> sleep_until(std::chrono::milliseconds deadline) = 0;
  boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);
  // Sleeps until `deadline` unless `wake` is notified first: true when it was (a stored
  // permit counts and is consumed). By default the two waits race; a clock may do better.
  virtual boost::asio::awaitable<bool> sleep_until_or_notified(std::chrono::milliseconds deadline,
                                                               Notify& wake);
  // Blocks the calling thread until `now() >= deadline`. Only for code that already runs on
  // a blocking-pool thread or a thread of its own; never on a runtime worker.
  virtual void block_until(std::chrono::milliseconds deadline) = 0;
  void block_for(std::chrono::milliseconds duration);
  // `block_until` that a stop request ends early: true when the deadline came, false when
  // `stop` was requested first. The default cannot be ended early; the clocks here can.
  virtual bool block_until_or_stopped(std::chrono::milliseconds deadline, std::stop_token stop);
};

// The machine's clocks; sleeps are Asio steady timers on the caller's executor.
// Thread-safety: stateless; share one instance freely.
class SystemClock final : public Clock {
 public:
  std::chrono::milliseconds now() const override;
  std::chrono::milliseconds system_now() const override;
  boost::asio::awaitable<void> sleep_until(std::chrono::milliseconds deadline) override;
  // One wait on the notification with a timer that ends it, instead of two raced waits: an
  // armed task's sleep costs about what a bare sleep does.
  boost::asio::awaitable<bool> sleep_until_or_notified(std::chrono::milliseconds deadline,
                                                       Notify& wake) override;
  void block_until(std::chrono::milliseconds deadline) override;
  bool block_until_or_stopped(std::chrono::milliseconds deadline, std::stop_token stop) override;
};

// The process's one system clock, for code that has no clock of its own to take.
SystemClock& system_clock();

// A clock that moves only when told. `advance` wakes, in deadline order, every sleeper
// whose deadline it reaches; system time moves along with steady time.
// Thread-safety: every member may be called from any thread at once. Requires: the clock
// outlives every pending sleep.
class ManualClock final : public Clock, private detail::WaitOwner {
 public:
  // Default system time: 2023-11-14T22:13:20Z, a fixed instant so that tests are repeatable.
  explicit ManualClock(
      std::chrono::milliseconds start = std::chrono::milliseconds(0),
      std::chrono::milliseconds system_start = std::chrono::milliseconds(1'700'000'000'000));
  ManualClock(ManualClock const&) = delete;
  ManualClock& operator=(ManualClock const&) = delete;

  std::chrono::milliseconds now() const override;
  std::chrono::milliseconds system_now() const override;
  boost::asio::awaitable<void> sleep_until(std::chrono::milliseconds deadline) override;
  // Released by `advance` like a sleeping coroutine.
  void block_until(std::chrono::milliseconds deadline) override;
  bool block_until_or_stopped(std::chrono::milliseconds deadline, std::stop_token stop) override;

  // Requires: `duration` is not negative.
  void advance(std::chrono::milliseconds duration);
  // Sets wall-clock time alone (a user changed the clock); steady time does not move.
  void set_system_now(std::chrono::milliseconds system_now);
  // Coroutines and threads currently sleeping on this clock; tests wait for it before
  // advancing.
  std::size_t sleeper_count() const;

 private:
  void give_back(detail::WaitNode&, detail::Wakeups&) override {}
  void after_cancel(detail::Wakeups&) override {}

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::chrono::milliseconds now_;
  std::chrono::milliseconds system_now_;
  detail::WaitList sleepers_;
  std::condition_variable_any moved_;
  // The deadlines of blocked threads; a thread counts as a sleeper only while its deadline
  // is ahead, so a test sees at once that `advance` released it.
  std::multiset<std::chrono::milliseconds> blocked_;
};

}  // namespace quillop::runtime

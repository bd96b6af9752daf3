/*
 * Checks when clocks let go of sleeping coroutines and blocked threads, and how an interval
 * schedules its ticks on top of a clock. With a manual clock, time moves only through advance, so
 * a test starts a sleeper, polls until sleeper_count shows it registered, and only then advances.
 * Skipping that poll would make the later counts depend on thread timing. The system clock is
 * checked with short real waits.
 */
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/runtime_test_support.hpp"
#include "runtime/timer.hpp"

namespace quillop::runtime {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::eventually;
using testing::RuntimeTest;

class ClockTest : public RuntimeTest {};

TEST_F(ClockTest, manual_clock_wakes_exactly_the_sleepers_whose_deadline_passed) {
  ManualClock clock(milliseconds(1000), milliseconds(5000));
  auto order = std::make_shared<std::vector<int>>();
  auto order_mutex = std::make_shared<std::mutex>();
  std::vector<JoinHandle<void>> sleepers;
  for (int deadline : {30, 10, 20}) {
    // The shared pointers go in as parameters because a coroutine keeps its parameters in its own
    // frame, whereas captures would die with the temporary lambda at the end of this statement.
    sleepers.push_back(runtime_.spawn([](ManualClock& clock, int deadline, auto order, auto order_mutex) -> asio::awaitable<void> {
      co_await clock.sleep_until(milliseconds(1000 + deadline));
      std::lock_guard lock(*order_mutex);
      order->push_back(deadline);
    }(clock, deadline, order, order_mutex)));
  }
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 3; }));
  // The clock goes from 1000 to 1015, which passes only the deadline at 1010. That sleeper is
  // sleepers[1], since the deadlines were spawned as 30, 10, 20.
  clock.advance(milliseconds(15));
  auto first = runtime_.block_on(sleepers[1].join());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(clock.sleeper_count(), 2u);
  clock.advance(milliseconds(10));
  ASSERT_TRUE(runtime_.block_on(sleepers[2].join()).has_value());
  EXPECT_EQ(clock.sleeper_count(), 1u);
  EXPECT_FALSE(sleepers[0].is_finished());
  // This lands on 1030 exactly, so a deadline that is equal to the current time counts as reached.
  clock.advance(milliseconds(5));
  ASSERT_TRUE(runtime_.block_on(sleepers[0].join()).has_value());
  EXPECT_EQ(*order, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(clock.now(), milliseconds(1030));
  EXPECT_EQ(clock.system_now(), milliseconds(5030));
}

TEST_F(ClockTest, a_passed_deadline_does_not_suspend_and_a_cancelled_sleep_leaves) {
  ManualClock clock;
  runtime_.block_on(clock.sleep_until(milliseconds(0)));
  auto sleeper = runtime_.spawn(clock.sleep_for(milliseconds(10)));
  // The abort must hit a sleep that is under way, so the test first waits for it to register.
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
  sleeper.abort();
  auto slept = runtime_.block_on(sleeper.join());
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().is_aborted());
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST_F(ClockTest, a_blocked_thread_is_released_only_when_the_clock_reaches_its_deadline) {
  ManualClock clock(milliseconds(100));
  clock.block_until(milliseconds(50));  // already passed: returns at once
  std::atomic<bool> released = false;
  std::thread sleeper([&] {
    clock.block_for(milliseconds(20));
    released = true;
  });
  // block_for measures from the time of the call. Advancing before the thread has registered would
  // move its deadline from 120 to a later time.
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
  clock.advance(milliseconds(19));
  EXPECT_EQ(clock.sleeper_count(), 1u);
  EXPECT_FALSE(released.load());
  clock.advance(milliseconds(1));
  EXPECT_EQ(clock.sleeper_count(), 0u) << "a released thread no longer counts, even before it has woken";
  sleeper.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST_F(ClockTest, a_stoppable_block_ends_at_its_deadline_or_at_the_stop_whichever_comes_first) {
  ManualClock manual(milliseconds(100));
  SystemClock system;
  struct Case {
    char const* name;
    Clock& clock;
    bool stop_first;
  };
  // The manual clock carries over between cases: the first runs from 100 to 120, the second starts
  // at 120 and is stopped at 139. That is why each deadline is worked out from now.
  for (auto const& c : std::vector<Case>{{"manual, deadline", manual, false},
                                         {"manual, stop", manual, true},
                                         {"system, stop", system, true}}) {
    std::stop_source stop;
    // -1 means the wait has not returned, 1 that it ended at the deadline and 0 that it was
    // stopped.
    std::atomic<int> outcome = -1;
    // A far deadline on the system clock: only the stop can end that wait within the test.
    auto const deadline = c.clock.now() + (&c.clock == &manual ? milliseconds(20) : std::chrono::hours(1));
    std::thread sleeper([&] { outcome = c.clock.block_until_or_stopped(deadline, stop.get_token()) ? 1 : 0; });
    if (&c.clock == &manual) {
      ASSERT_TRUE(eventually([&] { return manual.sleeper_count() == 1; })) << c.name;
      manual.advance(milliseconds(19));
      EXPECT_EQ(manual.sleeper_count(), 1u) << c.name;
      EXPECT_EQ(outcome.load(), -1) << c.name;
    }
    if (c.stop_first)
      stop.request_stop();
    else
      manual.advance(milliseconds(1));
    sleeper.join();
    EXPECT_EQ(outcome.load(), c.stop_first ? 0 : 1) << c.name;
    EXPECT_EQ(manual.sleeper_count(), 0u) << c.name;
  }
  // The manual clock is well past 50 by now and nobody requests a stop, so true can only come from
  // the deadline.
  std::stop_source never;
  EXPECT_TRUE(manual.block_until_or_stopped(milliseconds(50), never.get_token())) << "a passed deadline returns at once";
}

TEST_F(ClockTest, system_clock_sleeps_for_real) {
  SystemClock clock;
  auto before = clock.now();
  runtime_.block_on(clock.sleep_for(milliseconds(5)));
  EXPECT_GE(clock.now() - before, milliseconds(5));
  EXPECT_GT(clock.system_now(), milliseconds(1'600'000'000'000));
  before = clock.now();
  clock.block_for(milliseconds(5));
  EXPECT_GE(clock.now() - before, milliseconds(5));
}

TEST_F(ClockTest, interval_ticks_at_once_then_on_schedule_and_skips_missed_ticks) {
  ManualClock clock;
  Interval interval(clock, milliseconds(100));
  auto ticks = std::make_shared<std::vector<milliseconds>>();
  auto ticks_mutex = std::make_shared<std::mutex>();
  auto ticking = runtime_.spawn([](Interval& interval, auto ticks, auto ticks_mutex) -> asio::awaitable<void> {
    for (int index = 0; index < 4; ++index) {
      auto at = co_await interval.tick();
      std::lock_guard lock(*ticks_mutex);
      ticks->push_back(at);
    }
  }(interval, ticks, ticks_mutex));
  auto tick_count = [&] {
    std::lock_guard lock(*ticks_mutex);
    return ticks->size();
  };
  // Seeing the tick alone is not enough: the task must also be asleep again, or the next advance
  // could move the clock before the following wait has begun.
  ASSERT_TRUE(eventually([&] { return tick_count() == 1 && clock.sleeper_count() == 1; }));
  clock.advance(milliseconds(100));
  ASSERT_TRUE(eventually([&] { return tick_count() == 2 && clock.sleeper_count() == 1; }));
  // Jump to 450, two and a half periods past the tick due at 200: that tick comes late, the
  // ones due at 300 and 400 are skipped and the schedule resumes at 500.
  clock.advance(milliseconds(350));
  ASSERT_TRUE(eventually([&] { return tick_count() == 3 && clock.sleeper_count() == 1; }));
  clock.advance(milliseconds(49));
  // A tick that should not happen cannot be waited for, so a short real pause gives a wrongly
  // woken task the chance to record one at 499.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(tick_count(), 3u) << "no burst of catch-up ticks";
  clock.advance(milliseconds(1));
  ASSERT_TRUE(runtime_.block_on(ticking.join()).has_value());
  // The late tick reports 200, the time it was due, and not 450, the time it was delivered.
  EXPECT_EQ(*ticks, (std::vector<milliseconds>{milliseconds(0), milliseconds(100), milliseconds(200), milliseconds(500)}));
}

}  // namespace
}  // namespace quillop::runtime

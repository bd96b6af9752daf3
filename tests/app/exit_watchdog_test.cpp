// The exit's bound: an exit that finishes in time never runs the expiry; one that does not
// runs it once, on the watchdog's thread, at the deadline and not before; a finish that comes
// while the expiry runs waits for it and says the exit was cut off.
#include "app/exit_watchdog.hpp"
#include "runtime/clock.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quillop::app {
namespace {

using std::chrono::milliseconds;

using test_support::eventually;

TEST(ExitWatchdog, runs_the_expiry_only_when_the_exit_outlasts_its_budget) {
  struct Case {
    char const* name;
    milliseconds finished_after;  // when the exit finishes; past the budget: it never does in time
    bool expires;
  };
  for (auto const& c : std::vector<Case>{{"finishes at once", milliseconds(0), false},
                                         {"finishes a moment before the deadline", milliseconds(9'999), false},
                                         {"outlasts the budget", milliseconds(10'000), true}}) {
    runtime::ManualClock clock(milliseconds(500));
    std::atomic<int> expiries = 0;
    std::thread::id expired_on;
    ExitWatchdog watchdog(clock, milliseconds(10'000), [&] {
      expired_on = std::this_thread::get_id();
      ++expiries;
    });
    ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; })) << c.name;
    clock.advance(c.finished_after);
    if (!c.expires) {
      EXPECT_TRUE(watchdog.finish()) << c.name;
      EXPECT_TRUE(eventually([&] { return clock.sleeper_count() == 0; })) << c.name << ": a finished watch stops waiting";
      clock.advance(milliseconds(60'000));
      EXPECT_EQ(expiries.load(), 0) << c.name;
      continue;
    }
    // An exit that finishes after the deadline but before the watchdog acts counts as in time,
    // so the finish comes once the expiry has run.
    ASSERT_TRUE(eventually([&] { return expiries.load() == 1; })) << c.name;
    EXPECT_FALSE(watchdog.finish()) << c.name << ": the finish reports the expiry";
    EXPECT_EQ(expiries.load(), 1) << c.name;
    EXPECT_NE(expired_on, std::this_thread::get_id()) << c.name;
  }
}

TEST(ExitWatchdog, a_finish_during_the_expiry_waits_for_it) {
  runtime::ManualClock clock;
  std::promise<void> entered;
  std::promise<void> leave;
  auto left = leave.get_future().share();
  std::atomic<bool> done = false;
  ExitWatchdog watchdog(clock, milliseconds(100), [&] {
    entered.set_value();
    left.wait();
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
  clock.advance(milliseconds(100));
  entered.get_future().wait();
  auto finished = std::async(std::launch::async, [&] { return watchdog.finish(); });
  EXPECT_EQ(finished.wait_for(milliseconds(0)), std::future_status::timeout);
  leave.set_value();
  EXPECT_FALSE(finished.get());
  EXPECT_TRUE(done.load()) << "finish returned before the expiry had";
}

TEST(ExitWatchdog, dropping_an_unfinished_watch_runs_no_expiry) {
  runtime::ManualClock clock;
  std::atomic<int> expiries = 0;
  {
    ExitWatchdog watchdog(clock, milliseconds(100), [&] { ++expiries; });
    ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
  }
  EXPECT_EQ(clock.sleeper_count(), 0u);
  clock.advance(milliseconds(1'000));
  EXPECT_EQ(expiries.load(), 0);
}

}  // namespace
}  // namespace quillop::app

// The goals' wake lock in the application: one logind idle inhibition per guard, taken on the
// blocking pool and let go with the guard, against a fake logind on a private system bus.
#include "session_goal/wake_lock.hpp"

#include "runtime/runtime.hpp"
#include "support/fake_logind.hpp"
#include "support/scoped_variable.hpp"

#include <gtest/gtest.h>

namespace quillop::session_goal {
namespace {

using test_support::wait_for;

TEST(SystemWakeLock, holds_one_inhibition_per_guard_until_the_guard_goes) {
  test_support::PrivateSystemBus bus;
  test_support::FakeLogind logind(bus.address());
  test_support::ScopedVariable address("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  runtime::Runtime runtime;
  SystemWakeLock lock(runtime);

  auto first = runtime.block_on(lock.acquire("Goal g1"));
  auto second = runtime.block_on(lock.acquire("Goal g2"));
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  auto calls = logind.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].why, "Goal g1");
  EXPECT_EQ(calls[1].why, "Goal g2");
  EXPECT_EQ(calls[1].what, "idle");
  first->reset();
  EXPECT_TRUE(wait_for([&] { return logind.released(0); }));
  EXPECT_FALSE(logind.released(1));
  second->reset();
  EXPECT_TRUE(wait_for([&] { return logind.released(1); }));
}

TEST(SystemWakeLock, answers_the_bus_text_when_nothing_can_be_taken) {
  runtime::Runtime runtime;
  SystemWakeLock lock(runtime);
  // Every test program's system bus address names no bus.
  auto taken = runtime.block_on(lock.acquire("Goal g1"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_FALSE(taken.error().empty());
}

}  // namespace
}  // namespace quillop::session_goal

// The idle inhibition against a fake logind on a private system bus: the four arguments, the
// descriptor held until the value is dropped, and the failures without a bus or a logind.
#include "wake_lock/platform.hpp"

#include "support/fake_logind.hpp"
#include "support/scoped_variable.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace quillop::wake_lock {
namespace {

using test_support::FakeLogind;
using test_support::PrivateSystemBus;
using test_support::ScopedVariable;
using test_support::wait_for;

TEST(PlatformImpl, takes_one_idle_inhibition_and_holds_it_until_dropped) {
  PrivateSystemBus bus;
  FakeLogind logind(bus.address());
  ScopedVariable address("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

  // NUL characters never reach the bus.
  auto taken = PlatformImpl::acquire(std::string("Goal\0 g1", 8));
  ASSERT_TRUE(taken.has_value()) << taken.error();
  auto calls = logind.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "idle");
  EXPECT_EQ(calls[0].who, "Quillop");
  EXPECT_EQ(calls[0].why, "Goal g1");
  EXPECT_EQ(calls[0].mode, "block");
  EXPECT_EQ(taken->reason(), "Goal g1");
  EXPECT_FALSE(logind.released(0));

  // A move hands the one descriptor on; only the last owner's drop lets go.
  std::optional<PlatformImpl> moved(std::move(*taken));
  taken = std::unexpected(std::string("moved away"));
  EXPECT_FALSE(logind.released(0));
  moved.reset();
  EXPECT_TRUE(wait_for([&] { return logind.released(0); }));
}

TEST(PlatformImpl, holds_each_inhibition_apart) {
  PrivateSystemBus bus;
  FakeLogind logind(bus.address());
  ScopedVariable address("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

  auto first = PlatformImpl::acquire("one");
  auto second = PlatformImpl::acquire("two");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->descriptor(), second->descriptor());
  *first = std::move(*second);  // the first inhibition goes, the second lives on
  EXPECT_TRUE(wait_for([&] { return logind.released(0); }));
  EXPECT_FALSE(logind.released(1));
  EXPECT_EQ(first->reason(), "two");
}

TEST(PlatformImpl, fails_with_the_bus_text_when_there_is_no_bus_or_no_logind) {
  test_support::ScratchDir folder;
  {
    ScopedVariable address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string());
    auto taken = PlatformImpl::acquire("r");
    ASSERT_FALSE(taken.has_value());
    EXPECT_NE(taken.error().find("No such file or directory"), std::string::npos) << taken.error();
  }
  PrivateSystemBus bus;
  ScopedVariable address("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  auto taken = PlatformImpl::acquire("r");
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().find("org.freedesktop.login1"), std::string::npos) << taken.error();
}

}  // namespace
}  // namespace quillop::wake_lock

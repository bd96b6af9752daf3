// The pane registry without a main loop: what creation refuses before it builds anything.
#include "browser/manager.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/shutdown.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace quillop::browser {
namespace {

// A registry with its clock, update gate and command harness, and no main loop.
class BrowserManagerCommands : public ::testing::Test {
 protected:
  runtime::Runtime runtime;
  test_support::CommandHarness harness{runtime};
  runtime::ManualClock clock;
  sidecar::shutdown::UpdateGate gate;
  std::shared_ptr<BrowserManager> manager = std::make_shared<BrowserManager>(clock, gate);
};

TEST_F(BrowserManagerCommands, creation_is_refused_while_an_update_shutdown_holds_the_gate) {
  test_support::LogCapture log;
  {
    auto shutdown = gate.begin_shutdown();
    ASSERT_TRUE(shutdown.has_value());
    auto created = runtime.block_on(manager->create(harness.app(), "t1", "https://example.test/", {0, 0, 100, 100}));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
    EXPECT_TRUE(log.starting_with("[browser]").empty()) << "logged before the permit";
  }
  // Once the gate opens again, the permit is taken and given back on a failure path.
  auto created = runtime.block_on(manager->create(harness.app(), "t1", "docs/page.html", {0, 0, 100, 100}));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().starts_with("Invalid URL: ")) << created.error();
  EXPECT_EQ(gate.active_permits(), 0U);
  EXPECT_TRUE(runtime.block_on(manager->sessions()).empty());
  EXPECT_TRUE(gate.begin_shutdown().has_value()) << "a permit was left out";
}

// Addresses handed to a pane may carry sign-in codes or tokens in their query or fragment,
// or a password before the host: the command lines name them without those.
TEST_F(BrowserManagerCommands, create_and_navigate_lines_name_addresses_without_query_fragment_or_user) {
  test_support::LogCapture log;
  auto created = runtime.block_on(
      manager->create(harness.app(), "t1", "https://u:pw9@example.test/in?code=c0de9#t0k9", {0, 0, 100, 100}));
  ASSERT_FALSE(created.has_value());
  auto navigated = runtime.block_on(manager->navigate(harness.app(), "t2", "https://example.test/go?token=nav7#f"));
  ASSERT_FALSE(navigated.has_value());
  EXPECT_EQ(log.starting_with("[browser] cmd_browser_create: tab=t1"),
            std::vector<std::string>{"[browser] cmd_browser_create: tab=t1 url=https://example.test/in pos=(0,0) size=100x100"});
  EXPECT_EQ(log.starting_with("[browser] cmd_browser_navigate"),
            std::vector<std::string>{"[browser] cmd_browser_navigate: tab=t2 url=https://example.test/go"});
  for (auto const* secret : {"pw9", "c0de9", "t0k9", "nav7"})
    for (auto const& line : log.lines()) EXPECT_EQ(line.second.find(secret), std::string::npos) << line.second;
}

TEST(BrowserManager, degenerate_bounds_are_those_without_a_finite_positive_size) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  double const inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(degenerate({0, 0, 0, 600}));
  EXPECT_TRUE(degenerate({0, 0, 0.5, 0}));
  EXPECT_TRUE(degenerate({0, 0, nan, 10}));
  EXPECT_TRUE(degenerate({0, 0, 10, inf}));
  EXPECT_TRUE(degenerate({0, 0, -1, 10}));
  EXPECT_FALSE(degenerate({nan, -5, 0.5, 300}));
}

}  // namespace
}  // namespace quillop::browser

/*
 * Runs lists of start and stop steps and compares the journal they write with the order expected
 * of them. Steps start in the order they were appended, and those that started are stopped in
 * reverse, once, with the exit path passed to each stop. The cases around this are a start that
 * fails, a step lacking one of its two halves, and two exit paths competing for the shutdown.
 * Steps write into a journal by reference, so it is declared before the services that hold them.
 */
#include "app/services.hpp"

#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillop::app {
namespace {

// Records every start and stop in one journal, so order across steps shows.
struct Journal {
  std::vector<std::string> lines;

  // The closures keep their own copy of the name but point at this journal, which must therefore
  // stay where it is while the step can run. Without `has_start` the start is left empty instead
  // of being a start that does nothing.
  ServiceStep step(std::string name, bool start_fails = false, bool required = false, bool has_start = true) {
    ServiceStep step{.name = name, .start = {}, .stop = {}, .required = required};
    if (has_start)
      step.start = [this, name, start_fails](framework::AppHandle const&) -> std::expected<void, std::string> {
        // Written before the failure is returned, so a broken start still shows in the journal as
        // attempted.
        lines.push_back("start " + name);
        if (start_fails) return std::unexpected(name + " is broken");
        return {};
      };
    step.stop = [this, name](ExitPath path) {
      lines.push_back("stop " + name + (path == ExitPath::quit ? " (quit)" : " (window)"));
    };
    return step;
  }
};

// The journal is declared before the services and so outlives the steps that point to it.
class ServicesTest : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "svc-test"}};
  test_support::CommandHarness harness_{runtime_};
  Journal journal_;
  Services services_;
};

TEST_F(ServicesTest, starts_in_list_order_and_stops_in_reverse_once) {
  services_.append(journal_.step("log"));
  services_.append(journal_.step("window"));
  services_.append(journal_.step("sidecars"));
  EXPECT_EQ(services_.step_names(), (std::vector<std::string>{"log", "window", "sidecars"}));
  ASSERT_TRUE(services_.start_all(harness_.app()));
  // This first call settles the exit path: every stop line says "(quit)" and none says "(window)".
  services_.stop_all(ExitPath::quit);
  services_.stop_all(ExitPath::window_destroyed);  // the second exit path finds nothing left to do
  EXPECT_EQ(journal_.lines, (std::vector<std::string>{"start log", "start window", "start sidecars", "stop sidecars (quit)",
                                                       "stop window (quit)", "stop log (quit)"}));
}

// Both cases append first, broken and last. When broken is optional, last still starts and the
// exit stops last, then first. When it is required, start_all returns its error, last is never
// started and just first is stopped. In neither case is broken itself stopped.
TEST_F(ServicesTest, a_failed_start_leaves_that_step_out_of_the_exit) {
  struct Case {
    char const* name;
    bool required;
    std::vector<std::string> expected;
    bool setup_fails;
  };
  for (auto const& c : std::vector<Case>{
           {"an optional step is logged and the rest start", false,
            {"start first", "start broken", "start last", "stop last (window)", "stop first (window)"}, false},
           {"a required step ends the setup; what started still stops", true,
            {"start first", "start broken", "stop first (window)"}, true},
       }) {
    Journal journal;
    Services services;
    services.append(journal.step("first"));
    services.append(journal.step("broken", /*start_fails=*/true, c.required));
    services.append(journal.step("last"));
    test_support::LogCapture log;
    auto started = services.start_all(harness_.app());
    // `c.required` reaches the step as its flag, so the result of start_all has to follow it.
    EXPECT_EQ(!started.has_value(), c.setup_fails) << c.name;
    if (!started) {
      EXPECT_EQ(started.error(), "broken is broken") << c.name;
    } else {
      EXPECT_TRUE(log.contains("[App] broken failed to start: broken is broken")) << c.name;
    }
    services.stop_all(ExitPath::window_destroyed);
    EXPECT_EQ(journal.lines, c.expected) << c.name;
  }
}

// A step without a start counts as started, so what it owns is still released at exit. An empty
// stop is skipped without ending the walk: "start only" is reached first in reverse order, and
// "owned only" is stopped after it.
TEST_F(ServicesTest, a_step_without_a_start_is_stopped_and_a_step_without_a_stop_is_passed_over) {
  services_.append(journal_.step("owned only", false, false, /*has_start=*/false));
  ServiceStep start_only{.name = "start only", .start = [this](framework::AppHandle const&) -> std::expected<void, std::string> {
                           journal_.lines.push_back("start start only");
                           return {};
                         }, .stop = {}, .required = false};
  services_.append(std::move(start_only));
  ASSERT_TRUE(services_.start_all(harness_.app()));
  services_.stop_all(ExitPath::quit);
  EXPECT_EQ(journal_.lines, (std::vector<std::string>{"start start only", "stop owned only (quit)"}));
}

// Claiming changes the state and answers true to one caller; shutdown_claimed just looks. The exit
// path that gets false must leave the shutdown to the one that claimed it.
TEST_F(ServicesTest, only_the_first_exit_path_claims_the_shutdown) {
  EXPECT_FALSE(services_.shutdown_claimed());
  EXPECT_TRUE(services_.claim_shutdown());
  EXPECT_FALSE(services_.claim_shutdown());
  EXPECT_TRUE(services_.shutdown_claimed());
}

}  // namespace
}  // namespace quillop::app

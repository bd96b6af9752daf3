/*
 * Pins the default time limits for process handling, then checks that scaling them and converting
 * them to clock time behave predictably. Each expected value is written out, so changing a default
 * means changing it here too, including in the scaled sets.
 */
#include "process/timings.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quillop::process {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Timings, the_defaults_are_the_production_bounds) {
  Timings const defaults = default_timings();
  // Both ways of getting the defaults must agree, since other code may build a Timings directly
  // and override single fields.
  EXPECT_EQ(defaults, Timings{});
  EXPECT_EQ(defaults.leader_exit_grace, milliseconds(500));
  EXPECT_EQ(defaults.termination_grace, seconds(5));
  EXPECT_EQ(defaults.termination_poll, milliseconds(50));
  EXPECT_EQ(defaults.kill_pass_deadline, seconds(3));
  EXPECT_EQ(defaults.kill_pass_poll, milliseconds(25));
  EXPECT_EQ(defaults.login_shell_deadline, seconds(3));
  EXPECT_EQ(defaults.login_shell_poll, milliseconds(50));
}

TEST(Timings, scaled_multiplies_every_bound_and_leaves_the_original_alone) {
  struct Case {
    double factor;
    Timings expected;
  };
  // At factor 0.1 the 25 ms poll becomes 2.5 ms, written as 2,500,000 ns: the fields must hold
  // fractions of a millisecond. Zero and negative factors return the bounds unchanged, as a zero
  // or negative limit would expire at once.
  Case const cases[] = {
      {1.0, Timings{}},
      {0.1,
       Timings{.leader_exit_grace = milliseconds(50),
               .termination_grace = milliseconds(500),
               .termination_poll = milliseconds(5),
               .kill_pass_deadline = milliseconds(300),
               .kill_pass_poll = nanoseconds(2'500'000),
               .login_shell_deadline = milliseconds(300),
               .login_shell_poll = milliseconds(5)}},
      {2.0,
       Timings{.leader_exit_grace = seconds(1),
               .termination_grace = seconds(10),
               .termination_poll = milliseconds(100),
               .kill_pass_deadline = seconds(6),
               .kill_pass_poll = milliseconds(50),
               .login_shell_deadline = seconds(6),
               .login_shell_poll = milliseconds(100)}},
      // A factor that is no scale at all changes nothing.
      {0.0, Timings{}},
      {-3.0, Timings{}},
  };
  Timings const base;
  for (auto const& c : cases) {
    EXPECT_EQ(base.scaled(c.factor), c.expected) << c.factor;
  }
  EXPECT_EQ(base, Timings{}) << "scaling returns a new value";
  // Scaling composes: a scaled set scales again from its own bounds.
  EXPECT_EQ(base.scaled(0.5).scaled(4.0), base.scaled(2.0));
}

// Rounding down would turn a limit of 1 ns into no wait at all. Rounding up makes 2.5 ms into 3
// ms, and whole milliseconds stay as they are.
TEST(Timings, clock_span_rounds_up_to_whole_milliseconds) {
  EXPECT_EQ(clock_span(nanoseconds(0)), milliseconds(0));
  EXPECT_EQ(clock_span(nanoseconds(1)), milliseconds(1));
  EXPECT_EQ(clock_span(nanoseconds(2'500'000)), milliseconds(3));
  EXPECT_EQ(clock_span(milliseconds(40)), milliseconds(40));
}

}  // namespace
}  // namespace quillop::process

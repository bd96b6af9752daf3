// The inbox's limits as a value: the production defaults and their scaling.
#include "inbox/timings.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillop::inbox {
namespace {

using namespace std::chrono_literals;

TEST(InboxTimings, scaled_multiplies_every_limit_and_ignores_a_scale_that_is_not_positive) {
  Timings const defaults;
  struct Case {
    double scale;
    Timings expected;
  };
  Case const cases[] = {
      {1.0, {.delivery_timeout = 30s, .watch_attempt_timeout = 10s,
             .watch_startup_window = 45s, .watch_retry_pause = 250ms}},
      {0.05, {.delivery_timeout = 1500ms, .watch_attempt_timeout = 500ms,
              .watch_startup_window = 2250ms, .watch_retry_pause = 12500us}},
      {0.001, {.delivery_timeout = 30ms, .watch_attempt_timeout = 10ms,
               .watch_startup_window = 45ms, .watch_retry_pause = 250us}},
      {2.0, {.delivery_timeout = 60s, .watch_attempt_timeout = 20s,
             .watch_startup_window = 90s, .watch_retry_pause = 500ms}},
      {0.0, defaults},
      {-0.5, defaults},
      {std::numeric_limits<double>::quiet_NaN(), defaults},
  };
  for (auto const& c : cases) {
    Timings const scaled = defaults.scaled(c.scale);
    EXPECT_EQ(scaled.delivery_timeout, c.expected.delivery_timeout) << c.scale;
    EXPECT_EQ(scaled.watch_attempt_timeout, c.expected.watch_attempt_timeout) << c.scale;
    EXPECT_EQ(scaled.watch_startup_window, c.expected.watch_startup_window) << c.scale;
    EXPECT_EQ(scaled.watch_retry_pause, c.expected.watch_retry_pause) << c.scale;
  }
  EXPECT_EQ(defaults.delivery_timeout, 30s) << "the defaults are the production limits";
  EXPECT_EQ(defaults.scaled(0.5).scaled(0.5).watch_startup_window, 11250ms) << "scales compose";
}

}  // namespace
}  // namespace quillop::inbox

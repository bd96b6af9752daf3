// The detection's bounds as a value: the production defaults and their scaling.
#include "agent_runtime/timings.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillop::agent_runtime {
namespace {

using namespace std::chrono_literals;

TEST(DetectionTimings, scaled_multiplies_every_bound_and_ignores_a_scale_that_is_not_positive) {
  DetectionTimings const defaults;
  EXPECT_EQ(defaults.version_deadline, 2s);
  EXPECT_EQ(defaults.version_poll, 25ms);
  struct Case {
    double scale;
    std::chrono::nanoseconds deadline;
    std::chrono::nanoseconds poll;
  };
  Case const cases[] = {
      {1.0, 2s, 25ms},
      {0.1, 200ms, 2500us},
      {0.001, 2ms, 25us},
      {3.0, 6s, 75ms},
      {0.0, 2s, 25ms},
      {-1.0, 2s, 25ms},
      {std::numeric_limits<double>::quiet_NaN(), 2s, 25ms},
  };
  for (auto const& c : cases) {
    DetectionTimings const scaled = defaults.scaled(c.scale);
    EXPECT_EQ(scaled.version_deadline, c.deadline) << c.scale;
    EXPECT_EQ(scaled.version_poll, c.poll) << c.scale;
  }
  EXPECT_EQ(defaults.scaled(0.5).scaled(0.5).version_deadline, 500ms) << "scales compose";
}

}  // namespace
}  // namespace quillop::agent_runtime

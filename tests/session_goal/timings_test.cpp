/*
 * Pins the retry delay for each count of failures and the way a factor shrinks the goal waits.
 */
#include "session_goal/timings.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillop::session_goal {
namespace {

TEST(GoalTimingsTest, waits_after_failures_by_the_retry_table) {
  std::vector<std::uint64_t> delays;
  for (std::uint32_t failures = 0; failures <= 9; ++failures)
    delays.push_back(retry_delay_seconds(failures));
  // The index is the failure count: 0 waits as long as 1, and from 6 on the delay stays at 300.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{3, 3, 10, 30, 60, 120, 300, 300, 300, 300}));
  EXPECT_EQ(retry_delay_seconds(UINT32_MAX), 300u);
}

TEST(GoalTimingsTest, scales_every_wait_but_the_shared_lock_protocol) {
  auto const scaled = GoalTimings{}.scaled(0.001);
  EXPECT_EQ(scaled.second, std::chrono::milliseconds(1));
  EXPECT_EQ(scaled.cleanup_retry, std::chrono::milliseconds(3));
  EXPECT_EQ(scaled.deadline_slice, std::chrono::milliseconds(30));
  EXPECT_EQ(scaled.stop_limit, std::chrono::milliseconds(30));
  EXPECT_EQ(scaled.turn_limit, std::chrono::milliseconds(3'660));
  EXPECT_EQ(scaled.store_lock_timeout, std::chrono::seconds(5));
  EXPECT_EQ(scaled.store_lock_poll, std::chrono::milliseconds(50));
  // One second times 0.0000001 is 0.0001 ms, which is raised to 1 ms.
  EXPECT_EQ(GoalTimings{}.scaled(0.0000001).second, std::chrono::milliseconds(1))
      << "never below a millisecond";
}

}  // namespace
}  // namespace quillop::session_goal

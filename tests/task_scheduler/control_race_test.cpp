// Everything that can act on one task at once, on several worker threads: arming, a stop, a
// status change, run now and a hundred claims. One claim holds the slot, nobody hangs. Built
// for the ThreadSanitizer tree as well, where it is the test of the locks' order.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "task_scheduler/control_fixture.hpp"

namespace quillop::task_scheduler {
namespace {

using namespace std::chrono_literals;
using control_testing::control_task;
using control_testing::ControlFixture;
using task_center::TaskStatus;

using Outcome = std::expected<std::string, std::string>;

TEST(ControlRace, one_claim_wins_while_arming_stopping_updating_and_running_now_race_it) {
  ControlFixture fixture;
  auto task = control_task("t", TaskStatus::running);
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 60;
  task.last_executed_at = fixture.clock().system_now().count();
  fixture.open({task});
  // Without a handle a stop cannot confirm an execution it finds, so no stop frees the slot
  // for a second claim, and run now is refused before it claims.

  auto as_outcome = [](auto work) -> boost::asio::awaitable<Outcome> {
    auto result = co_await std::move(work);
    if (!result) co_return std::unexpected(result.error());
    co_return std::string("ok");
  };
  std::vector<std::future<Outcome>> others;
  others.push_back(fixture.start(as_outcome(fixture.scheduler().start("t"))));
  others.push_back(fixture.start(as_outcome(fixture.scheduler().stop("t"))));
  others.push_back(fixture.start(
      as_outcome(fixture.store().update_status({.id = "t",
                                                .status = TaskStatus::stopped,
                                                .actor = task_center::TransitionActor::user,
                                                .source = task_center::TransitionSource::ui,
                                                .message = {}}))));
  auto run_now = fixture.start(as_outcome(fixture.scheduler().trigger_now("t")));
  std::vector<std::future<std::expected<std::string, std::string>>> claims;
  for (int i = 0; i < 100; ++i)
    claims.push_back(fixture.start(claim_execution_if_open(*fixture.core(), "t")));

  std::vector<std::string> winners;
  for (auto& claim : claims) {
    ASSERT_EQ(claim.wait_for(30s), std::future_status::ready) << "a claim hung";
    auto result = claim.get();
    if (result)
      winners.push_back(*result);
    else
      EXPECT_EQ(result.error(), "task t is already executing");
  }
  for (auto& other : others)
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready) << "a control call hung";
  ASSERT_EQ(run_now.wait_for(30s), std::future_status::ready) << "run now hung";
  auto refused = run_now.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error() ==
                  "task t is stopping or changing scheduler state; retry after it settles" ||
              refused.error() == "task scheduler app handle is unavailable")
      << refused.error();

  ASSERT_EQ(winners.size(), 1u);
  auto held = fixture.entry("t");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->execution_id, winners[0]);
}

}  // namespace
}  // namespace quillop::task_scheduler

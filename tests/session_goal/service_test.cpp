// The exit of the session goals: the listener ends and the timers are cancelled and refused
// before the sidecars stop; the next load clears what stays stored.

#include "session_goal/service.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>

#include "session_goal/continuation.hpp"
#include "session_goal/startup.hpp"
#include "session_goal/store.hpp"
#include "session_goal/timer_support.hpp"
#include "support/sidecar_fixture.hpp"

namespace quillop::session_goal {
namespace {

using std::chrono::seconds;
using test_support::eventually;
using testing::GoalHarness;

UtcDateTime offset_by(UtcDateTime time, std::chrono::milliseconds offset) {
  return *time::utc_date_time_from_unix_millis(time::unix_millis(time) + offset.count());
}

std::size_t listeners(GoalHarness& h) {
  std::lock_guard lock(h.registry()->mutex);
  return h.registry()->manager.lifecycle_tx.send(sidecar::LifecycleNotice{"s-probe", 999});
}

TEST(GoalExit, the_listener_ends_and_no_timer_survives_or_starts_after_the_exit) {
  GoalHarness h;
  h.script({{"routes",
             {{"POST /goal/execute-sync", boost::json::array{{{"body", {{"success", true}}}}}}}}});
  auto const now = h.manager().now();
  auto waiting = testing::active_goal("goal_w", "sw", h.workspace(), now);
  waiting.end_conditions.deadline = offset_by(now, std::chrono::hours(1));
  auto holding = testing::active_goal("goal_h", "sh", h.workspace(), now);
  holding.status = GoalStatus::paused;
  holding.current_turn = GoalTurnAuthority{.queue_id = "q-held",
                                           .kind = GoalTurnKind::continuation,
                                           .turn_number = 1,
                                           .sidecar_generation = 4,
                                           .created_at = now};
  h.put(waiting);
  h.put(holding);
  h.run(initialize_session_goal_manager(h.service(), h.handle()));
  // The waiting goal's first turn fails unsettled and waits 3 s; its deadline waits too.
  ASSERT_TRUE(h.wait_for_sleeps(2, 2));
  EXPECT_EQ(listeners(h), 1u);

  h.run(h.service()->shut_down());
  EXPECT_EQ(listeners(h), 0u) << "the listener has ended";
  EXPECT_TRUE(eventually([&] { return h.clock().sleeper_count() == 0; }));
  EXPECT_EQ(h.continuations_waiting(), 0u);
  EXPECT_EQ(h.deadlines_waiting(), 0u);

  // What would arm a timer during the exit arms none: the sidecars' notices, an abort's
  // request, a resume.

  {
    std::lock_guard lock(h.registry()->mutex);
    h.registry()->manager.lifecycle_tx.send(sidecar::LifecycleNotice{"sh", 4});
  }
  auto aborted = h.run(h.manager().abort_turn("goal_w", "q-none"));
  ASSERT_TRUE(aborted) << aborted.error().text();
  h.run(h.scheduler().ensure_continuation("goal_w", 0));
  h.run(h.scheduler().ensure_deadline("goal_w"));
  h.scheduler().request_continuation("goal_w", 0);
  EXPECT_EQ(h.continuations_waiting(), 0u);
  EXPECT_EQ(h.deadlines_waiting(), 0u);
  // A step that had started before the exit sends no turn.
  EXPECT_EQ(h.run(h.scheduler().run_once("goal_w")), std::nullopt);
  EXPECT_TRUE(
      h.log().contains("[Goal] Continuation goal_w not dispatched: the application is exiting"));

  // Past the waiting goal's retry and its deadline: neither comes.
  h.clock().advance(std::chrono::hours(2));
  EXPECT_EQ(h.bodies("POST", "/goal/execute-sync").size(), 1u) << "no turn after the exit";
  EXPECT_TRUE(h.goal("goal_h")->current_turn) << "the exit withdraws no authority";
  EXPECT_EQ(h.goal("goal_w")->status, GoalStatus::active) << "its deadline never came";

  // The next start's load clears the turn that stayed stored.
  auto reopened = SessionGoalManager::create(GoalManagerContext{.runtime = &h.runtime(),
                                                                .clock = &h.clock(),
                                                                .timings = {},
                                                                .store_path = h.store_path(),
                                                                .session_state = nullptr,
                                                                .notifier = nullptr,
                                                                .wake_lock = nullptr});
  ASSERT_FALSE(reopened->store_error()) << *reopened->store_error();
  auto reloaded = h.run(reopened->get("goal_h"));
  ASSERT_TRUE(reloaded && *reloaded);
  EXPECT_FALSE((*reloaded)->current_turn);
}

TEST(GoalExit, a_manager_built_after_the_exit_arms_nothing) {
  GoalHarness h;
  h.run(h.service()->shut_down());
  auto goal = testing::active_goal("goal_1", "s1", h.workspace(), h.manager().now());
  h.put(goal);
  EXPECT_TRUE(h.scheduler().closed());
  h.run(h.scheduler().ensure_continuation("goal_1", 0));
  EXPECT_EQ(h.continuations_waiting(), 0u);
  h.run(initialize_session_goal_manager(h.service(), h.handle()));
  EXPECT_FALSE(h.log().contains("[Goal] Session Goal manager initialized"));
  EXPECT_EQ(listeners(h), 0u);
}

}  // namespace
}  // namespace quillop::session_goal

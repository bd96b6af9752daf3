// The goals' start-up and the sidecar lifecycle listener.

#include "session_goal/startup.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/broadcast.hpp"
#include "session_goal/timer_support.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

namespace quillop::session_goal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::eventually;
using testing::GoalHarness;

// Goes through Unix milliseconds and dereferences the converted time unchecked, so the shifted
// time must stay in the representable range. A negative offset gives a time already past, as the
// overdue goal uses with -1 s.
UtcDateTime shifted_by(UtcDateTime time, milliseconds offset) {
  return *time::utc_date_time_from_unix_millis(time::unix_millis(time) + offset.count());
}

// Turns that stay open for the whole test: what a continuation dispatches is seen, not its end.
boost::json::object held_turns() {
  return {{"routes",
           {{"POST /goal/execute-sync",
             boost::json::array{{{"delayMs", 120'000}, {"body", {{"success", true}}}}}}}}};
}

// Just the generation varies between callers. Together with the goal's session it decides whether
// a lifecycle notice concerns this turn.
GoalTurnAuthority turn_of(std::uint64_t generation, UtcDateTime now) {
  return GoalTurnAuthority{.queue_id = "q-held",
                           .kind = GoalTurnKind::continuation,
                           .turn_number = 1,
                           .sidecar_generation = generation,
                           .created_at = now};
}

// The sender belongs to the registry's manager, so the registry mutex is held for the send and
// released on return.
void send_notice(GoalHarness& h, std::string session_id, std::uint64_t generation) {
  std::lock_guard lock(h.registry()->mutex);
  h.registry()->manager.lifecycle_tx.send(
      sidecar::LifecycleNotice{std::move(session_id), generation});
}

// Runs start-up to its end before returning. Goals that start-up should recover have to be put
// into the store before this call.
void initialize(GoalHarness& h) {
  h.run(initialize_session_goal_manager(h.service(), h.handle()));
}

// One goal for each way start-up can treat a stored goal: an active one gets a turn, a paused one
// gets a deadline timer, a canceled one gets neither although it has a deadline, and an active one
// whose deadline passed a second ago is canceled instead of continued.
TEST(GoalStartup, active_goals_continue_at_once_and_unfinished_ones_keep_their_deadline) {
  GoalHarness h;
  h.script(held_turns());
  auto const now = h.manager().now();
  auto active = testing::active_goal("goal_a", "sa", h.workspace(), now);
  auto paused = testing::active_goal("goal_p", "sp", h.workspace(), now);
  paused.status = GoalStatus::paused;
  paused.end_conditions.deadline = shifted_by(now, std::chrono::hours(1));
  auto canceled = testing::active_goal("goal_c", "sc", h.workspace(), now);
  canceled.status = GoalStatus::canceled;
  canceled.end_conditions.deadline = shifted_by(now, std::chrono::hours(1));
  auto overdue = testing::active_goal("goal_o", "so", h.workspace(), now);
  overdue.end_conditions.deadline = shifted_by(now, seconds(-1));
  for (auto const& goal : {active, paused, canceled, overdue}) h.put(goal);

  initialize(h);
  EXPECT_TRUE(h.log().contains("[Goal] Session Goal manager initialized"));
  // The turn is sent after initialize has returned, so the request is polled for. Exactly one is
  // expected, because the overdue goal is active too and must not add a second.
  ASSERT_TRUE(eventually([&] { return h.bodies("POST", "/goal/execute-sync").size() == 1; }));
  EXPECT_EQ(h.bodies("POST", "/goal/execute-sync")[0].at("goalId"), "goal_a");
  ASSERT_TRUE(eventually([&] { return h.goal("goal_o")->status == GoalStatus::canceled; }));
  EXPECT_EQ(h.goal("goal_o")->terminal_reason, "Goal deadline reached")
      << "no turn goes out for it";
  EXPECT_TRUE(eventually([&] { return h.deadlines_waiting() == 1; }))
      << "only the paused goal's deadline waits";
  auto sleeps = h.wait_for_sleeps(1);
  ASSERT_TRUE(sleeps);
  // The paused goal's deadline is 3600 s away, yet the sleep asked for is 30 s: a long deadline is
  // waited for in shorter steps, not in one sleep.
  EXPECT_EQ(sleeps->front(), seconds(30));
  EXPECT_EQ(h.goal("goal_p")->status, GoalStatus::paused);
  // Still at revision 1, so start-up stored no change to the canceled goal.
  EXPECT_EQ(h.goal("goal_c")->revision, 1u);
}

TEST(GoalStartup, an_unavailable_store_arms_nothing_and_the_listener_logs_it_once) {
  GoalHarness h;
  // The unsupported schema has to be on disk before start-up reads the store, so that the recovery
  // itself fails and not a later step.
  test_support::write_file(h.store_path(), R"({"schemaVersion": 2, "goals": []})");
  initialize(h);
  EXPECT_TRUE(h.log().contains(
      "[Goal] Startup recovery failed: store_corrupt: Unsupported Session Goal schema 2"));
  EXPECT_FALSE(h.log().contains("[Goal] Session Goal manager initialized"));

  // Three equal notices, then one for another session below: four failures to revoke, for which
  // the log may hold a single line.
  for (int notice = 0; notice < 3; ++notice) send_notice(h, "s1", 5);
  ASSERT_TRUE(h.log().wait_for(
      "[Goal] Authority revoke after Session s1 generation 5 stopped skipped: store_corrupt: "
      "Unsupported Session Goal schema 2"));
  send_notice(h, "s2", 6);
  EXPECT_EQ(h.clock().sleeper_count(), 0u) << "nothing waits to retry";
  EXPECT_EQ(h.log().count("[Goal] Authority revoke"), 1u);
  EXPECT_FALSE(h.log().contains("retrying"));
  // Neither the failed recovery nor the notices may overwrite a store that could not be read.
  EXPECT_EQ(test_support::read_file(h.store_path()), R"({"schemaVersion": 2, "goals": []})");
}

// Scripts the held turns and sets the app handle first, then leaves it to each test to store its
// goals and start a listener, since the goals must exist before either start-up or the listener
// looks at them.
class GoalListener : public ::testing::Test {
 protected:
  void SetUp() override {
    h.script(held_turns());
    h.set_app_handle();
  }
  // Returns the goal as it was put, so that a test can compare later revisions with the starting
  // ones.
  SessionGoal put_holding(std::string id, std::string session, GoalStatus status,
                          std::uint64_t generation) {
    auto goal =
        testing::active_goal(std::move(id), std::move(session), h.workspace(), h.manager().now());
    goal.status = status;
    goal.current_turn = turn_of(generation, h.manager().now());
    h.put(goal);
    return goal;
  }
  GoalHarness h;
};

// The stored turn blocks the goal's continuation until a notice with the same session and
// generation arrives; withdrawing the turn then lets the next one go out.
TEST_F(GoalListener, a_notice_for_the_turns_sidecar_withdraws_it_and_the_goal_continues_at_once) {
  auto const before = put_holding("goal_1", "s1", GoalStatus::active, 7);
  initialize(h);
  // Waiting for this line ensures that start-up's own attempt has already been refused. The turn
  // seen later therefore comes from the withdrawal.
  EXPECT_TRUE(h.log().wait_for(
      "[Goal] Continuation goal_1 deferred: turn_conflict: A Goal turn already owns this Session"));

  // Another sidecar of the session, or another session: nothing changes.
  send_notice(h, "s1", 6);
  // Session and generation must both match: the notice before this one has the right session with
  // generation 6, this one has generation 7 with the wrong session.
  send_notice(h, "s-other", 7);
  send_notice(h, "s1", 7);
  ASSERT_TRUE(eventually([&] { return !h.goal("goal_1")->current_turn; }));
  auto const after = *h.goal("goal_1");
  // The withdrawal is one stored change, so the revision rises by one. The control revision stays,
  // because nobody paused, resumed or canceled the goal.
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(after.control_revision, before.control_revision);
  EXPECT_EQ(after.consecutive_failures, 0u) << "a withdrawal is no failure";
  EXPECT_EQ(after.status, GoalStatus::active);
  ASSERT_TRUE(eventually([&] { return h.bodies("POST", "/goal/execute-sync").size() == 1; }))
      << "the next turn goes out at once\n"
      << h.trail();
  // The harness clock has not moved, so the next turn cannot have waited for a retry delay.
  EXPECT_EQ(h.clock().now(), milliseconds(0));
  auto const changes = h.changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].at("goalId"), "goal_1");
  EXPECT_EQ(changes[0].at("goalRevision").to_number<std::uint64_t>(), before.revision + 1);
  EXPECT_FALSE(h.log().contains("Authority revoke"));
}

// The goal's status does not shield its turn: a canceled goal loses it as well and gives up its
// ownership of the session, but no continuation is armed.
TEST_F(GoalListener, a_notice_for_an_ended_goals_turn_withdraws_it_and_nothing_follows) {
  put_holding("goal_1", "s1", GoalStatus::canceled, 7);
  initialize(h);
  send_notice(h, "s1", 7);
  ASSERT_TRUE(eventually([&] { return !h.goal("goal_1")->current_turn; }));
  EXPECT_TRUE(h.log().contains("[Goal] Released owner goal_1 from Session s1"));
  EXPECT_EQ(h.continuations_waiting(), 0u);
  EXPECT_TRUE(h.bodies("POST", "/goal/execute-sync").empty());
}

// Overflows a broadcast before its listener starts, then checks that the listener makes up for the
// lost notices by comparing stored turns with the registry.
TEST_F(GoalListener, a_listener_that_fell_behind_reconciles_with_the_sidecars_still_registered) {
  put_holding("goal_1", "s1", GoalStatus::paused, 7);
  auto [sender, receiver] =
      runtime::broadcast<sidecar::LifecycleNotice>(sidecar::kLifecycleChannelCapacity);
  // With nothing received yet, 70 notices leave the newest 64 in the channel and lose 6, the
  // number the log reports. All of them name s-gone, so none can withdraw goal_1's turn by itself.
  for (int notice = 0; notice < 70; ++notice) sender.send(sidecar::LifecycleNotice{"s-gone", 1});
  // The listener gets this test's own receiver, not the registry's, so nothing can drain the
  // channel while it is being filled.
  auto listener = h.runtime().spawn(
      run_lifecycle_listener(h.run(h.service()->scheduler()), std::move(receiver), h.registry()));
  ASSERT_TRUE(h.log().wait_for(
      "[Goal] Sidecar lifecycle listener lagged by 6 event(s); reconciling authorities"));
  ASSERT_TRUE(eventually([&] { return !h.goal("goal_1")->current_turn; }))
      << "no sidecar of generation 7 is registered for s1";
  { auto closing = std::move(sender); }
  auto ended = h.run(listener.join());
  EXPECT_TRUE(ended) << "a closed broadcast ends the listener";
  // Reconciling takes away the turn and leaves the goal paused.
  EXPECT_EQ(h.goal("goal_1")->status, GoalStatus::paused);
}

}  // namespace
}  // namespace quillop::session_goal

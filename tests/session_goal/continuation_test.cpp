// The goal scheduler on a manual clock, with the turns going to the fake sidecar.

#include "session_goal/continuation.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "session_goal/timer_support.hpp"
#include "support/sidecar_fixture.hpp"

namespace quillop::session_goal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::eventually;
using testing::GoalHarness;

// Builds a sidecar script with a single route, such as "POST /goal/execute-sync", mapped to its
// list of answers. Tests that post more than one turn give a list of one answer and get that same
// answer for each turn.
boost::json::object answers(std::string route, boost::json::array list) {
  return {{"routes", {{std::move(route), std::move(list)}}}};
}

// The sidecar answers every turn as done without settling it (no claim, no finalize).
boost::json::object unsettled_turns() {
  return answers("POST /goal/execute-sync", boost::json::array{{{"body", {{"success", true}}}}});
}

// Shifts a time by whole milliseconds through its Unix value, so a negative offset gives a moment
// in the past. The conversion back yields an optional that is dereferenced unchecked, so the sum
// must be a representable date.
UtcDateTime plus(UtcDateTime time, milliseconds offset) {
  return *time::utc_date_time_from_unix_millis(time::unix_millis(time) + offset.count());
}

// GoogleTest builds a new fixture for each test, so clock, log, recorded sleeps and posted
// requests start empty. Inside one test they add up, which is why tests with several cases compare
// with an earlier count or use a new goal id.
class GoalContinuation : public ::testing::Test {
 protected:
  // Stores an active goal and returns a copy. A test can change that copy and put it again under
  // the same id to replace the stored goal.
  SessionGoal put_active(std::string id = "goal_1", std::string session = "s1") {
    auto goal =
        testing::active_goal(std::move(id), std::move(session), h.workspace(), h.manager().now());
    h.put(goal);
    return goal;
  }
  // Counts the requests the fake sidecar received, so a turn that failed before it was sent is not
  // included.
  std::size_t turns_posted() const { return h.bodies("POST", "/goal/execute-sync").size(); }
  // The goal must already be stored, as the lookup result is dereferenced without a check.
  GoalStatus status(std::string const& id) { return h.goal(id)->status; }

  GoalHarness h;
};

TEST_F(GoalContinuation, failed_turns_wait_by_the_table_and_the_tenth_blocks_the_goal) {
  h.script(unsettled_turns());
  put_active();
  h.set_app_handle();
  // A delay of 0 runs the first step without a sleep, so the first recorded sleep belongs to the
  // first failure.
  h.run(h.scheduler().ensure_continuation("goal_1", 0));

  // Seconds to wait after failures 1 to 9: the third failure reads delays[2] and waits 30. From
  // the sixth failure on the wait stays at 300. The tenth has no entry because it ends the goal.
  std::vector<int> const delays{3, 10, 30, 60, 120, 300, 300, 300, 300};
  for (std::size_t failure = 1; failure <= delays.size(); ++failure) {
    auto const delay = delays[failure - 1];
    // The sleep count is cumulative, so waiting for sleep number n means failure n has been
    // handled and its retry armed. Only then are the log and the goal read, and only then may the
    // clock move, or the advance could come before the timer it should wake.
    auto sleeps = h.wait_for_sleeps(failure);
    ASSERT_TRUE(sleeps) << "failure " << failure;
    EXPECT_EQ(sleeps->back(), seconds(delay)) << "failure " << failure;
    EXPECT_TRUE(h.log().contains(
        fmt::format("[Goal] Continuation goal_1 failure #{}; retrying in {}s: Goal turn "
                    "returned before durable finalization",
                    failure, delay)));
    auto goal = *h.goal("goal_1");
    EXPECT_EQ(goal.consecutive_failures, failure);
    EXPECT_EQ(goal.status, GoalStatus::active);
    EXPECT_EQ(turns_posted(), failure);
    // Moves by exactly the armed delay, which releases the next turn and lets the loop wait for
    // the next sleep.
    h.clock().advance(seconds(delay));
  }

  // The tenth failure arms no timer, so there is no sleep to wait for and the status is polled
  // instead.
  ASSERT_TRUE(eventually([&] { return status("goal_1") == GoalStatus::blocked; }));
  // Its owner is released and then its end is shown, after the commit.
  ASSERT_TRUE(eventually([&] { return h.notifier().shown().size() == 1; }));
  auto goal = *h.goal("goal_1");
  EXPECT_EQ(goal.consecutive_failures, 10u);
  EXPECT_EQ(goal.turn_count, 0u) << "an unsettled turn is not counted as executed";
  EXPECT_EQ(goal.terminal_reason,
            "Goal stopped after 10 consecutive execution failures: Goal turn returned before "
            "durable finalization");
  EXPECT_EQ(h.log().count("failure #"), 9u) << "the tenth failure blocks without a retry line";
  EXPECT_EQ(h.sleeps().size(), 9u);
  EXPECT_EQ(h.clock().sleeper_count(), 0u) << "a blocked goal arms nothing";
  EXPECT_EQ(h.notifier().shown()[0].title, "目标受阻");

  auto const turns = h.bodies("POST", "/goal/execute-sync");
  ASSERT_EQ(turns.size(), 10u);
  // The set drops duplicates, so ten entries after ten inserts prove that no id was used twice.
  std::set<std::string> queue_ids;
  for (auto const& turn : turns) {
    EXPECT_EQ(turn.at("turnNumber").as_int64(), 1) << "no turn was counted, so each is the first";
    EXPECT_EQ(turn.at("expectedControlRevision").as_int64(), 1);
    queue_ids.insert(std::string(turn.at("queueId").as_string()));
  }
  EXPECT_EQ(queue_ids.size(), 10u) << "every turn has a queue id of its own";
  EXPECT_EQ(h.log().count("[Goal] Dispatching continuation goal_1 turn 1 for Session s1"), 10u);
  EXPECT_EQ(h.wake_lock().held(), 0u);
  // One entry for each of the ten turns; with none still held, each acquisition was also given
  // back.
  EXPECT_EQ(h.wake_lock().reasons(), std::vector<std::string>(10, "Goal goal_1"));
  // The sidecar map is shared with the scheduler's work and is read under the registry's mutex.
  // The guard lasts until the test body ends, before the fixture destroys the harness.
  std::lock_guard lock(h.registry()->mutex);
  EXPECT_FALSE(h.registry()->manager.sidecars.contains("s1"))
      << "the blocked goal released its sidecar";
}

// The application handle is left unset here. The step then fails before it posts a turn, yet the
// failure still counts and arms the first delay of the table, 3 seconds.
TEST_F(GoalContinuation, without_the_application_handle_a_failure_is_recorded_and_nothing_is_sent) {
  put_active();
  h.run(h.scheduler().ensure_continuation("goal_1", 0));
  auto sleeps = h.wait_for_sleeps(1);
  ASSERT_TRUE(sleeps);
  EXPECT_EQ(sleeps->back(), seconds(3));
  EXPECT_EQ(h.goal("goal_1")->consecutive_failures, 1u);
  EXPECT_EQ(turns_posted(), 0u);
  EXPECT_FALSE(h.log().contains("failure #")) << "this failure is recorded without a line";
}

TEST_F(GoalContinuation, a_reached_end_condition_ends_the_goal_instead_of_a_turn) {
  // The shape function turns a plain active goal into the one under test, and the reason is the
  // exact text the ended goal must carry.
  struct Case {
    std::string name;
    std::function<void(SessionGoal&)> shape;
    std::string reason;
  };
  std::vector<Case> const cases{
      {"maximum reached",
       [](SessionGoal& goal) {
         // Four turns done of four allowed: the limit is reached when the count equals it, not
         // when it is exceeded.
         goal.turn_count = 4;
         goal.end_conditions.max_executions = 4;
       },
       "Goal maximum executions reached"},
      {"deadline passed",
       [this](SessionGoal& goal) {
         // One millisecond in the past. Together with the next case, whose deadline equals the
         // current time, it fixes the comparison as inclusive. The manual clock stands still
         // between this and the step, so the equality holds exactly.
         goal.end_conditions.deadline = plus(h.manager().now(), milliseconds(-1));
       },
       "Goal deadline reached"},
      {"deadline now",
       [this](SessionGoal& goal) { goal.end_conditions.deadline = h.manager().now(); },
       "Goal deadline reached"},
  };
  h.set_app_handle();
  int number = 0;
  for (auto const& c : cases) {
    ++number;
    // Each case has its own goal and session, so a goal ended by one case cannot affect the next.
    auto goal = testing::active_goal("goal_" + std::to_string(number), "s" + std::to_string(number),
                                     h.workspace(), h.manager().now());
    c.shape(goal);
    h.put(goal);
    // Calling the step directly returns the delay for the next continuation; an empty result means
    // that none is wanted.
    EXPECT_EQ(h.run(h.scheduler().run_once(goal.id)), std::nullopt) << c.name;
    auto after = *h.goal(goal.id);
    EXPECT_EQ(after.status, GoalStatus::canceled) << c.name;
    EXPECT_EQ(after.terminal_reason, c.reason) << c.name;
  }
  // Checked once after the loop, since the count covers all three cases.
  EXPECT_EQ(turns_posted(), 0u);
}

TEST_F(GoalContinuation, a_step_that_may_not_start_a_turn_arms_nothing) {
  struct Case {
    std::string name;
    std::function<void(SessionGoal&)> shape;
    // Empty where the step should pass over the goal without this log line being looked for.
    std::optional<std::string> line;
  };
  std::vector<Case> const cases{
      {"paused", [](SessionGoal& goal) { goal.status = GoalStatus::paused; }, std::nullopt},
      {"canceled", [](SessionGoal& goal) { goal.status = GoalStatus::canceled; }, std::nullopt},
      {"turn held",
       [this](SessionGoal& goal) {
         // The goal stays active here, but a user query already holds its turn. A second turn
         // would conflict with it, so the step defers and logs the conflict at info level.
         goal.current_turn = GoalTurnAuthority{.queue_id = "q-user",
                                               .kind = GoalTurnKind::user_query,
                                               .turn_number = 1,
                                               .sidecar_generation = 3,
                                               .created_at = h.manager().now()};
       },
       "[Goal] Continuation goal_1 deferred: turn_conflict: A Goal turn already owns this Session"},
  };
  h.set_app_handle();
  for (auto const& c : cases) {
    auto goal = testing::active_goal("goal_1", "s1", h.workspace(), h.manager().now());
    c.shape(goal);
    // The same id is put in each round, so the new shape replaces the goal of the round before.
    h.put(goal);
    EXPECT_EQ(h.run(h.scheduler().run_once("goal_1")), std::nullopt) << c.name;
    if (c.line) {
      EXPECT_EQ(h.log().level_of(*c.line), log::LogLevel::info) << c.name;
    }
  }
  EXPECT_FALSE(
      h.log().contains("[Goal] Continuation goal_1 deferred: turn_conflict: Goal is paused"))
      << "a goal already paused at the first read is passed over silently";
  // An id with no stored goal is no error for the step; it also returns nothing.
  EXPECT_EQ(h.run(h.scheduler().run_once("goal_unknown")), std::nullopt);
  EXPECT_EQ(turns_posted(), 0u);
  EXPECT_EQ(h.goal("goal_1")->revision, 1u) << "nothing was written";
}

TEST_F(GoalContinuation, a_waiting_continuation_keeps_its_delay_and_a_cancelled_one_never_runs) {
  h.script(unsettled_turns());
  put_active();
  h.set_app_handle();
  h.run(h.scheduler().ensure_continuation("goal_1", 300));
  // A second request for a goal that is already waiting does not shorten the wait: the one
  // recorded sleep stays at 300 seconds.
  h.run(h.scheduler().ensure_continuation("goal_1", 10));
  auto sleeps = h.wait_for_sleeps(1);
  ASSERT_TRUE(sleeps);
  EXPECT_EQ(*sleeps, std::vector<milliseconds>{seconds(300)});
  // Had the delay of 10 won, the turn would go out here. The sleeper is still there, and the
  // further 290 seconds complete the original 300.
  h.clock().advance(seconds(10));
  EXPECT_EQ(h.clock().sleeper_count(), 1u);
  h.clock().advance(seconds(290));
  ASSERT_TRUE(eventually([&] { return turns_posted() == 1; }));
  // Armed again after its failure; a cancel while it waits leaves no step behind.
  ASSERT_TRUE(h.wait_for_sleeps(2));
  h.run(h.manager().cancel_continuation("goal_1"));
  EXPECT_TRUE(eventually([&] { return h.clock().sleeper_count() == 0; }));
  // Three seconds is the delay the failed turn had armed, so an uncancelled retry would post its
  // second turn now.
  h.clock().advance(seconds(3));
  EXPECT_EQ(turns_posted(), 1u);
  EXPECT_EQ(h.continuations_waiting(), 0u);
  EXPECT_EQ(h.goal("goal_1")->consecutive_failures, 1u);
}

TEST_F(GoalContinuation, a_continuation_due_while_its_goals_step_runs_waits_for_that_step) {
  // The answer is held back for 3000 ms, which leaves time to make further requests while the turn
  // is in flight. This delay does not run on the manual clock, which is not advanced meanwhile.
  h.script(answers("POST /goal/execute-sync",
                   boost::json::array{{{"delayMs", 3000}, {"body", {{"success", true}}}}}));
  put_active();
  h.set_app_handle();
  h.run(h.scheduler().ensure_continuation("goal_1", 0));
  ASSERT_TRUE(eventually([&] { return turns_posted() == 1; }));
  // Due at once while the turn runs: neither overlaps the step nor is dropped as a conflict.
  h.scheduler().request_continuation("goal_1", 0);
  h.scheduler().request_continuation("goal_1", 0);
  // Zero waiting means that both requests have come due and left the timer stage while the step
  // still runs.
  ASSERT_TRUE(eventually([&] { return h.continuations_waiting() == 0; }));
  auto sleeps = h.wait_for_sleeps(1);
  ASSERT_TRUE(sleeps);
  EXPECT_EQ(*sleeps, std::vector<milliseconds>{seconds(3)})
      << "the step's failure keeps its delay over what came due meanwhile";
  EXPECT_EQ(turns_posted(), 1u);
  EXPECT_EQ(h.goal("goal_1")->consecutive_failures, 1u);
  EXPECT_FALSE(h.log().contains("deferred"));
  EXPECT_EQ(h.continuations_waiting(), 1u);
  // The retry is the one continuation left, so a single advance of 3 seconds leads to the second
  // turn.
  h.clock().advance(seconds(3));
  EXPECT_TRUE(eventually([&] { return turns_posted() == 2; }));
}

TEST_F(GoalContinuation, a_turn_the_sidecar_left_unconfirmed_is_stopped_before_anything_else) {
  // The flag tells whether the stop was acknowledged. That alone decides between counting the
  // failure with a retry and leaving the goal untouched.
  struct Case {
    std::string name;
    boost::json::array stop_answers;
    bool confirmed;
    std::string line;
  };
  std::vector<Case> const cases{
      {"stop confirmed", boost::json::array{{{"body", {{"success", true}}}}}, true,
       "[Goal] Continuation goal_1 failure #1; retrying in 3s: [sidecar] HTTP request failed: "},
      {"stop refused", boost::json::array{{{"body", {{"success", false}, {"error", "busy"}}}}},
       false, "termination is unconfirmed; preserving exact authority: busy"},
      {"stop not answered", boost::json::array{{{"status", 404}, {"body", ""}}}, false,
       "termination is unconfirmed; preserving exact authority: /goal/stop returned HTTP 404 Not "
       "Found: "},
  };
  h.set_app_handle();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The sidecar closes the connection instead of answering the turn, so the caller cannot know
    // whether the turn is still running. That uncertainty is what makes the step send a stop.
    h.script({{"routes",
               {{"POST /goal/execute-sync", boost::json::array{{{"close", true}}}},
                {"POST /goal/stop", c.stop_answers}}}});
    // Puts a new goal with no failures over the last one, so the confirmed case counts failure 1
    // and the others must stay at 0.
    put_active();
    // Requests from earlier cases remain recorded, so only the growth by one is checked.
    auto const stops_before = h.bodies("POST", "/goal/stop").size();
    auto next = h.run(h.scheduler().run_once("goal_1"));
    EXPECT_TRUE(h.log().contains(c.line));
    auto const stops = h.bodies("POST", "/goal/stop");
    ASSERT_EQ(stops.size(), stops_before + 1);
    auto const turn = h.bodies("POST", "/goal/execute-sync").back();
    // The stop must name the queue id of the very turn that was just posted, not merely the goal.
    EXPECT_EQ(stops.back(),
              (boost::json::value{{"goalId", "goal_1"}, {"queueId", turn.at("queueId")}}));
    if (c.confirmed) {
      EXPECT_EQ(next, 3u);
      EXPECT_EQ(h.goal("goal_1")->consecutive_failures, 1u);
    } else {
      EXPECT_EQ(next, std::nullopt) << "an unconfirmed end keeps everything as it is";
      EXPECT_EQ(h.goal("goal_1")->consecutive_failures, 0u);
    }
  }
}

// The sidecar claims the turn while it runs (as the management API's claim would), then
// answers without settling it: the step settles it as the sidecar's finalize would have.
TEST(GoalTurnSettlement, a_failed_turn_that_still_holds_the_goal_is_settled_by_the_step) {
  // The flag chooses whether the claim names the running sidecar's generation or a different one.
  struct Case {
    std::string name;
    bool replaced_sidecar;
  };
  for (auto const& c : std::vector<Case>{{"same sidecar", false}, {"replaced sidecar", true}}) {
    SCOPED_TRACE(c.name);
    // A harness for each case lets both use goal_1 and s1 with sleeps, log and turns counted from
    // zero.
    GoalHarness local;
    // The 1500 ms before the answer are the window in which the test writes the claim into the
    // stored goal.
    local.script(answers("POST /goal/execute-sync",
                         boost::json::array{{{"delayMs", 1500}, {"body", {{"success", true}}}}}));
    auto goal = testing::active_goal("goal_1", "s1", local.workspace(), local.manager().now());
    local.put(goal);
    local.set_app_handle();
    local.run(local.scheduler().ensure_continuation("goal_1", 0));
    ASSERT_TRUE(eventually([&] { return local.bodies("POST", "/goal/execute-sync").size() == 1; }));
    auto const posted = local.bodies("POST", "/goal/execute-sync")[0];
    std::uint64_t generation = 0;
    {
      // The inner scope releases the registry's mutex before the test goes on to use the harness.
      std::lock_guard lock(local.registry()->mutex);
      // A session without a generation reads as 0, which the assertion below rejects.
      generation = local.registry()->manager.generation_for("s1").value_or(0);
    }
    ASSERT_NE(generation, 0u);
    // The claim copies the queue id from the posted request, so the step recognises the turn as
    // its own. For the replaced case the generation is off by 100, for example 101 where the
    // registry has 1.
    goal.current_turn =
        GoalTurnAuthority{.queue_id = std::string(posted.at("queueId").as_string()),
                          .kind = GoalTurnKind::continuation,
                          .turn_number = 1,
                          .sidecar_generation = c.replaced_sidecar ? generation + 100 : generation,
                          .created_at = local.manager().now()};
    local.put(goal);

    if (!c.replaced_sidecar) {
      auto sleeps = local.wait_for_sleeps(1);
      ASSERT_TRUE(sleeps);
      EXPECT_EQ(sleeps->back(), seconds(3)) << "the settlement arms the table's delay";
      auto after = *local.goal("goal_1");
      EXPECT_EQ(after.consecutive_failures, 1u);
      // Compare the unclaimed turns of the first test, which leave the count at 0: holding the
      // goal is what makes this turn count as executed.
      EXPECT_EQ(after.turn_count, 1u) << "a settled turn is counted";
      EXPECT_FALSE(after.current_turn);
      EXPECT_FALSE(local.log().contains("failure #"))
          << "the settlement counts without a retry line";
    } else {
      // Only the authority is withdrawn, and the next turn goes out at once.
      ASSERT_TRUE(
          eventually([&] { return local.bodies("POST", "/goal/execute-sync").size() == 2; }));
      // The second turn's answer is held back for 1500 ms as well, so these reads come before its
      // failure could be counted or arm a sleep.
      auto after = *local.goal("goal_1");
      EXPECT_EQ(after.consecutive_failures, 0u);
      EXPECT_EQ(after.turn_count, 0u);
      EXPECT_TRUE(local.sleeps().empty());
    }
  }
}

TEST_F(GoalContinuation, a_deadline_is_reached_through_slices_of_the_wall_clock) {
  h.set_app_handle();
  auto goal = put_active();
  // Paused, so no continuation can run and the end must come from the deadline timer. It also
  // shows that a pause does not suspend the deadline.
  goal.status = GoalStatus::paused;
  goal.end_conditions.deadline = plus(h.manager().now(), seconds(45));
  h.put(goal);
  h.run(h.scheduler().ensure_deadline("goal_1"));
  ASSERT_TRUE(h.wait_for_sleeps(1));
  h.clock().advance(seconds(30));
  auto sleeps = h.wait_for_sleeps(2);
  ASSERT_TRUE(sleeps);
  // One sleep lasts at most 30 seconds, so 45 seconds are split into 30 and the remaining 15.
  EXPECT_EQ(*sleeps, (std::vector<milliseconds>{seconds(30), seconds(15)}));
  EXPECT_EQ(status("goal_1"), GoalStatus::paused);
  h.clock().advance(seconds(15));
  ASSERT_TRUE(eventually([&] { return status("goal_1") == GoalStatus::canceled; }));
  EXPECT_EQ(h.goal("goal_1")->terminal_reason, "Goal deadline reached");
  ASSERT_TRUE(eventually([&] { return h.notifier().shown().size() == 1; }));
  EXPECT_EQ(h.notifier().shown()[0].title, "目标已停止");
  EXPECT_EQ(h.notifier().shown()[0].body, "Ship the release · Goal deadline reached");
  EXPECT_TRUE(eventually([&] { return h.deadlines_waiting() == 0; }));
}

TEST_F(GoalContinuation, a_deadline_follows_the_wall_clock_and_its_changes) {
  h.set_app_handle();
  // The callback acts while the first slice is asleep, and slices is the number of sleeps the case
  // may add. A deadline already past needs neither.
  struct Case {
    std::string name;
    milliseconds ahead;
    std::function<void(GoalHarness&, UtcDateTime deadline)> after_first_slice;
    std::size_t slices;
  };
  std::vector<Case> const cases{
      {"already past", seconds(-5), nullptr, 0},
      {"wall clock moved past it", std::chrono::hours(2),
       [](GoalHarness& h, UtcDateTime deadline) {
         // Sets the wall clock one second past the deadline, then ends the 30 second slice. On
         // waking, the timer reads the wall clock again and ends the goal after one slice;
         // counting elapsed time instead would take 240 slices for two hours.
         h.clock().set_system_now(milliseconds(time::unix_millis(deadline) + 1000));
         h.clock().advance(seconds(30));
       },
       1},
  };
  int number = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const id = "goal_" + std::to_string(++number);
    auto goal =
        testing::active_goal(id, "s" + std::to_string(number), h.workspace(), h.manager().now());
    goal.status = GoalStatus::paused;
    goal.end_conditions.deadline = plus(h.manager().now(), c.ahead);
    h.put(goal);
    // Sleeps add up across the cases, so the count from before arming is the base for the
    // comparison.
    auto const before = h.sleeps().size();
    h.run(h.scheduler().ensure_deadline(id));
    // A null callback tests as false, so the past deadline goes straight to the check for the
    // ended goal.
    if (c.after_first_slice) {
      ASSERT_TRUE(h.wait_for_sleeps(before + 1));
      c.after_first_slice(h, *goal.end_conditions.deadline);
    }
    ASSERT_TRUE(eventually([&] { return status(id) == GoalStatus::canceled; }));
    EXPECT_EQ(h.sleeps().size(), before + c.slices);
  }
}

TEST_F(GoalContinuation, a_changed_removed_or_cancelled_deadline_leaves_no_old_timer) {
  h.set_app_handle();
  auto goal = put_active();
  goal.status = GoalStatus::paused;
  goal.end_conditions.deadline = plus(h.manager().now(), seconds(45));
  h.put(goal);
  h.run(h.scheduler().ensure_deadline("goal_1"));
  ASSERT_TRUE(h.wait_for_sleeps(1));

  // Re-armed for an earlier deadline: the first timer is gone.
  goal.end_conditions.deadline = plus(h.manager().now(), seconds(20));
  h.put(goal);
  h.run(h.scheduler().ensure_deadline("goal_1"));
  auto sleeps = h.wait_for_sleeps(2);
  ASSERT_TRUE(sleeps);
  // The clock has not moved, so the new deadline is the full 20 seconds away and fits in one
  // slice.
  EXPECT_EQ(sleeps->back(), seconds(20));

  // The deadline removed: arming only cancels.
  goal.end_conditions.deadline.reset();
  h.put(goal);
  h.run(h.scheduler().ensure_deadline("goal_1"));
  // No sleeper left at all means that the replaced timer is gone as well as the second one.
  EXPECT_TRUE(eventually([&] { return h.clock().sleeper_count() == 0; }));
  EXPECT_EQ(h.deadlines_waiting(), 0u);

  // Armed again and cancelled: its end never comes.
  goal.end_conditions.deadline = plus(h.manager().now(), seconds(5));
  h.put(goal);
  h.run(h.scheduler().ensure_deadline("goal_1"));
  ASSERT_TRUE(h.wait_for_sleeps(3));
  h.run(h.manager().cancel_deadline("goal_1"));
  EXPECT_TRUE(eventually([&] { return h.clock().sleeper_count() == 0; }));
  // Sixty seconds pass all three deadlines used here, 45, 20 and 5, so any timer left behind would
  // have ended the goal. The status stays paused and no fourth sleep appears.
  h.clock().advance(seconds(60));
  EXPECT_EQ(status("goal_1"), GoalStatus::paused);
  EXPECT_EQ(h.sleeps().size(), 3u);
}

}  // namespace
}  // namespace quillop::session_goal

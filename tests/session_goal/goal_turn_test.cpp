// One goal turn through the session's sidecar (the fake sidecar).

#include "session_goal/goal_turn.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "session_goal/timer_support.hpp"
#include "session_goal/wake_lock.hpp"
#include "sidecar/manager.hpp"
#include "time/uuid.hpp"

namespace quillop::session_goal {
namespace {

using testing::GoalHarness;

// Every acquire() fails with a message, which lets a test check that the turn still goes out and
// that the message reaches the log.
class RefusingWakeLock final : public WakeLock {
 public:
  boost::asio::awaitable<std::expected<std::unique_ptr<WakeLockGuard>, std::string>> acquire(
      std::string) override {
    co_return std::unexpected(std::string("no power assertion today"));
  }
};

// Scripts one answer for the turn's route: the key joins method and path, and the value is a list
// holding a single response with `body`.
boost::json::object answering(boost::json::object body) {
  return {
      {"routes", {{"POST /goal/execute-sync", boost::json::array{{{"body", std::move(body)}}}}}}};
}

// The registry's mutex is held for the whole lookup, because the sidecar code may change the
// owners on another thread.
bool goal_owns(GoalHarness& h, std::string const& session_id, std::string const& goal_id) {
  std::lock_guard lock(h.registry()->mutex);
  auto const owners = h.registry()->manager.session_owners(session_id);
  return std::find(owners.begin(), owners.end(), sidecar::SidecarOwner::goal(goal_id)) !=
         owners.end();
}

// The numbers differ from each other so that a mixed-up field shows in the payload: turn_count 2
// makes the next turn 3, and expectedControlRevision must come out as 4 (control_revision), not 9
// (revision).
SessionGoal turn_goal(GoalHarness& h) {
  auto goal = testing::active_goal("goal_1", "s1", h.workspace(), h.manager().now());
  goal.turn_count = 2;
  goal.control_revision = 4;
  goal.revision = 9;
  goal.permission_mode = "plan";
  goal.end_conditions.ai_can_exit = false;
  return goal;
}

TEST(GoalTurn, a_turn_posts_its_payload_and_holds_the_wake_lock_only_while_it_runs) {
  GoalHarness h;
  h.script(answering({{"success", true}, {"aiRequestedExit", true}}));
  auto goal = turn_goal(h);
  h.put(goal);
  auto request = prepare_continuation_request(goal);
  EXPECT_EQ(request.turn_number, 3u);
  EXPECT_EQ(request.expected_control_revision, 4u);
  EXPECT_TRUE(time::is_hyphenated_uuid(request.queue_id));
  // A hyphenated UUID has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(request.queue_id.size(), 36u);

  auto answer = h.run(execute(h.run(h.service()->manager()), h.handle(), request));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->success);
  EXPECT_EQ(answer->ai_requested_exit, true);
  auto const sent = h.bodies("POST", "/goal/execute-sync");
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the serialized text pins the order of the keys as well as their values. The queue id
  // differs from run to run, so it is spliced in from the request.
  EXPECT_EQ(
      boost::json::serialize(sent[0]),
      R"({"goalId":"goal_1","objective":"Ship the release","sessionId":"s1","turnNumber":3,"aiCanExit":false,)"
      R"("permissionMode":"plan","queueId":")" +
          request.queue_id + R"(","expectedControlRevision":4})");
  EXPECT_TRUE(h.log().contains("[Goal] Dispatching continuation goal_1 turn 3 for Session s1"));
  EXPECT_TRUE(h.log().contains("(isNew=false)")) << "the port is known when the turn goes out";
  EXPECT_TRUE(h.log().contains("detail.executionId=goal_1 detail.statusCode=200"));
  // The lock's reasons outlive its release, so this shows it was taken once, and the zero below
  // shows it was given back.
  EXPECT_EQ(h.wake_lock().reasons(), std::vector<std::string>{"Goal goal_1"});
  EXPECT_EQ(h.wake_lock().held(), 0u);
  EXPECT_TRUE(goal_owns(h, "s1", "goal_1")) << "the goal keeps its sidecar between turns";
  EXPECT_EQ(*h.goal("goal_1"), goal) << "a turn changes no goal";
}

// execute() compares the goal with the request again once the sidecar is up. Each case changes the
// goal in one way that must make this comparison fail, and all of them give the same error.
TEST(GoalTurn, a_goal_that_changed_while_its_sidecar_started_sends_nothing) {
  struct Case {
    std::string name;
    std::function<void(SessionGoal&)> change;
    // A goal that is no longer active gives up its hold on the sidecar. One that is still active,
    // with a newer control revision or a claimed turn, keeps it.
    bool keeps_owner;
  };
  std::vector<Case> const cases{
      {"paused", [](SessionGoal& goal) { goal.status = GoalStatus::paused; }, false},
      {"canceled", [](SessionGoal& goal) { goal.status = GoalStatus::canceled; }, false},
      {"control moved", [](SessionGoal& goal) { goal.control_revision += 1; }, true},
      {"turn claimed",
       [](SessionGoal& goal) {
         goal.current_turn = GoalTurnAuthority{.queue_id = "q-user",
                                               .kind = GoalTurnKind::user_query,
                                               .turn_number = 3,
                                               .sidecar_generation = 1,
                                               .created_at = goal.updated_at};
       },
       true},
  };
  GoalHarness h;
  h.script(answering({{"success", true}}));
  int number = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto goal = turn_goal(h);
    // Every case has its own goal and session, because the harness is shared and owners left by
    // one case would otherwise show up in the next.
    goal.id = "goal_" + std::to_string(++number);
    goal.session_id = "s" + std::to_string(number);
    // The request is taken from the unchanged goal and only the changed goal is stored, which
    // reproduces a change made while the sidecar was starting.
    auto const request = prepare_continuation_request(goal);
    c.change(goal);
    h.put(goal);
    auto answer = h.run(execute(h.run(h.service()->manager()), h.handle(), request));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Goal changed while its Sidecar was starting");
    EXPECT_EQ(goal_owns(h, goal.session_id, goal.id), c.keeps_owner);
  }
  // Checked after the loop, so it covers all the cases at once.
  EXPECT_TRUE(h.bodies("POST", "/goal/execute-sync").empty());
  EXPECT_FALSE(h.log().contains("[Goal] Dispatching continuation"));
}

TEST(GoalTurn, a_refused_wake_lock_does_not_hold_the_turn_back) {
  GoalHarness h(std::make_shared<RefusingWakeLock>());
  h.script(answering({{"success", false}, {"error", "model refused"}}));
  auto goal = turn_goal(h);
  h.put(goal);
  auto answer =
      h.run(execute(h.run(h.service()->manager()), h.handle(), prepare_continuation_request(goal)));
  // The outer result only says that the exchange worked. The sidecar's own refusal arrives inside
  // it, as success=false with its error text.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(answer->success);
  EXPECT_EQ(answer->error, "model refused");
  EXPECT_EQ(h.log().level_of(
                "[Goal] Wake-lock acquire failed for goal_1: no power assertion today; continuing"),
            log::LogLevel::warn);
  EXPECT_EQ(h.bodies("POST", "/goal/execute-sync").size(), 1u);
}

TEST(GoalTurn, a_turn_without_a_sidecar_registry_never_goes_out) {
  GoalHarness h;
  auto goal = turn_goal(h);
  h.put(goal);
  auto handle = h.handle();
  // The goal itself is stored and active, so the null registry is what produces the error below.
  handle.sessions.registry = nullptr;
  auto answer =
      h.run(execute(h.run(h.service()->manager()), handle, prepare_continuation_request(goal)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "SidecarManager state not available");
}

}  // namespace
}  // namespace quillop::session_goal

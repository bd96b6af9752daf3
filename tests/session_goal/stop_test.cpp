/*
 * Follows a goal's stop from the manager to POST /goal/stop on a fake sidecar and back into the
 * stored goal. The fixture opens the manager and starts the sidecar for session s1 first, because
 * both the stop request and the turn's generation depend on a running one. Each test scripts the
 * answers before it calls the manager, then reads the recorded requests, the store and the change
 * events. The manager's time comes from a clock the tests advance by hand, so the limit on a
 * silent sidecar is checked to the millisecond.
 */
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <future>
#include <string>
#include <vector>

#include "goal_fixture.hpp"
#include "session_goal/manager.hpp"
#include "session_sidecar/session_lifecycle.hpp"

namespace quillop::session_goal {
namespace {

using testing::goal_of;
using testing::turn_of;
using namespace std::chrono_literals;

// Goal-scoped stops against the scriptable fake sidecar of one session, ensured with the
// goal as its owner.
class StopAgainstSidecar : public testing::GoalManagerFixture {
 protected:
  // The context comes first, since the manager, the app handle and the sidecar build on it.
  // Ensuring the sidecar with g1 as owner is what later lets a test see that claim end.
  void SetUp() override {
    context_ = sessions(resources_.dir());
    open();
    give_app_handle(context_);
    auto ensured = run(session_sidecar::session_lifecycle::
                           ensure_session_sidecar_with_runtime_identity_override_lifecycle(
                               *context_, session_sidecar::session_lifecycle::EnsureRequest{
                                              .session_id = "s1",
                                              .workspace_path = resources_.dir().string(),
                                              .owner = sidecar::SidecarOwner::goal("g1"),
                                              .runtime_override = std::nullopt,
                                              .runtime_source_override = std::nullopt}));
    ASSERT_TRUE(ensured) << ensured.error().text();
    std::lock_guard lock(registry_->mutex);
    // Dereferenced without a check because the sidecar was ensured just above. A held turn needs
    // this live generation to name the sidecar that runs it.
    generation_ = *registry_->manager.generation_for("s1");
  }

  void TearDown() override {
    // The sidecars end before the resources they run from and the port lock go.
    std::lock_guard lock(registry_->mutex);
    registry_->manager.stop_all();
  }

  // The answers are used in order, one for each stop request: a refusal followed by a success
  // makes the first stop fail and the second pass.
  void answer_stops(boost::json::array answers) const {
    resources_.configure({{"routes", {{"POST /goal/stop", std::move(answers)}}}});
  }
  // Reads the requests recorded since the sidecar started, so the bodies add up over several stops
  // within a test.
  std::vector<std::string> stop_bodies() const {
    std::vector<std::string> bodies;
    for (auto& event : resources_.events("request"))
      if (event.at("method").as_string() == "POST" && event.at("url").as_string() == "/goal/stop")
        bodies.emplace_back(event.at("body").as_string());
    return bodies;
  }
  bool goal_owns(std::string const& goal_id) const {
    std::lock_guard lock(registry_->mutex);
    auto const owners = registry_->manager.session_owners("s1");
    return std::find(owners.begin(), owners.end(), sidecar::SidecarOwner::goal(goal_id)) !=
           owners.end();
  }

  // Members are destroyed in reverse order: the context goes before the resources, and the sweep
  // goes last.
  test_support::SidecarSweep sweep_;
  test_support::FakeResources resources_;
  std::shared_ptr<session_sidecar::SessionContext> context_;
  std::uint64_t generation_ = 0;
};

// A stop counts as confirmed on a boolean true in success or alreadyStopped, under a successful
// HTTP status. The text "true" is not enough, and a 500 fails even though its body says success.
TEST_F(StopAgainstSidecar, confirms_a_stop_only_as_the_sidecar_words_it) {
  struct Case {
    std::string name;
    boost::json::object answer;
    std::optional<std::string> error;  // none: confirmed
  };
  std::vector<Case> const cases{
      {"success", {{"body", {{"success", true}}}}, std::nullopt},
      {"already stopped", {{"body", {{"success", false}, {"alreadyStopped", true}}}}, std::nullopt},
      {"success as a text",
       {{"body", {{"success", "true"}}}},
       "SessionEngine did not confirm the Goal-scoped stop"},
      {"refused with a reason", {{"body", {{"success", false}, {"error", "busy"}}}}, "busy"},
      {"not an object",
       {{"body", boost::json::array{true}}},
       "SessionEngine did not confirm the Goal-scoped stop"},
      {"a server error",
       {{"status", 500}, {"body", {{"success", true}}}},
       R"(/goal/stop returned HTTP 500 Internal Server Error: {"success":true})"},
      {"an empty answer", {{"body", ""}}, "parse /goal/stop response: "},
  };
  // The goal is passed in and never stored here: stop_goal_turn works from its argument.
  auto const goal = goal_of("g1", "s1");
  for (auto const& item : cases) {
    answer_stops({item.answer});
    auto stopped = run(manager_->stop_goal_turn(goal, std::nullopt));
    if (!item.error) {
      EXPECT_TRUE(stopped) << item.name << ": " << stopped.error();
    } else {
      ASSERT_FALSE(stopped) << item.name;
      // Compared as a prefix, so the JSON parser's own wording after "parse /goal/stop response: "
      // stays free.
      EXPECT_TRUE(stopped.error().starts_with(*item.error)) << item.name << ": " << stopped.error();
    }
  }
  answer_stops({{{"body", {{"success", true}}}}});
  ASSERT_TRUE(run(manager_->stop_goal_turn(goal, "q7")));
  auto const bodies = stop_bodies();
  // Seven cases and the stop with q7 make eight requests: a failed stop is not sent again. Without
  // a queue id the key is still written, as null.
  ASSERT_EQ(bodies.size(), cases.size() + 1);
  EXPECT_EQ(bodies.front(), R"({"goalId":"g1","queueId":null})");
  EXPECT_EQ(bodies.back(), R"({"goalId":"g1","queueId":"q7"})");
}

TEST_F(StopAgainstSidecar, a_silent_sidecar_fails_the_stop_once_its_limit_passed) {
  // The response head is held back for ten minutes, so within this test only the manager's own
  // limit can end the stop.
  answer_stops({{{"headDelayMs", 600'000}, {"body", {{"success", true}}}}});
  std::promise<std::expected<void, std::string>> promise;
  auto done = promise.get_future();
  // The lambda captures nothing and takes its values as parameters, which the coroutine frame
  // keeps after the lambda object is gone. The promise is a reference and must outlive the
  // coroutine.
  auto body =
      [](std::shared_ptr<SessionGoalManager> manager,
         std::promise<std::expected<void, std::string>>& out) -> boost::asio::awaitable<void> {
    out.set_value(co_await manager->stop_goal_turn(goal_of("g1", "s1"), std::nullopt));
  };
  runtime_->spawn(body(manager_, promise)).detach();
  // The clock may move only once the limit's sleep is armed and the request has arrived; an
  // earlier advance would not count towards the limit.
  ASSERT_TRUE(test_support::eventually(
      [&] { return clock_.sleeper_count() > 0 && !stop_bodies().empty(); }));
  // One millisecond short of the limit the stop must still be open; the last millisecond below
  // ends it. The waits on the future run in real time.
  clock_.advance(GoalTimings{}.stop_limit - 1ms);
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  clock_.advance(1ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto stopped = done.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("request /goal/stop: ")) << stopped.error();
}

TEST_F(StopAgainstSidecar, a_cancel_during_a_held_turn_stores_the_cancel_then_withdraws_the_turn) {
  auto held = goal_of("g1", "s1");
  held.current_turn = turn_of("q1", generation_);
  ASSERT_TRUE(run(manager_->commit_map<void>([&](GoalMap& map) -> GoalResult<void> {
    map.insert_or_assign("s1", held);
    return {};
  })));
  // The first stop is refused and the second confirmed, so the same cancel is seen both halfway
  // and complete.
  answer_stops({{{"body", {{"success", false}, {"error", "turn still running"}}}},
                {{"body", {{"success", true}}}}});

  auto refused = run(manager_->cancel_goal_and_stop("g1", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Goal canceled, but exact runtime stop was not confirmed: turn still running");
  // The cancel is stored although the stop failed. The turn and the goal's claim on the sidecar
  // stay, because the turn may still be running.
  auto kept = *stored("g1");
  EXPECT_EQ(kept.status, GoalStatus::canceled);
  EXPECT_EQ(kept.current_turn, held.current_turn);
  EXPECT_TRUE(goal_owns("g1"));
  EXPECT_EQ(changes().size(), 1u);

  auto canceled = run(manager_->cancel_goal_and_stop("g1", std::nullopt));
  ASSERT_TRUE(canceled) << canceled.error().text();
  EXPECT_FALSE(canceled->current_turn);
  // Two stored changes over both calls: the cancel and the withdrawal of the turn. Only the cancel
  // raises the control revision, hence +1 below.
  EXPECT_EQ(canceled->revision, held.revision + 2);
  EXPECT_EQ(canceled->control_revision, held.control_revision + 1);
  EXPECT_EQ(changes().size(), 2u) << "the cancel once, the withdrawal once";
  EXPECT_EQ(notifier_->shown().size(), 1u) << "a repeated cancel repeats only the clean-up";
  EXPECT_EQ(stop_bodies(), (std::vector<std::string>{R"({"goalId":"g1","queueId":"q1"})",
                                                     R"({"goalId":"g1","queueId":"q1"})"}));
  // The claim may be released after the call has returned, so it is polled for.
  EXPECT_TRUE(test_support::eventually([&] { return !goal_owns("g1"); }))
      << "the goal's claim on the sidecar ends";
  EXPECT_TRUE(continuations().empty());
}

}  // namespace
}  // namespace quillop::session_goal

// The goal update route through its handler, over a goal manager on a scratch store: the
// plain refusals of the fields and the look-up, the order of the queue id, header and
// registry checks, the manager's tests of the calling sidecar and its turn, and what a
// model's terminal update does to the goal, its timers, its events and its notification.
#include "control_plane/goal_update_routes.hpp"

#include "control_plane/goal_route_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>
#include <variant>

namespace quillop::control_plane {
namespace {

namespace api = net::management_api;
using session_goal::GoalStatus;
using session_goal::SessionGoal;
using testing::keys_of;
using testing::kGeneration;
using testing::parsed;
using testing::post;
using testing::sample_goal;

boost::json::object update_body(std::string status = "complete",
                                std::optional<std::string> queue_id = "q-1",
                                std::string goal_id = "goal_a", std::string session_id = "s-1") {
  boost::json::object body{{"sessionId", std::move(session_id)},
                           {"goalId", std::move(goal_id)},
                           {"status", std::move(status)}};
  // Without a queue id the member is left out altogether, not written as null, so the test sees
  // how a missing member is treated.
  if (queue_id) body["queueId"] = *queue_id;
  return body;
}

// The form of the refusals made on the fields and the look-up: no `code` and no `goal`. Comparing
// whole objects with it also proves that neither member slipped in.
boost::json::object plain(std::string error) {
  return {{"error", std::move(error)}, {"ok", false}};
}

class GoalUpdateRoutes : public testing::GoalRouteFixture {
 protected:
  // Gives the answer before parsing, for tests that look at the exact text and the order of
  // members, which comparing parsed objects would not show.
  api::Answer raw_update(boost::json::value const& body,
                         std::optional<std::string> generation = std::to_string(kGeneration)) {
    return run(goal_update_handler(context, post("/api/goal/update", body, generation)));
  }
  boost::json::object update(boost::json::value const& body,
                             std::optional<std::string> generation = std::to_string(kGeneration)) {
    return parsed(raw_update(body, generation));
  }

  // An active goal of s-1 whose current turn q-1 (number 3) belongs to the sidecar of
  // `kGeneration`, which is the session's.
  static SessionGoal running_goal() {
    auto goal = sample_goal("goal_a", "s-1");
    goal.turn_count = 2;
    // Switched on explicitly, so that an empty list of notifications after a refusal is due to the
    // refusal and not to the goal's own setting.
    goal.notify_enabled = true;
    goal.current_turn = session_goal::testing::turn_of("q-1", kGeneration, 3);
    return goal;
  }
  // The goal is recorded as an owner of the session's sidecar so that a test can tell whether an
  // update releases it. The registry's mutex is held for the change, as it is in `owners_of` when
  // the owners are read.
  void open_running(SessionGoal goal = running_goal()) {
    open_with({std::move(goal)});
    live_sidecar("s-1", kGeneration);
    {
      std::lock_guard lock(registry_->mutex);
      registry_->manager.add_session_owner("s-1", sidecar::SidecarOwner::goal("goal_a"));
    }
  }
};

TEST_F(GoalUpdateRoutes, refusals_come_in_order_and_change_nothing) {
  open_running();
  auto const found = *stored("goal_a");
  auto const view = goal_view_json(found);
  auto other_workspace = update_body();
  other_workspace["workspacePath"] = "/work/elsewhere";

  struct Case {
    char const* what;
    boost::json::value body;
    std::optional<std::string> generation;
    boost::json::object expected;
  };
  // Each case up to the missing header also sends no generation, so its answer shows that its own
  // check comes before the header's. Ids are trimmed, so " \t" counts as blank, but the status is
  // compared exactly: " complete" is refused. The goal is looked up by session, which is why the
  // unknown id goal_b is answered with the view of goal_a.
  Case const cases[] = {
      {"a blank goal id", update_body("complete", "q-1", " \t"), std::nullopt,
       plain("sessionId and goalId are required")},
      {"a status in other letter case", update_body("Complete"), std::nullopt,
       plain("Unsupported Goal status 'Complete'. Use complete or blocked.")},
      {"a status with a blank before it", update_body(" complete"), std::nullopt,
       plain("Unsupported Goal status ' complete'. Use complete or blocked.")},
      {"a cancel, which is the user's", update_body("canceled"), std::nullopt,
       plain("Unsupported Goal status 'canceled'. Use complete or blocked.")},
      {"a session without a goal", update_body("complete", "q-1", "goal_a", "s-9"), std::nullopt,
       plain("No active Goal in current session")},
      {"another workspace", other_workspace, std::nullopt,
       plain("No active Goal in current session")},
      {"another goal id",
       update_body("complete", "q-1", "goal_b"),
       std::nullopt,
       {{"code", "goal_changed"},
        {"error", "goal_changed: Goal identity changed before terminal update"},
        {"goal", view},
        {"ok", false}}},
      // The queue id is checked before the header, so a missing header does not show.
      {"no queue id and no header",
       update_body("complete", std::nullopt),
       std::nullopt,
       {{"code", "stale_turn"},
        {"error", "stale_turn: Goal terminal update requires current turn authority"},
        {"goal", view},
        {"ok", false}}},
      {"no header",
       update_body(),
       std::nullopt,
       {{"code", "invalid_request"},
        {"error", "A valid Sidecar generation is required"},
        {"ok", false}}},
      {"a queue id that is not the current turn's",
       update_body("complete", "q-0"),
       std::to_string(kGeneration),
       {{"code", "stale_turn"},
        {"error", "stale_turn: Goal turn authority is no longer current"},
        {"goal", view},
        {"ok", false}}},
  };
  for (auto const& c : cases) EXPECT_EQ(update(c.body, c.generation), c.expected) << c.what;

  // The plain refusal is written as a sorted map.
  EXPECT_EQ(
      raw_update(update_body("Complete")).body,
      R"({"error":"Unsupported Goal status 'Complete'. Use complete or blocked.","ok":false})");

  SidecarStateCell empty;
  // The body and the header are now valid, so the request gets past the earlier checks and stops
  // at the registry that was never set.
  context.sidecars = &empty;
  EXPECT_EQ(update(update_body()),
            (boost::json::object{{"code", "management_unavailable"},
                                 {"error", "Sidecar manager is not initialized"},
                                 {"ok", false}}));
  EXPECT_EQ(*stored("goal_a"), found);
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(notifier_->shown().empty());
}

TEST_F(GoalUpdateRoutes,
       an_update_from_an_older_sidecar_generation_is_stale_even_for_its_own_turn) {
  open_running();
  // Registers s-1 again at generation 8 on the port of the same origin. The update then presents 7
  // with q-1, which does match the goal's turn, so the refusal can come only from the session
  // having a newer sidecar.
  register_sidecar("s-1", kGeneration + 1, origins.front()->port());
  auto answer = update(update_body());
  EXPECT_EQ(answer.at("code"), "stale_turn");
  EXPECT_EQ(answer.at("error"), "stale_turn: Model terminal update belongs to a previous Sidecar");
  EXPECT_EQ(answer.at("goal").at("status"), "active");
  EXPECT_EQ(*stored("goal_a"), running_goal());

  // The new sidecar does not hold the turn either.
  auto newer = update(update_body(), std::to_string(kGeneration + 1));
  // Two separate tests are at work: the caller must be the session's present sidecar, and it must
  // hold the turn. Generation 8 passes the first and fails the second, because the turn was given
  // to 7, hence the different text.
  EXPECT_EQ(newer.at("error"), "stale_turn: Goal turn authority is no longer current");
  EXPECT_TRUE(changes().empty());
}

TEST_F(GoalUpdateRoutes, a_goal_that_the_model_may_not_end_answers_a_plain_goal_error) {
  auto goal = running_goal();
  // The caller is current and holds the turn, so the goal's own end condition is what refuses. The
  // error is of the plain kind: its code is `goal_error` and its text has no prefix.
  goal.end_conditions.ai_can_exit = false;
  open_running(goal);
  auto answer = update(update_body());
  EXPECT_EQ(answer.at("code"), "goal_error");
  EXPECT_EQ(answer.at("error"), "This Goal does not allow AI to end it");
  EXPECT_EQ(answer.at("goal").at("status"), "active");
  EXPECT_EQ(stored("goal_a")->status, GoalStatus::active);
}

TEST_F(GoalUpdateRoutes, a_complete_update_ends_the_goal_keeping_its_turn_and_owner) {
  open_running();
  // Both tasks are put in place before the update, one in each timer map. Ending the goal must
  // cancel the two of them, whereas a pause is tested on continuations alone.
  auto continuation = waiting_task(manager_->continuations(), "goal_a");
  auto deadline = waiting_task(manager_->deadlines(), "goal_a");
  clock_.advance(std::chrono::seconds(2));

  // Blanks around the ids are trimmed before the look-up, and the em space U+2003 shows that this
  // is not limited to ASCII blanks.
  auto body = update_body("complete", "q-1", " goal_a\u2003", "s-1 ");
  body["reason"] = "";
  auto answer = raw_update(body);
  // Checked on the text because order matters: the goal begins with `id` and then `workspacePath`,
  // so its members are not sorted by name as those of a plain refusal are.
  EXPECT_TRUE(answer.body.starts_with(R"({"goal":{"id":"goal_a","workspacePath":)")) << answer.body;
  EXPECT_TRUE(answer.body.ends_with(R"(},"ok":true})")) << answer.body;
  auto const result = parsed(answer);
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"goal", "ok"}));
  auto const& view = result.at("goal").as_object();
  EXPECT_EQ(view.at("status"), "complete");
  EXPECT_EQ(view.at("terminalReason"), "") << "an empty reason stays an empty reason";
  EXPECT_EQ(view.at("revision"), 2);
  EXPECT_EQ(view.at("controlRevision"), 2);
  EXPECT_EQ(view.at("updatedAt"), "2023-11-14T22:13:22Z");
  EXPECT_EQ(view.at("isExecuting"), true) << "the running turn keeps its authority";

  EXPECT_TRUE(continuation->load());
  EXPECT_TRUE(deadline->load());
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].at("goal"), result.at("goal"));
  auto const shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "目标已完成");
  EXPECT_TRUE(goal_owns("s-1", "goal_a")) << "the route releases no owner";
  for (auto const& origin : origins) EXPECT_TRUE(origin->requests().empty()) << "nothing stopped";
  EXPECT_NE(test_support::read_file(store_path()).find("\"complete\""), std::string::npos);
}

TEST_F(GoalUpdateRoutes, a_blocked_update_without_reason_and_revisions_at_their_largest) {
  auto goal = running_goal();
  // The update would raise the revision by one; at the largest value it has to stay, since
  // wrapping would bring it to 0 and make the newest state look like the oldest.
  goal.revision = std::numeric_limits<std::uint64_t>::max();
  goal.terminal_reason = "left from before";
  open_running(goal);
  auto answer = update(update_body("blocked"));
  ASSERT_EQ(answer.at("ok"), true) << answer;
  auto const& view = answer.at("goal").as_object();
  EXPECT_EQ(view.at("status"), "blocked");
  // The update brings no reason, so the old text is removed and not kept beside the new status. An
  // absent reason thus differs from an empty one, which is stored and shown.
  EXPECT_FALSE(view.contains("terminalReason"));
  EXPECT_EQ(view.at("revision").to_number<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(notifier_->shown().at(0).title, "目标受阻");
}

// A goal that ended between the route's look-up and the transition is answered as it stands.
TEST_F(GoalUpdateRoutes, a_goal_already_ended_is_left_as_it_is_without_side_effects) {
  auto goal = running_goal();
  goal.status = GoalStatus::canceled;
  open_running(goal);
  auto deadline = waiting_task(manager_->deadlines(), "goal_a");
  // Calls the manager directly, with the goal already canceled, to stand in for an end that falls
  // after the look-up. The outer result is a success; the variant inside tells that nothing was
  // done. The goal it carries is still canceled, so the first end wins over the requested
  // `complete`.
  auto outcome = run(manager_->transition_terminal_authorized_from_sidecar(
      "goal_a", GoalStatus::complete, std::string("done"), std::string("q-1"), "s-1", kGeneration,
      registry_));
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(std::holds_alternative<session_goal::GoalAlreadyTerminal>(*outcome));
  EXPECT_EQ(std::get<session_goal::GoalAlreadyTerminal>(*outcome).goal.status,
            GoalStatus::canceled);
  // The deadline was put in the map after the goal had ended, and it stays uncancelled: this path
  // leaves timers alone, as well as events and notifications.
  EXPECT_FALSE(deadline->load());
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(notifier_->shown().empty());
}

TEST_F(GoalUpdateRoutes, the_route_is_registered_for_json_bodies) {
  open_running();
  api::Router router;
  ASSERT_TRUE(add_goal_update_routes(router, context));
  auto match = router.match("POST", "/api/goal/update");
  ASSERT_EQ(match.kind, api::RouteMatch::Kind::found);
  EXPECT_EQ(match.route->body, api::BodyUse::json);
  // The router reports the clash through its return value, so whoever sets up the routes has to
  // check the result.
  EXPECT_FALSE(add_goal_update_routes(router, context)) << "a second registration clashes";
}

}  // namespace
}  // namespace quillop::control_plane

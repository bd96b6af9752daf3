// The goal turn pause and finalize routes through their handlers, over a goal manager on a
// scratch store: the body reader's refusals, the order of the identity, header and registry
// checks, the answers' forms, and what a pause and a finalize do to the goal and its timers,
// including a finalize from a sidecar that does not own the turn.
#include "control_plane/goal_turn_routes.hpp"
#include "control_plane/goal_route_fixture.hpp"
#include "control_plane/goal_route_frame.hpp"

#include "json/json.hpp"
#include "net/management_api/exchange.hpp"
#include "session_goal/goal_fixture.hpp"
#include "session_goal/timings.hpp"
#include "support/fake_origin.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>

namespace quillop::control_plane {
namespace {

namespace api = net::management_api;
using testing::kGeneration;
using testing::keys_of;
using testing::parsed;
using testing::post;
using testing::sample_goal;
using session_goal::GoalMutationError;
using session_goal::GoalStatus;
using session_goal::SessionGoal;

session_goal::GoalTurnAuthority sample_turn(std::string queue_id, std::uint32_t number,
                                            std::uint64_t generation) {
  // The parameter orders differ: this helper takes the turn number before the generation, while
  // `turn_of` takes the generation first. Both are integers, so a swap would compile without an
  // error and give the turn a wrong generation, such as 3 where 7 was meant.
  return session_goal::testing::turn_of(std::move(queue_id), generation, number);
}

// The three members here are enough for a pause body. The defaults match `running_goal`, so a test
// names just the member it wants to be wrong. `workspacePath` is left out, and tests that need it
// add it afterwards.
boost::json::object identity_body(std::string goal_id, std::string queue_id = "q-1",
                                  std::string session_id = "s-1") {
  return {{"sessionId", std::move(session_id)},
          {"goalId", std::move(goal_id)},
          {"queueId", std::move(queue_id)}};
}

// `success` is the one member a finalize needs beyond the identity; the counts and texts may be
// missing. Tests put `durationMs`, `consumedTokens` or `error` into the returned object when they
// matter.
boost::json::object finalize_body(std::string goal_id, bool success, std::string queue_id = "q-1") {
  auto body = identity_body(std::move(goal_id), std::move(queue_id));
  body["success"] = success;
  return body;
}

class GoalTurnRoutes : public testing::GoalRouteFixture {
 protected:
  std::size_t stop_requests() const {
    std::size_t count = 0;
    // Sums over the origins of every sidecar the test started. The comparison yields a bool, which
    // adds 1 for a request to the stop route and 0 for another.
    for (auto const& origin : origins)
      for (auto const& seen : origin->requests()) count += seen.target == "/goal/stop";
    return count;
  }

  // A waiting task of `goal_id` in the continuations map; its flag tells whether it was
  // cancelled.
  std::shared_ptr<std::atomic<bool>> waiting_continuation(std::string const& goal_id) {
    return waiting_task(manager_->continuations(), goal_id);
  }

  // `parsed` expects status 200, so a refusal such as a stale turn must also arrive as a 200
  // answer with `ok` false. Passing `std::nullopt` as the generation sends the request without the
  // header, which is not the same as leaving the argument out: that sends generation 7.
  boost::json::object pause(boost::json::value const& body,
                            std::optional<std::string> generation = std::to_string(kGeneration)) {
    return parsed(
        run(goal_turn_pause_handler(context, post("/api/goal/turn/pause", body, generation))));
  }
  boost::json::object finalize(
      boost::json::value const& body,
      std::optional<std::string> generation = std::to_string(kGeneration)) {
    return parsed(run(
        goal_turn_finalize_handler(context, post("/api/goal/turn/finalize", body, generation))));
  }
  // Takes the body as text so that broken JSON and repeated members can be sent, which a
  // `boost::json::value` could not hold. The status is left to the caller, since these answers are
  // 400 or 422 and `parsed` would fail on them.
  api::Answer raw_finalize(std::string body) {
    auto request = post("/api/goal/turn/finalize", nullptr);
    // `post` has already written the serialized null into the body; it is replaced here while the
    // path and headers are kept.
    request.body = std::move(body);
    return run(goal_turn_finalize_handler(context, std::move(request)));
  }

  // An active goal of s-1 whose current turn q-1 (number 3) belongs to the sidecar of
  // `kGeneration`.
  static SessionGoal running_goal() {
    auto goal = sample_goal("goal_a", "s-1");
    // Two turns are settled and the third is running, hence number 3 below. Counting that turn
    // takes `turnCount` from 2 to 3, and a turn dropped without counting leaves it at 2.
    goal.turn_count = 2;
    goal.current_turn = sample_turn("q-1", 3, kGeneration);
    return goal;
  }

};

TEST(GoalErrorJson, always_carries_a_goal_member_and_prefixes_every_kind_but_the_plain_one) {
  auto goal = sample_goal("goal_a", "s-1");
  struct Case {
    GoalMutationError error;
    std::string code;
    std::string text;
  };
  // The first two errors are made by named kinds, whose code is also put before the text. The last
  // is built from a text alone: it gets the code `goal_error`, and its text stays as it was given.
  Case const cases[] = {
      {GoalMutationError::stale_turn("Pause does not own the current Goal turn"), "stale_turn",
       "stale_turn: Pause does not own the current Goal turn"},
      {GoalMutationError::store_corrupt("bad file"), "store_corrupt", "store_corrupt: bad file"},
      {GoalMutationError("objective is required"), "goal_error", "objective is required"},
  };
  for (auto const& c : cases) {
    auto without = goal_error_json(c.error, std::nullopt).as_object();
    // `keys_of` lists members in the order the object holds them, so this fixes the written order
    // as well as the set of names.
    EXPECT_EQ(keys_of(without), (std::vector<std::string>{"code", "error", "goal", "ok"}));
    EXPECT_EQ(without.at("code"), c.code.c_str());
    EXPECT_EQ(without.at("error"), c.text.c_str());
    // The member is present and null when there is no goal, so a client can read `goal` without
    // testing for it first.
    EXPECT_TRUE(without.at("goal").is_null());
    EXPECT_EQ(without.at("ok"), false);
    auto with = goal_error_json(c.error, goal).as_object();
    EXPECT_EQ(with.at("goal"), session_goal::view_value(goal));
  }
}

// `open_with` is not called here, so `context.manager` has not been set. The body has to be
// refused before the handler turns to the manager or the registry.
TEST_F(GoalTurnRoutes, bodies_that_do_not_fit_the_record_are_refused_before_any_goal_is_read) {
  struct Case {
    std::string body;
    unsigned status;
    std::string begins;
    std::string mentions;
  };
  // Text that is not JSON gives 400; JSON of the wrong shape gives 422. The shapes tried are a
  // missing required member, a negative count, a null count, a repeated member and an array of 3
  // elements where the record has 9. A count may be left out but may not be null, unlike the
  // optional texts.
  Case const cases[] = {
      {"{", 400, "Failed to parse the request body as JSON", ""},
      {R"({"sessionId":"s-1","goalId":"goal_a","queueId":"q-1"})", 422,
       "Failed to deserialize the JSON body into the target type", "`success`"},
      {R"({"sessionId":"s-1","goalId":"goal_a","queueId":"q-1","success":true,"durationMs":-1})",
       422, "Failed to deserialize the JSON body into the target type", "durationMs"},
      {R"({"sessionId":"s-1","goalId":"goal_a","queueId":"q-1","success":true,"consumedTokens":null})",
       422, "Failed to deserialize the JSON body into the target type", "consumedTokens"},
      {R"({"sessionId":"s-1","sessionId":"s-1","goalId":"goal_a","queueId":"q-1","success":true})",
       422, "Failed to deserialize the JSON body into the target type", "`sessionId`"},
      {R"(["s-1",null,"goal_a"])", 422, "Failed to deserialize the JSON body into the target type",
       "struct GoalTurnFinalizeApiRequest with 9 elements"},
  };
  for (auto const& c : cases) {
    auto answer = raw_finalize(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_TRUE(answer.body.starts_with(c.begins)) << answer.body;
    EXPECT_NE(answer.body.find(c.mentions), std::string::npos) << answer.body;
  }
}

TEST(GoalTurnRecords, read_optional_texts_as_absent_and_missing_counts_as_zero) {
  // Covers the lenient side of the reader: a null text and a missing text both become `nullopt`,
  // missing counts become 0, and the unknown member `extra` is passed over whatever its type.
  auto read = json::from_text<GoalTurnFinalizeApiRequest>(
      R"({"sessionId":"s-1","workspacePath":null,"goalId":"g","queueId":"q","success":false,
          "error":null,"outputText":"x","extra":[1]})");
  ASSERT_TRUE(read) << read.error().render(json::Rendering::message_only);
  EXPECT_EQ(read->workspace_path, std::nullopt);
  EXPECT_EQ(read->error, std::nullopt);
  EXPECT_EQ(read->output_text, std::optional<std::string>("x"));
  EXPECT_EQ(read->duration_ms, 0u);
  EXPECT_EQ(read->consumed_tokens, 0u);

  // A record may also come as an array, read by position: session, workspace, goal, queue. The
  // null in second place stands for the absent workspace, and it can't be dropped, because the
  // goal id would then move into its place.
  auto identity = json::from_text<GoalTurnIdentityRequest>(R"(["s-1",null,"goal_a","q-1"])");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->goal_id, "goal_a");
  auto short_array = json::from_text<GoalTurnIdentityRequest>(R"(["s-1",null,"goal_a"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error()
                .render(json::Rendering::message_only)
                .find("struct GoalTurnIdentityRequest with 4 elements"),
            std::string::npos);
}

TEST_F(GoalTurnRoutes, refusals_come_in_order_identity_then_header_then_registry) {
  open_with({sample_goal("goal_a", "s-1")});
  // Taken before any request, so that the comparison below shows the goal as it was stored and not
  // as a refused request might have left it.
  auto const view = session_goal::view_value(*stored("goal_a"));

  // An unknown goal without a header: the identity check runs first, and has no goal to show.
  auto unknown = pause(identity_body("goal_missing"), std::nullopt);
  EXPECT_EQ(unknown, (boost::json::object{{"code", "goal_changed"},
                                          {"error", "goal_changed: Goal identity changed"},
                                          {"goal", nullptr},
                                          {"ok", false}}));

  // goal_a exists but belongs to s-1, so naming s-2 fails the identity check. The code is the same
  // as for an unknown goal; the difference is that here there is a goal to show.
  auto other_session = pause(identity_body("goal_a", "q-1", "s-2"));
  EXPECT_EQ(other_session.at("code"), "goal_changed");
  EXPECT_EQ(other_session.at("goal"), view) << "a goal that can still be read is shown";

  auto other_workspace_body = finalize_body("goal_a", true);
  other_workspace_body["workspacePath"] = "/work/elsewhere";
  EXPECT_EQ(finalize(other_workspace_body).at("code"), "goal_changed");
  // The trailing slash makes the text differ from the stored "/work/s-1" while naming the same
  // workspace. Getting as far as the header's refusal proves that the identity check accepted it.
  auto same_workspace_body = identity_body("goal_a");
  same_workspace_body["workspacePath"] = "/work/s-1/";
  EXPECT_EQ(pause(same_workspace_body, std::nullopt).at("code"), "invalid_request")
      << "the workspace's identity form passes; the header is what is missing";

  // An absent header, a zero and a word are refused alike, so 0 does not count as a generation.
  // The answer has no `goal` member at all, unlike the goal errors above, which carry one even
  // when it is null.
  for (auto header : {std::optional<std::string>(), std::optional<std::string>("0"),
                      std::optional<std::string>("seven")}) {
    EXPECT_EQ(pause(identity_body("goal_a"), header),
              (boost::json::object{{"code", "invalid_request"},
                                   {"error", "A valid Sidecar generation is required"},
                                   {"ok", false}}));
  }

  // A cell in which no registry was set stands for a sidecar manager that has not started. The
  // requests below have a matching identity and a valid header, so the registry is the first check
  // that can refuse them.
  SidecarStateCell empty;
  context.sidecars = &empty;
  for (auto const& answer :
       {pause(identity_body("goal_a")), finalize(finalize_body("goal_a", true))})
    EXPECT_EQ(answer, (boost::json::object{{"code", "management_unavailable"},
                                           {"error", "Sidecar manager is not initialized"},
                                           {"ok", false}}));
  EXPECT_EQ(*stored("goal_a"), sample_goal("goal_a", "s-1")) << "a refusal changes nothing";
  EXPECT_TRUE(changes().empty());
}

TEST_F(GoalTurnRoutes, an_unavailable_store_answers_store_corrupt_without_a_goal) {
  // The broken file has to be there before the manager opens, since the load is what finds it. The
  // empty list given to `open_with` matters too: with goals in it, `store_goals` would run before
  // the load.
  test_support::write_file(store_path(), "{");
  open_with({});
  ASSERT_TRUE(manager_->store_error());
  // No sidecar is registered for s-1, yet the answer speaks of the store: that failure is reported
  // before the caller's generation is compared with the registry.
  auto answer = pause(identity_body("goal_a"));
  EXPECT_EQ(answer.at("code"), "store_corrupt");
  EXPECT_EQ(answer.at("error"), ("store_corrupt: " + *manager_->store_error()).c_str());
  EXPECT_TRUE(answer.at("goal").is_null());
}

TEST_F(GoalTurnRoutes, a_pause_from_a_replaced_sidecar_is_stale_and_changes_nothing) {
  open_with({sample_goal("goal_a", "s-1")});
  // The registry holds generation 8 for s-1 while the pause presents the default 7. The goal has
  // no current turn, so the refusal comes from the registry's generation and not from a turn that
  // fails to match.
  live_sidecar("s-1", kGeneration + 1);
  auto cancelled = waiting_continuation("goal_a");

  auto answer = pause(identity_body("goal_a"));
  EXPECT_EQ(answer.at("code"), "stale_turn");
  EXPECT_EQ(answer.at("error"), "stale_turn: Pause belongs to a previous Sidecar generation");
  EXPECT_EQ(answer.at("goal").at("status"), "active");
  EXPECT_EQ(stored("goal_a")->status, GoalStatus::active);
  EXPECT_FALSE(cancelled->load());
}

TEST_F(GoalTurnRoutes, a_pause_of_an_active_goal_stores_it_paused_and_holds_back_the_next_turn) {
  // The goal has no current turn, so q-1 has nothing to be compared with. The pause is accepted
  // because its generation is the one registered for the session.
  open_with({sample_goal("goal_a", "s-1")});
  live_sidecar("s-1", kGeneration);
  auto cancelled = waiting_continuation("goal_a");
  // The test clock starts at 22:13:20, so 1,500 ms later the stored time must read 22:13:21.500.
  // Without this step `updatedAt` could not show that the pause wrote it.
  clock_.advance(std::chrono::milliseconds(1'500));

  auto answer = pause(identity_body("goal_a"));
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"goal", "ok"}));
  EXPECT_EQ(answer.at("ok"), true);
  auto const& goal = answer.at("goal").as_object();
  EXPECT_EQ(goal.at("status"), "paused");
  EXPECT_EQ(goal.at("revision"), 2);
  EXPECT_EQ(goal.at("controlRevision"), 2);
  EXPECT_EQ(goal.at("updatedAt"), "2023-11-14T22:13:21.500Z");
  EXPECT_TRUE(cancelled->load());
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].at("goal"), answer.at("goal"));
  EXPECT_NE(test_support::read_file(store_path()).find("\"paused\""), std::string::npos);
  EXPECT_TRUE(stop_requests() == 0) << "the sidecar's own pause stops nothing";

  // Again: already paused, nothing stored or announced, a waiting continuation still goes.
  auto again_cancelled = waiting_continuation("goal_a");
  // An equal view means the revision stayed at 2, so the second pause made no commit. The new
  // waiting task is cancelled all the same: cancelling does not depend on the status having
  // changed.
  auto again = pause(identity_body("goal_a"));
  EXPECT_EQ(again.at("goal"), answer.at("goal"));
  EXPECT_TRUE(again_cancelled->load());
  EXPECT_EQ(changes().size(), 1u);
}

TEST_F(GoalTurnRoutes, a_pause_by_the_turn_holding_the_goal_keeps_its_authority) {
  open_with({running_goal()});
  live_sidecar("s-1", kGeneration);

  auto answer = pause(identity_body("goal_a"));
  ASSERT_EQ(answer.at("ok"), true) << answer;
  EXPECT_EQ(answer.at("goal").at("status"), "paused");
  EXPECT_EQ(answer.at("goal").at("isExecuting"), true);
  EXPECT_EQ(answer.at("goal").at("executionNumber"), 3);
  // The turn is still running when it pauses its own goal. Its authority stays in place so that
  // the later finalize can be matched to it; `isExecuting` and the number 3 in the view come from
  // the same turn.
  EXPECT_EQ(stored("goal_a")->current_turn, running_goal().current_turn);
}

// The two goals live in separate sessions, each with its own live sidecar, so neither request can
// fail on the generation. What is left to decide is the turn for goal_a and the status for goal_b.
TEST_F(GoalTurnRoutes, a_pause_for_another_turn_or_of_a_finished_goal_changes_nothing) {
  auto finished = sample_goal("goal_b", "s-2");
  finished.status = GoalStatus::canceled;
  open_with({running_goal(), finished});
  live_sidecar("s-1", kGeneration);
  live_sidecar("s-2", kGeneration);

  auto other_turn = pause(identity_body("goal_a", "q-other"));
  EXPECT_EQ(other_turn.at("code"), "stale_turn");
  EXPECT_EQ(other_turn.at("error"), "stale_turn: Pause does not own the current Goal turn");
  EXPECT_EQ(other_turn.at("goal").at("status"), "active");

  auto cancelled = waiting_continuation("goal_b");
  // A finished goal is answered with `ok` true and its status as it stands, not with an error, so
  // a pause that arrives late is harmless to the caller.
  auto canceled = pause(identity_body("goal_b", "q-1", "s-2"));
  EXPECT_EQ(canceled.at("ok"), true);
  EXPECT_EQ(canceled.at("goal").at("status"), "canceled");
  EXPECT_FALSE(cancelled->load()) << "a finished goal's timers are left alone";
  EXPECT_TRUE(changes().empty());
}

TEST_F(GoalTurnRoutes, a_finalize_of_the_current_turn_counts_it_and_asks_for_the_next_at_once) {
  auto goal = running_goal();
  // Starts above zero so that the 0 expected after the successful turn shows a reset, not merely a
  // count that was never raised.
  goal.consecutive_failures = 3;
  open_with({goal});
  live_sidecar("s-1", kGeneration);

  auto body = finalize_body("goal_a", true);
  body["durationMs"] = 1500;
  body["consumedTokens"] = 2000;
  body["outputText"] = std::string(100'000, 'x');
  auto answer = finalize(body);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"applied", "goal", "ok"}));
  EXPECT_EQ(answer.at("applied"), true);
  auto const& view = answer.at("goal").as_object();
  EXPECT_EQ(view.at("turnCount"), 3);
  EXPECT_EQ(view.at("totalDurationMs"), 1500);
  EXPECT_EQ(view.at("totalTokens"), 2000);
  EXPECT_EQ(view.at("lastExecutedAt"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(view.at("isExecuting"), false);
  EXPECT_EQ(view.at("revision"), 2);
  // Settling a turn raises `revision` from 1 to 2 but leaves `controlRevision` at 1. A pause
  // raises both, so the second number follows changes of control and not the progress of turns.
  EXPECT_EQ(view.at("controlRevision"), 1);
  EXPECT_EQ(stored("goal_a")->consecutive_failures, 0u);
  EXPECT_EQ(continuations(), (std::vector<std::pair<std::string, std::uint64_t>>{{"goal_a", 0}}));

  // The same turn again: nothing to settle, no error.
  auto second = finalize(body);
  EXPECT_EQ(second.at("ok"), true);
  EXPECT_EQ(second.at("applied"), false);
  EXPECT_EQ(second.at("goal"), answer.at("goal"));
  EXPECT_EQ(changes().size(), 1u);
}

TEST_F(GoalTurnRoutes, failed_turns_back_off_and_the_tenth_in_a_row_blocks_the_goal) {
  open_with({running_goal()});
  live_sidecar("s-1", kGeneration);
  std::vector<std::uint64_t> delays;
  for (std::uint32_t failure = 1; failure <= 10; ++failure) {
    // The first failure uses the turn that `running_goal` brings, q-1 with number 3. A finalize
    // clears the turn, so each later round has to give a new one: round 2 gives q-2 with number 4,
    // round 10 gives q-10 with number 12.
    if (failure > 1)
      give_turn("goal_a", sample_turn("q-" + std::to_string(failure), failure + 2, kGeneration));
    auto body = finalize_body("goal_a", false, "q-" + std::to_string(failure));
    body["error"] = "timeout";
    auto answer = finalize(body);
    ASSERT_EQ(answer.at("applied"), true) << answer;
  }
  for (auto const& [id, delay] : continuations()) delays.push_back(delay);
  // Nine delays for ten failures: the delay grows up to 300 with the sixth and stays there through
  // the ninth. The tenth blocks the goal and asks for no continuation.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{3, 10, 30, 60, 120, 300, 300, 300, 300}));

  auto blocked = *stored("goal_a");
  EXPECT_EQ(blocked.status, GoalStatus::blocked);
  EXPECT_EQ(blocked.terminal_reason,
            std::optional<std::string>("Goal stopped after 10 consecutive execution failures: "
                                       "timeout"));
  // Ten settlements raise the control revision just once, from 1 to 2, through the change to
  // blocked.
  EXPECT_EQ(blocked.control_revision, 2u);
  auto const shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "目标受阻");
  EXPECT_EQ(shown[0].body,
            "Tidy the notes · Goal stopped after 10 consecutive execution failures: timeout");
}

// The turn's own sidecar is still the session's: a caller that presents another generation
// does not own the turn, and its finalize must neither count nor revoke it (a revoke would
// re-arm the goal while the turn still runs and drop the real settlement).
TEST_F(GoalTurnRoutes, a_finalize_from_another_generation_while_the_turn_sidecar_lives_is_refused) {
  open_with({running_goal()});
  live_sidecar("s-1", kGeneration);

  // The header carries 8, while both the turn and the session's live sidecar are at 7. The body
  // names the right queue id, so the generation alone decides.
  auto answer = finalize(finalize_body("goal_a", true), std::to_string(kGeneration + 1));
  EXPECT_EQ(answer.at("code"), "stale_turn");
  EXPECT_EQ(answer.at("error"), "stale_turn: Finalize does not own the current Goal turn");
  EXPECT_EQ(answer.at("goal").at("isExecuting"), true);
  // Compares the whole goal, so a changed revision, count or turn would show here even though the
  // answer was a refusal.
  EXPECT_EQ(*stored("goal_a"), running_goal());
  EXPECT_TRUE(continuations().empty());

  // The turn's own settlement still counts afterwards.
  auto own = finalize(finalize_body("goal_a", true));
  EXPECT_EQ(own.at("applied"), true);
  EXPECT_EQ(own.at("goal").at("turnCount"), 3);
}

TEST_F(GoalTurnRoutes, a_finalize_after_the_turn_sidecar_was_replaced_revokes_without_counting) {
  open_with({running_goal()});
  // The turn was given to generation 7 and the session now runs 8, so the sidecar that held the
  // turn can no longer settle it. The finalize presents 8, which is current for the session but is
  // not the turn's owner.
  live_sidecar("s-1", kGeneration + 1);

  auto answer = finalize(finalize_body("goal_a", true), std::to_string(kGeneration + 1));
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(answer.at("applied"), false);
  auto const held = *stored("goal_a");
  EXPECT_EQ(held.current_turn, std::nullopt);
  // The body reports success, yet the count stays at 2 because the caller did not run this turn.
  // The revision still rises, as clearing the turn is a stored change, and a continuation with
  // delay 0 lets the active goal go on.
  EXPECT_EQ(held.turn_count, 2u);
  EXPECT_EQ(held.revision, 2u);
  EXPECT_EQ(held.status, GoalStatus::active);
  EXPECT_EQ(continuations(), (std::vector<std::pair<std::string, std::uint64_t>>{{"goal_a", 0}}));
}

TEST_F(GoalTurnRoutes, a_finalize_of_a_paused_goals_turn_clears_it_without_counting) {
  auto goal = running_goal();
  goal.status = GoalStatus::paused;
  open_with({goal});
  live_sidecar("s-1", kGeneration);

  // A failure is reported on purpose: `consecutive_failures` staying at 0 shows that the result of
  // a paused goal's turn is ignored. The turn is still cleared, and no continuation is asked for,
  // since that would start a paused goal again.
  auto answer = finalize(finalize_body("goal_a", false));
  EXPECT_EQ(answer.at("applied"), false);
  auto const held = *stored("goal_a");
  EXPECT_EQ(held.current_turn, std::nullopt);
  EXPECT_EQ(held.turn_count, 2u);
  EXPECT_EQ(held.consecutive_failures, 0u);
  EXPECT_TRUE(continuations().empty());
}

TEST_F(GoalTurnRoutes, totals_at_the_largest_value_stay_there) {
  auto goal = running_goal();
  // Adding 5 to the largest 64-bit value would wrap round to 4, so the total has to be held at the
  // limit instead.
  goal.total_duration_ms = std::numeric_limits<std::uint64_t>::max();
  open_with({goal});
  live_sidecar("s-1", kGeneration);
  auto body = finalize_body("goal_a", true);
  body["durationMs"] = 5;
  auto answer = finalize(body);
  // `as_uint64` fits because the value is too large for a signed 64-bit number, and the parser
  // then keeps it as unsigned. A small total would be held as signed and make this call throw.
  EXPECT_EQ(answer.at("goal").at("totalDurationMs").as_uint64(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(GoalTurnRoutes, both_routes_are_registered_for_json_bodies) {
  api::Router router;
  ASSERT_TRUE(add_goal_turn_routes(router, context));
  for (auto path : {"/api/goal/turn/pause", "/api/goal/turn/finalize"}) {
    auto match = router.match("POST", path);
    // Asserted, not merely expected, because the next line follows `match.route`, which is
    // meaningful when a route was found.
    ASSERT_EQ(match.kind, api::RouteMatch::Kind::found) << path;
    EXPECT_EQ(match.route->body, api::BodyUse::json);
  }
  EXPECT_FALSE(add_goal_turn_routes(router, context)) << "a second registration clashes";
}

}  // namespace
}  // namespace quillop::control_plane

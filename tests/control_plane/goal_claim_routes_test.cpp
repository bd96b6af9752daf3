// The goal turn claim and abort routes through their handlers, over a goal manager on a
// scratch store: the claim's refusals in the order its checks run (fields, the session's goal,
// the generation header, the registry, then the manager's tests under the session's lifecycle
// lock), a granted and a repeated claim, the end conditions that cancel the goal at claim
// time, a sidecar that goes away before the goal becomes its owner, the locks the claim holds
// while it announces, and the abort that gives a turn back.
#include "control_plane/goal_claim_routes.hpp"

#include "control_plane/goal_route_fixture.hpp"
#include "fs/file_lock.hpp"
#include "json/json.hpp"
#include "session_goal/store.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <limits>
#include <thread>

namespace quillop::control_plane {
namespace {

namespace api = net::management_api;
using session_goal::GoalStatus;
using session_goal::GoalTurnKind;
using session_goal::SessionGoal;
using testing::keys_of;
using testing::kGeneration;
using testing::parsed;
using testing::post;
using testing::sample_goal;

// The defaults fit the goal that open_one stores (goal_a of s-1 at control revision 1), so a test
// passes only the fields it wants to differ. workspacePath is left out, which the route accepts;
// the one row that needs it adds the key itself.
boost::json::object claim_body(std::string goal_id = "goal_a", std::string queue_id = "q-1",
                               std::string kind = "continuation",
                               std::uint64_t expected_control_revision = 1,
                               std::string session_id = "s-1") {
  return {{"sessionId", std::move(session_id)},
          {"goalId", std::move(goal_id)},
          {"queueId", std::move(queue_id)},
          {"kind", std::move(kind)},
          {"expectedControlRevision", expected_control_revision}};
}

boost::json::object abort_body(std::string goal_id = "goal_a", std::string queue_id = "q-1",
                               std::string session_id = "s-1") {
  return {{"sessionId", std::move(session_id)},
          {"goalId", std::move(goal_id)},
          {"queueId", std::move(queue_id)}};
}

// The tables compare whole objects, so this also pins that these refusals have no "goal" key: an
// answer with "goal": null would not be equal.
boost::json::object plain(std::string code, std::string error) {
  return {{"code", std::move(code)}, {"error", std::move(error)}, {"ok", false}};
}

class GoalClaimRoutes : public testing::GoalRouteFixture {
 protected:
  // Calls the handler directly, without a router, and keeps the status and the exact body text.
  // Passing std::nullopt as the generation sends a request without the header, which is not the
  // same case as a header of "0".
  api::Answer raw_claim(boost::json::value const& body,
                        std::optional<std::string> generation = std::to_string(kGeneration)) {
    return run(goal_turn_claim_handler(context, post("/api/goal/turn/claim", body, generation)));
  }
  // Drops the status and the key order: equality of Boost.JSON objects ignores the order of keys,
  // so tests about order or status use raw_claim or claim_text.
  boost::json::object claim(boost::json::value const& body,
                            std::optional<std::string> generation = std::to_string(kGeneration)) {
    return parsed(raw_claim(body, generation));
  }
  boost::json::object abort(boost::json::value const& body) {
    // The abort reads no generation: the request carries none.
    return parsed(
        run(goal_turn_abort_handler(context, post("/api/goal/turn/abort", body, std::nullopt))));
  }
  // The body is swapped in as raw text after post has built the request, so a test can send JSON
  // that claim_body could not produce. The generation header is the one post adds by default.
  api::Answer claim_text(std::string body) {
    auto request = post("/api/goal/turn/claim", nullptr);
    request.body = std::move(body);
    return run(goal_turn_claim_handler(context, std::move(request)));
  }

  // Goal a of s-1 with a live sidecar of `kGeneration`, the goal's own entry in the registry.
  void open_one(SessionGoal goal = sample_goal("goal_a", "s-1")) {
    open_with({std::move(goal)});
    live_sidecar("s-1", kGeneration);
  }
};

TEST_F(GoalClaimRoutes, bodies_that_do_not_fit_the_record_are_refused_by_the_reader) {
  open_one();
  struct Case {
    std::string body;
    unsigned status;
    std::string mentions;
  };
  // Each row spoils one thing: a missing field, a negative number for an unsigned one, a number
  // for a string, and an array one element short. The array's null fills the optional
  // workspacePath slot, so its five elements lack only the control revision, the sixth.
  Case const cases[] = {
      {R"({"sessionId":"s-1","goalId":"goal_a","queueId":"q-1","kind":"continuation"})", 422,
       "`expectedControlRevision`"},
      {R"({"sessionId":"s-1","goalId":"goal_a","queueId":"q-1","kind":"continuation",
          "expectedControlRevision":-1})",
       422, "expectedControlRevision"},
      {R"({"sessionId":"s-1","goalId":"goal_a","queueId":"q-1","kind":7,
          "expectedControlRevision":1})",
       422, "kind"},
      {R"(["s-1",null,"goal_a","q-1","continuation"])", 422,
       "struct GoalTurnClaimRequest with 6 elements"},
  };
  // The opening words are the same for every reader failure, so the `mentions` text is what ties
  // an answer to the fault of its own row.
  for (auto const& c : cases) {
    auto answer = claim_text(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize the JSON body into the target type"))
        << answer.body;
    EXPECT_NE(answer.body.find(c.mentions), std::string::npos) << answer.body;
  }
  // The array form in declaration order is a claim like any other.
  auto granted = parsed(claim_text(R"(["s-1",null,"goal_a","q-1","continuation",1])"));
  EXPECT_EQ(granted.at("ok"), true) << granted;
}

// Everything before the session's lifecycle lock: each row refuses with nothing changed.
TEST_F(GoalClaimRoutes, refusals_before_the_lock_come_in_order_and_change_nothing) {
  // A session whose stored goal has ended must answer exactly like s-9, which has no goal at all;
  // the table holds one row for each.
  auto finished = sample_goal("goal_done", "s-2");
  finished.status = GoalStatus::complete;
  open_with({sample_goal("goal_a", "s-1"), finished});
  live_sidecar("s-1", kGeneration);
  // Taken before any claim: `found` is compared with the store at the end, and `view` is what a
  // goal_changed answer has to carry.
  auto const found = stored("goal_a");
  auto const view = goal_view_json(*found);

  auto other_workspace = claim_body();
  other_workspace["workspacePath"] = "/work/elsewhere";
  struct Case {
    char const* what;
    boost::json::value body;
    std::optional<std::string> generation;
    boost::json::object expected;
  };
  Case const cases[] = {
      {"a blank queue id", claim_body("goal_a", " \u3000 "), std::nullopt,
       plain("invalid_request", "sessionId, goalId, and queueId are required")},
      {"a blank session id", claim_body("goal_a", "q-1", "continuation", 1, "\t"), std::nullopt,
       plain("invalid_request", "sessionId, goalId, and queueId are required")},
      {"a kind in other letter case", claim_body("goal_a", "q-1", "User_query"), std::nullopt,
       plain("invalid_request", "kind must be user_query or continuation")},
      {"a kind with a blank before it", claim_body("goal_a", "q-1", " continuation"), std::nullopt,
       plain("invalid_request", "kind must be user_query or continuation")},
      {"a session without a goal",
       claim_body("goal_a", "q-1", "continuation", 1, "s-9"),
       std::nullopt,
       {{"code", "terminal"},
        {"error", "terminal: No active Goal in current session"},
        {"goal", nullptr},
        {"ok", false}}},
      {"a session whose goal is complete",
       claim_body("goal_done", "q-1", "continuation", 1, "s-2"),
       std::nullopt,
       {{"code", "terminal"},
        {"error", "terminal: No active Goal in current session"},
        {"goal", nullptr},
        {"ok", false}}},
      {"another workspace",
       other_workspace,
       std::nullopt,
       {{"code", "terminal"},
        {"error", "terminal: No active Goal in current session"},
        {"goal", nullptr},
        {"ok", false}}},
      // No header and a wrong goal id: the goal is compared before the header is read.
      {"another goal id without a header",
       claim_body("goal_other"),
       std::nullopt,
       {{"code", "goal_changed"},
        {"error", "goal_changed: Goal identity changed before turn admission"},
        {"goal", view},
        {"ok", false}}},
      {"no header", claim_body(), std::nullopt,
       plain("invalid_request", "A valid Sidecar generation is required")},
      {"a zero header", claim_body(), "0",
       plain("invalid_request", "A valid Sidecar generation is required")},
  };
  for (auto const& c : cases) EXPECT_EQ(claim(c.body, c.generation), c.expected) << c.what;

  // This claim has good fields, the right goal and a valid header, so the registry check is the
  // only one left to refuse it. The swap comes after the table because it changes the context for
  // every later claim in this test.
  SidecarStateCell empty;
  context.sidecars = &empty;
  EXPECT_EQ(claim(claim_body()),
            plain("management_unavailable", "Sidecar manager is not initialized"));

  // Covers the table and the registry case together: the stored goal is equal field for field,
  // nothing was announced and no owner was added.
  EXPECT_EQ(*stored("goal_a"), *found);
  EXPECT_TRUE(changes().empty());
  EXPECT_FALSE(goal_owns("s-1", "goal_a"));
}

TEST_F(GoalClaimRoutes, an_unavailable_store_answers_store_corrupt_without_a_goal) {
  // The broken text, an array that is never closed, has to be on disk before open_with, because
  // the manager finds the fault when it opens the store.
  test_support::write_file(store_path(), "[");
  open_with({});
  ASSERT_TRUE(manager_->store_error());
  auto answer = claim(claim_body());
  // No goal could be loaded for s-1, yet the answer is not "No active Goal in current session":
  // the store's own failure is reported ahead of the look-up result. The "goal" key is present and
  // null.
  EXPECT_EQ(answer.at("code"), "store_corrupt");
  EXPECT_EQ(answer.at("error"), ("store_corrupt: " + *manager_->store_error()).c_str());
  EXPECT_TRUE(answer.at("goal").is_null());
}

TEST_F(GoalClaimRoutes, a_granted_claim_records_the_turn_and_makes_the_goal_a_sidecar_owner) {
  auto goal = sample_goal("goal_a", "s-1");
  // With two turns counted, the claimed turn is 2 + 1 = 3. That 3 shows up as turnNumber,
  // executionNumber and the stored turn_number, while turnCount stays 2.
  goal.turn_count = 2;
  open_one(goal);
  // Each flag turns true once the manager drops the goal's waiting task from that set. A claim
  // must drop the continuation and leave the deadline alone, so both are watched.
  auto continuation = waiting_task(manager_->continuations(), "goal_a");
  auto deadline = waiting_task(manager_->deadlines(), "goal_a");
  // Moves the clock off its base so that the claim's own reading is visible: 250 ms appear as
  // .250Z in updatedAt and as 250'000'000 ns in the turn's created_at.
  clock_.advance(std::chrono::milliseconds(250));

  // Blanks around the ids are not part of them.
  auto body = claim_body(" goal_a ", "\tq-1 ", "user_query", 1, " s-1\u00A0");
  // The text itself is checked here because parsing would hide the order of the keys: goal, ok,
  // turn outside, and id, workspacePath, sessionId first inside the view.
  auto answer = raw_claim(body);
  // The objects are sorted maps; the goal's view keeps its own order.
  EXPECT_TRUE(answer.body.starts_with(R"({"goal":{"id":"goal_a","workspacePath":"/work/s-1",)"
                                      R"("sessionId":"s-1","objective":)"))
      << answer.body;
  EXPECT_TRUE(answer.body.ends_with(R"(},"ok":true,"turn":{"queueId":"q-1","turnNumber":3}})"))
      << answer.body;

  auto const parsed_answer = parsed(answer);
  auto const& view = parsed_answer.at("goal").as_object();
  EXPECT_EQ(view.at("isExecuting"), true);
  EXPECT_EQ(view.at("executionNumber"), 3);
  EXPECT_EQ(view.at("turnCount"), 2) << "a claim does not count the turn";
  // A claim raises revision from 1 to 2 but leaves controlRevision at 1. That is why the identical
  // body, still expecting control revision 1, can be sent again below and pass.
  EXPECT_EQ(view.at("revision"), 2);
  EXPECT_EQ(view.at("controlRevision"), 1);
  EXPECT_EQ(view.at("updatedAt"), "2023-11-14T22:13:20.250Z");

  // Doubles as the reference for the repeated claim, which must leave the stored goal equal to
  // this copy. The queue id is stored without the tab and blank it was sent with.
  auto const held = *stored("goal_a");
  ASSERT_TRUE(held.current_turn);
  EXPECT_EQ(*held.current_turn,
            (session_goal::GoalTurnAuthority{.queue_id = "q-1",
                                             .kind = GoalTurnKind::user_query,
                                             .turn_number = 3,
                                             .sidecar_generation = kGeneration,
                                             .created_at = session_goal::UtcDateTime{
                                                 session_goal::testing::kBase, 250'000'000}}));
  EXPECT_TRUE(goal_owns("s-1", "goal_a"));
  EXPECT_TRUE(continuation->load()) << "the scheduler must not start a second turn";
  EXPECT_FALSE(deadline->load()) << "the deadline stays armed";
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].at("goal"), parsed_answer.at("goal"));

  // The same claim again: the same turn, nothing written or announced, the owner kept.
  auto again_continuation = waiting_task(manager_->continuations(), "goal_a");
  auto again = claim(body);
  // Whole answers are compared, so a repeat that took turn 4 or raised the revision to 3 would
  // fail here.
  EXPECT_EQ(again, parsed_answer);
  EXPECT_EQ(*stored("goal_a"), held);
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_TRUE(again_continuation->load());
  EXPECT_TRUE(goal_owns("s-1", "goal_a"));
}

TEST_F(GoalClaimRoutes, refusals_under_the_lock_answer_the_goal_as_it_stands) {
  // goal_a already runs turn 1 under q-1, while goal_p is paused with no turn. Each has its own
  // session and live sidecar, so the generation test passes for all rows of the table.
  auto running = sample_goal("goal_a", "s-1");
  running.current_turn = session_goal::testing::turn_of("q-1", kGeneration, 1);
  auto paused = sample_goal("goal_p", "s-2");
  paused.status = GoalStatus::paused;
  open_with({running, paused});
  live_sidecar("s-1", kGeneration);
  live_sidecar("s-2", kGeneration);

  struct Case {
    char const* what;
    boost::json::object body;
    std::string generation;
    std::string code;
    std::string error;
  };
  // The first row repeats the queue id of the running turn but expects control revision 0 where 1
  // is stored, so the revision is tested before a claim can count as a repeat. The other two rows
  // share the code turn_conflict, and only the error text tells a foreign turn from a paused goal.
  Case const cases[] = {
      {"the same queue id one control revision behind",
       claim_body("goal_a", "q-1", "continuation", 0), std::to_string(kGeneration),
       "stale_revision", "stale_revision: expected control revision 0, current 1"},
      {"another turn holds the goal", claim_body("goal_a", "q-2"), std::to_string(kGeneration),
       "turn_conflict", "turn_conflict: Another Goal turn currently owns this Session"},
      {"a continuation of a paused goal", claim_body("goal_p", "q-1", "continuation", 1, "s-2"),
       std::to_string(kGeneration), "turn_conflict", "turn_conflict: Goal is paused"},
  };
  for (auto const& c : cases) {
    auto answer = claim(c.body, c.generation);
    EXPECT_EQ(answer.at("code"), c.code.c_str()) << c.what;
    EXPECT_EQ(answer.at("error"), c.error.c_str()) << c.what;
    EXPECT_EQ(answer.at("goal").at("id"), c.body.at("goalId")) << c.what;
  }

  // A replaced sidecar: the header's generation is no longer the session's.
  register_sidecar("s-1", kGeneration + 1, origins.front()->port());
  // Still sends the old generation. Queue id and goal match the recorded turn, yet the answer is
  // stale_turn, so the generation is tested before the repeat is recognised.
  auto stale = claim(claim_body());
  EXPECT_EQ(stale.at("error"), "stale_turn: Turn belongs to a previous Sidecar generation");
  EXPECT_EQ(stale.at("goal").at("isExecuting"), true);
  // The same queue id from the new sidecar while the old turn is recorded.
  auto newer = claim(claim_body(), std::to_string(kGeneration + 1));
  // The new generation passes that test, but the recorded turn belongs to the old one. A matching
  // queue id alone does not make a claim a repeat, so this is a conflict.
  EXPECT_EQ(newer.at("error"), "turn_conflict: Another Goal turn currently owns this Session");

  EXPECT_EQ(*stored("goal_a"), running) << "refused claim steps change nothing";
  EXPECT_EQ(stored("goal_p")->status, GoalStatus::paused);
  EXPECT_TRUE(changes().empty());

  // A user query turn resumes the paused goal.
  auto resumed = claim(claim_body("goal_p", "q-1", "user_query", 1, "s-2"));
  // Left to the end because it changes goal_p, which the checks above need untouched. The status
  // goes from paused to active without raising the control revision.
  EXPECT_EQ(resumed.at("ok"), true) << resumed;
  EXPECT_EQ(resumed.at("goal").at("status"), "active");
  EXPECT_EQ(resumed.at("goal").at("controlRevision"), 1);
}

TEST_F(GoalClaimRoutes, a_terminal_goal_found_before_the_lock_is_refused_inside_the_commit) {
  // The goal ends between the route's look-up and the commit: the claim step sees it.
  open_one();
  // The goal is ended first and the manager is then called directly: through the route, the
  // look-up would already answer "No active Goal in current session" and the claim step would
  // never run.
  auto ended = run(manager_->transition_terminal("goal_a", GoalStatus::canceled, std::nullopt,
                                                 session_goal::GoalActor::user));
  ASSERT_TRUE(ended);
  // Read after the transition so that the claim below expects the current control revision. With
  // an older number the refusal could be stale_revision instead of terminal.
  auto const held = *stored("goal_a");
  auto claimed = run(manager_->claim_turn_from_sidecar(
      session_goal::GoalTurnClaim{.goal_id = "goal_a",
                                  .session_id = "s-1",
                                  .queue_id = "q-1",
                                  .kind = GoalTurnKind::continuation,
                                  .expected_control_revision = held.control_revision,
                                  .sidecar_generation = kGeneration,
                                  .registry = registry_}));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().text(), "terminal: Goal is terminal");
  EXPECT_EQ(*stored("goal_a"), held);
}

TEST_F(GoalClaimRoutes, end_conditions_cancel_the_goal_and_keep_the_refused_turn_until_its_abort) {
  struct Case {
    char const* what;
    std::string session_id;
    bool deadline_now;
    std::string reason;
  };
  // Both goals have 3 turns of at most 3, so the second row meets both conditions, and its reason
  // shows that the deadline is tested first. That deadline equals the clock's base, which has not
  // moved: a deadline at exactly the current time has been reached.
  Case const cases[] = {
      {"turnCount at maxExecutions", "s-1", false, "Goal maximum executions reached"},
      {"a deadline at the claim's clock reading, tested first", "s-2", true,
       "Goal deadline reached"},
  };
  std::vector<SessionGoal> goals;
  for (auto const& c : cases) {
    auto goal = sample_goal("goal_" + c.session_id, c.session_id);
    goal.end_conditions.max_executions = 3;
    goal.turn_count = 3;
    // Without this flag the cancellation would have no notification to show, and the count of
    // shown ones below expects one more per row.
    goal.notify_enabled = true;
    if (c.deadline_now)
      goal.end_conditions.deadline = session_goal::testing::at(session_goal::testing::kBase);
    goals.push_back(goal);
  }
  open_with(goals);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto const goal_id = "goal_" + c.session_id;
    live_sidecar(c.session_id, kGeneration);
    auto continuation = waiting_task(manager_->continuations(), goal_id);
    auto deadline = waiting_task(manager_->deadlines(), goal_id);
    // The lists of changes and notifications keep growing across the rows, so each row measures
    // only its own increase.
    auto const changes_before = changes().size();
    auto const shown_before = notifier_->shown().size();

    auto answer = claim(claim_body(goal_id, "q-1", "continuation", 1, c.session_id));
    EXPECT_EQ(answer.at("code"), "terminal");
    EXPECT_EQ(answer.at("error"), ("terminal: " + c.reason).c_str());
    auto const& view = answer.at("goal").as_object();
    EXPECT_EQ(view.at("status"), "canceled");
    EXPECT_EQ(view.at("terminalReason"), c.reason.c_str());
    // This refusal is also a commit: the goal is canceled and the refused turn is recorded as
    // number 3 + 1 = 4, so the view still says it is executing. Revision and control revision both
    // go from 1 to 2, unlike a granted claim, which raises only the first.
    EXPECT_EQ(view.at("isExecuting"), true);
    EXPECT_EQ(view.at("executionNumber"), 4);
    EXPECT_EQ(view.at("turnCount"), 3);
    EXPECT_EQ(view.at("revision"), 2);
    EXPECT_EQ(view.at("controlRevision"), 2);
    EXPECT_TRUE(continuation->load());
    EXPECT_TRUE(deadline->load());
    EXPECT_EQ(changes().size(), changes_before + 1);
    EXPECT_EQ(notifier_->shown().size(), shown_before + 1);
    EXPECT_FALSE(goal_owns(c.session_id, goal_id)) << "a refused turn attaches no owner";

    // The sidecar gives the refused turn back: the authority goes, nothing is requested.
    auto const requested = continuations().size();
    // The abort finds the refused turn by its queue id even though the goal has ended. It clears
    // the turn and leaves the status canceled, and a goal that is not active gets no continuation
    // request.
    auto aborted = abort(abort_body(goal_id, "q-1", c.session_id));
    EXPECT_EQ(aborted.at("ok"), true) << aborted;
    EXPECT_EQ(aborted.at("goal").at("isExecuting"), false);
    EXPECT_EQ(aborted.at("goal").at("status"), "canceled");
    EXPECT_EQ(continuations().size(), requested);
    EXPECT_FALSE(stored(goal_id)->current_turn);
  }
}

TEST_F(GoalClaimRoutes, the_largest_turn_count_gives_the_largest_turn_number) {
  auto goal = sample_goal("goal_a", "s-1");
  // One more than 4294967295 would wrap to 0 in 32 bits; the turn number has to stay at the
  // maximum instead.
  goal.turn_count = std::numeric_limits<std::uint32_t>::max();
  open_one(goal);
  auto answer = claim(claim_body());
  EXPECT_EQ(answer.at("turn").at("turnNumber").to_number<std::uint64_t>(),
            std::numeric_limits<std::uint32_t>::max());
}

// The sidecar stops after the generation test, while the claim's commit waits for the store's
// lock directory (held here): the granted turn cannot be owned by it, so it is withdrawn.
TEST_F(GoalClaimRoutes, a_sidecar_gone_before_the_owner_attachment_withdraws_the_granted_turn) {
  open_one();
  // The optional lets the test choose when the lock is released: reset() destroys the held lock in
  // the middle of the function rather than at its end.
  std::optional<std::expected<fs::file_lock::HeldLock, fs::file_lock::FileLockError>> store_lock;
  store_lock.emplace(fs::file_lock::acquire_blocking(session_goal::store::lock_path(store_path()),
                                                     session_goal::store::lock_options({})));
  ASSERT_TRUE(*store_lock);
  // Spawned rather than run, since the handler cannot finish while this thread holds the store's
  // lock; waiting for it here would never return.
  auto pending =
      runtime_->spawn(goal_turn_claim_handler(context, post("/api/goal/turn/claim", claim_body())));
  // The write lock is taken only after the generation test passed.
  while (!manager_->goals_write_locked()) std::this_thread::yield();
  {
    // This also relies on the claim not holding the registry's mutex while it waits for the store.
    // If it did, this line would block, and the store lock below would never be released.
    std::lock_guard lock(registry_->mutex);
    ASSERT_TRUE(registry_->manager.remove_sidecar("s-1"));
  }
  // Released only after the sidecar is gone, so the commit grants the turn and the owner
  // attachment that follows finds no sidecar.
  store_lock.reset();

  auto joined = run(pending.join());
  ASSERT_TRUE(joined);
  auto answer = parsed(*joined);
  EXPECT_EQ(answer.at("code"), "stale_turn");
  EXPECT_EQ(answer.at("error"), "stale_turn: Goal lost its Sidecar before owner attachment");
  EXPECT_EQ(answer.at("goal").at("isExecuting"), false);
  auto const held = *stored("goal_a");
  EXPECT_FALSE(held.current_turn);
  EXPECT_EQ(held.status, GoalStatus::active);
  // The count runs 1, then 2 for the grant, then 3 for the withdrawal. A claim refused before its
  // commit would have left it at 1.
  EXPECT_EQ(held.revision, 3u) << "granted, then withdrawn";
  EXPECT_EQ(changes().size(), 1u) << "only the withdrawal is announced";
  // The goal is still active after it lost the turn, so the withdrawal requests a continuation,
  // just as an abort does.
  EXPECT_EQ(continuations(), (std::vector<std::pair<std::string, std::uint64_t>>{{"goal_a", 0}}));
}

// Lock order: the session's lifecycle lock around everything, the goals write lock only for
// the commit, the registry's mutex only for the owner; the announcement comes after both of
// the inner locks are free and after the owner is attached.
TEST_F(GoalClaimRoutes, the_claim_announces_under_the_lifecycle_lock_with_the_inner_locks_free) {
  open_one();
  // Fetches the session's lock object without holding it, so the test can ask later whether it is
  // held and how many wait for it.
  auto locks = run(state_->session_lifecycle_locks().locks_for({"s-1"}));
  ASSERT_EQ(locks.size(), 1u);
  auto const lifecycle = locks[0];

  // Every default is the failing value, so a field the sink does not reach cannot pass by
  // accident.
  struct Seen {
    bool lifecycle_held = false;
    bool goals_locked = true;
    bool registry_free = false;
    bool owner_attached = false;
  };
  // Shared with the sink, which stays registered with the application. The optional is empty until
  // the first event, and that tells "nothing announced" from "announced with wrong locks".
  auto seen = std::make_shared<std::optional<Seen>>();
  // Weakly: the manager holds the application, whose events hold this sink.
  std::weak_ptr<session_goal::SessionGoalManager> weak = manager_;
  harness_->app().events().add_sink(
      [seen, lifecycle, weak, registry = registry_](framework::EmittedEvent const& event) {
        auto manager = weak.lock();
        // Keeps only the first goal:changed event, so a later announcement cannot overwrite what
        // was seen during the claim.
        if (event.name != "goal:changed" || *seen || !manager) return;
        Seen now;
        now.lifecycle_held = lifecycle->is_locked();
        now.goals_locked = manager->goals_write_locked();
        // Only tries the lock, because the sink runs inside the claim: if the claim still held the
        // mutex, a blocking lock could hang instead of failing the test. The owners are read only
        // when the try succeeds, as the registry needs its mutex.
        std::unique_lock hold(registry->mutex, std::try_to_lock);
        now.registry_free = hold.owns_lock();
        if (hold.owns_lock()) {
          auto const owners = registry->manager.session_owners("s-1");
          now.owner_attached =
              std::ranges::find(owners, sidecar::SidecarOwner::goal("goal_a")) != owners.end();
        }
        *seen = now;
      });

  // While another holder keeps the session's lifecycle lock the claim waits before it reads
  // or changes anything.
  auto held = run(state_->session_lifecycle_locks().acquire({"s-1"}));
  auto pending =
      runtime_->spawn(goal_turn_claim_handler(context, post("/api/goal/turn/claim", claim_body())));
  while (lifecycle->waiter_count() == 0) std::this_thread::yield();
  EXPECT_FALSE(stored("goal_a")->current_turn);
  EXPECT_FALSE(goal_owns("s-1", "goal_a"));
  // Assigning an empty value gives the lifecycle lock up. It has to come before the join, since
  // the claim is waiting for that lock.
  held = {};
  auto joined = run(pending.join());
  ASSERT_TRUE(joined);
  auto answer = parsed(*joined);
  ASSERT_EQ(answer.at("ok"), true) << answer;

  ASSERT_TRUE(*seen);
  EXPECT_TRUE((*seen)->lifecycle_held);
  EXPECT_FALSE((*seen)->goals_locked);
  EXPECT_TRUE((*seen)->registry_free);
  EXPECT_TRUE((*seen)->owner_attached);
  EXPECT_FALSE(lifecycle->is_locked()) << "released before the answer";
}

TEST_F(GoalClaimRoutes, an_abort_clears_only_its_own_turn_and_asks_an_active_goal_for_the_next) {
  auto running = sample_goal("goal_a", "s-1");
  // The goal runs turn 2 under q-2, so q-1 below stands for a turn that is already over.
  running.current_turn = session_goal::testing::turn_of("q-2", kGeneration, 2);
  open_one(running);

  // An older turn's queue id: nothing happens.
  auto older = abort(abort_body("goal_a", "q-1"));
  // An abort that comes too late is not an error: it answers ok with the goal as it stands, still
  // executing.
  EXPECT_EQ(older.at("ok"), true);
  EXPECT_EQ(older.at("goal").at("isExecuting"), true);
  EXPECT_TRUE(continuations().empty());
  EXPECT_TRUE(changes().empty());

  // No trimming here: a blank after the session id names another session.
  auto blank = abort(abort_body("goal_a", "q-2", "s-1 "));
  // The goal is found by its id and then fails the session comparison, so the refusal carries its
  // view. For goal_x there is nothing to show and "goal" is null, with the same code and error.
  EXPECT_EQ(blank.at("error"), "goal_changed: Goal identity changed");
  EXPECT_EQ(blank.at("goal").at("isExecuting"), true);
  EXPECT_EQ(abort(abort_body("goal_x", "q-2")),
            (boost::json::object{{"code", "goal_changed"},
                                 {"error", "goal_changed: Goal identity changed"},
                                 {"goal", nullptr},
                                 {"ok", false}}));

  auto first = abort(abort_body("goal_a", "q-2"));
  // Unlike a granted claim, an abort answers without a "turn" key.
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"goal", "ok"}));
  EXPECT_EQ(first.at("goal").at("isExecuting"), false);
  EXPECT_EQ(first.at("goal").at("revision"), 2);
  EXPECT_EQ(first.at("goal").at("controlRevision"), 1);
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_EQ(continuations(), (std::vector<std::pair<std::string, std::uint64_t>>{{"goal_a", 0}}));

  // Again: no turn left, nothing stored, another continuation requested.
  auto second = abort(abort_body("goal_a", "q-2"));
  // An equal view means an equal revision too, so the repeat stores nothing. The continuation
  // request is not held back in the same way: the count goes from 1 to 2.
  EXPECT_EQ(second.at("goal"), first.at("goal"));
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_EQ(continuations().size(), 2u);
}

TEST_F(GoalClaimRoutes, an_abort_of_a_paused_goals_turn_releases_its_owner_first) {
  auto paused = sample_goal("goal_a", "s-1");
  // The goal is stored as paused with a turn still recorded, a state in which giving back the turn
  // also ends the goal's need for the sidecar.
  paused.status = GoalStatus::paused;
  paused.current_turn = session_goal::testing::turn_of("q-1", kGeneration, 1);
  open_one(paused);
  {
    // The turn was placed in the store and not claimed, so no claim has attached the owner; it is
    // added by hand, under the mutex that guards the registry.
    std::lock_guard lock(registry_->mutex);
    registry_->manager.add_session_owner("s-1", sidecar::SidecarOwner::goal("goal_a"));
  }
  auto answer = abort(abort_body());
  EXPECT_EQ(answer.at("ok"), true) << answer;
  EXPECT_EQ(answer.at("goal").at("isExecuting"), false);
  EXPECT_FALSE(goal_owns("s-1", "goal_a"));
  // The goal stays paused, so giving the turn back must not ask for the next one, in contrast to
  // the active goal in the test above.
  EXPECT_TRUE(continuations().empty());
  EXPECT_TRUE(
      log_.contains("[Goal] Released owner goal_a from Session s-1 (sidecar_stopped=false)"));
}

TEST_F(GoalClaimRoutes, both_routes_are_registered_for_json_bodies) {
  open_one();
  api::Router router;
  // The other tests call the handlers directly, so a wrong path, method or body kind would be
  // noticed only here.
  ASSERT_TRUE(add_goal_claim_routes(router, context));
  for (auto path : {"/api/goal/turn/claim", "/api/goal/turn/abort"}) {
    auto match = router.match("POST", path);
    ASSERT_EQ(match.kind, api::RouteMatch::Kind::found) << path;
    EXPECT_EQ(match.route->body, api::BodyUse::json);
  }
  EXPECT_FALSE(add_goal_claim_routes(router, context)) << "a second registration clashes";
}

}  // namespace
}  // namespace quillop::control_plane

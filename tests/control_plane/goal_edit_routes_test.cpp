// The goal create, objective and read routes through their handlers, over a goal manager and
// its scheduler on a scratch store: the body and query readers' refusals, the route's own
// refusals in their order, the answers' exact forms (sorted members, the view in its own
// order), what a create stores and arms, and what a new objective does to a paused goal, to an
// active goal without a turn, and to a running turn whose stop the sidecar confirms or not.
#include "control_plane/goal_edit_routes.hpp"

#include "json/json.hpp"
#include "net/management_api/exchange.hpp"
#include "session_goal/agent_control.hpp"
#include "session_goal/continuation.hpp"
#include "session_goal/goal_fixture.hpp"
#include "support/fake_origin.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>

namespace quillop::control_plane::goal_edit_tests {
namespace {

namespace api = net::management_api;
using session_goal::GoalStatus;
using session_goal::SessionGoal;

// One generation serves both the registered sidecars and the turns given to goals, so a goal's
// turn and the sidecar asked to stop it agree.
constexpr std::uint64_t kGeneration = 7;

// A goal of `session_id` in workspace "/work/<session>".
SessionGoal sample_goal(std::string id, std::string session_id,
                        GoalStatus status = GoalStatus::active) {
  // `id` can be moved, but `session_id` has to be copied here because the workspace path on the
  // next line reads it again.
  auto goal = session_goal::testing::goal_of(std::move(id), session_id, status);
  goal.workspace_path = "/work/" + session_id;
  goal.objective = "Tidy the notes";
  return goal;
}

// The tests call the handlers directly, so the path does not choose the route; the body is passed
// on exactly as given, which lets a test send text that is not valid JSON.
api::Request post(std::string path, std::string body) {
  api::Request request;
  request.method = "POST";
  request.path = std::move(path);
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(body);
  return request;
}
// `query` is the raw query string: percent escapes such as %2F are left for the route's own reader
// to decode.
api::Request get(std::string query) {
  api::Request request;
  request.method = "GET";
  request.path = "/api/goal/get";
  request.query = std::move(query);
  return request;
}

// boost::json objects compare equal whatever the order of their members, so a check on order has
// to compare the list of keys. Iteration follows insertion order, which after a parse is the order
// in the text.
std::vector<std::string> keys_of(boost::json::object const& object) {
  std::vector<std::string> out;
  for (auto const& member : object) out.emplace_back(member.key());
  return out;
}

// The members of a view, in the view's own order.
std::vector<std::string> const kViewOrder = {
    "id",          "workspacePath", "sessionId",       "objective",
    "status",      "endConditions", "notifyEnabled",   "permissionMode",
    "turnCount",   "createdAt",     "updatedAt",       "totalDurationMs",
    "totalTokens", "revision",      "controlRevision", "isExecuting"};

// Runs the handlers in process: each raw_* helper builds a request, runs the handler's coroutine
// to its end and returns the answer. Only the stop request to a sidecar goes to a real local port,
// served by a FakeOrigin. A test calls open_with before any route, since that is what fills the
// manager, the scheduler and the context.
class GoalEditRoutes : public session_goal::testing::GoalManagerFixture {
 protected:
  // The manager over `goals` (turns given after the load, which withdraws stored ones), its
  // scheduler, the application handle; continuations are recorded rather than run.
  void open_with(std::vector<SessionGoal> goals) {
    std::vector<std::pair<std::string, session_goal::GoalTurnAuthority>> turns;
    // The exchange takes the turn out and leaves the goal without one, so the store file is
    // written with no turn. The id is copied because the goals themselves are moved away just
    // below.
    for (auto& goal : goals)
      if (goal.current_turn) turns.emplace_back(goal.id, *std::exchange(goal.current_turn, {}));
    // With no goals no file is written. One test relies on this to see that refused creates leave
    // no store behind, another to keep the broken store file it wrote beforehand.
    if (!goals.empty()) store_goals(std::move(goals));
    open();
    scheduler_ = session_goal::GoalScheduler::create(manager_);
    // Recording the request keeps a test at the moment a turn is asked for: the goal id and the
    // delay can be compared, and no turn starts that would change the goal further.
    manager_->set_continuation_requester([this](std::string goal_id, std::uint64_t delay) {
      std::lock_guard lock(requests_mutex_);
      requested_.emplace_back(std::move(goal_id), delay);
    });
    for (auto const& [id, turn] : turns) {
      // The change sets `current_turn` and nothing else, and the goal keeps the revision it was
      // stored with: the tests with a running turn still send 1 as the expected revision and count
      // up from there.
      auto given = run(
          manager_->commit<void>(id, [&turn](SessionGoal& goal) -> session_goal::GoalResult<void> {
            goal.current_turn = turn;
            return {};
          }));
      // ASSERT macros return from the enclosing function without a value, so this helper has to
      // return void. A failure ends open_with itself, and the test body that called it goes on.
      ASSERT_TRUE(given) << given.error().text();
    }
    give_app_handle(sessions());
    // The lambda reads `scheduler_` at each call and hands over its own shared pointer. A test can
    // replace this member to play a server that has no goal service.
    context.scheduler = [this] { return scheduler_of(scheduler_); };
  }

  // The scheduler is taken by value so that the coroutine frame holds its own reference, whatever
  // becomes of the lambda that made the call.
  static boost::asio::awaitable<std::shared_ptr<session_goal::GoalScheduler>> scheduler_of(
      std::shared_ptr<session_goal::GoalScheduler> scheduler) {
    co_return scheduler;
  }

  // A sidecar of `session_id` whose "/goal/stop" answers `reply`.
  void live_sidecar(std::string const& session_id, test_support::FakeOrigin::Reply reply) {
    // The origin is kept in `origins` for the rest of the test, so its port goes on answering and
    // its recorded requests can be read afterwards. It has to exist before the registration, which
    // needs its port.
    origins.push_back(std::make_unique<test_support::FakeOrigin>(test_support::answering(reply)));
    register_sidecar(session_id, kGeneration, origins.back()->port());
  }
  // Collects the parsed bodies of the stop requests from all origins, in the order the sidecars
  // were added; requests to other targets are left out. An empty result means that no registered
  // sidecar was asked to stop a turn.
  std::vector<boost::json::value> stop_bodies() const {
    std::vector<boost::json::value> out;
    for (auto const& origin : origins)
      for (auto const& seen : origin->requests())
        if (seen.target == "/goal/stop") out.push_back(boost::json::parse(seen.body));
    return out;
  }
  // Returns a copy made under the lock, so the caller can compare it while the requester may still
  // be adding entries.
  std::vector<std::pair<std::string, std::uint64_t>> requested() const {
    std::lock_guard lock(requests_mutex_);
    return requested_;
  }
  // Counts the goal's entries in the manager's timer map while holding its read lock: 1 when a
  // deadline timer is armed, 0 when none is. The lambda captures nothing; the id is a by-value
  // parameter, so the coroutine frame owns it across the wait for the lock.
  std::size_t waiting_deadlines(std::string const& goal_id) {
    return run(
        [](session_goal::GoalTimerMap& map, std::string id) -> boost::asio::awaitable<std::size_t> {
          auto guard = co_await map.lock.read();
          co_return map.entries.count(id);
        }(manager_->deadlines(), goal_id));
  }

  // The raw_* helpers return the answer unparsed, for tests that look at the status, the exact
  // text or the order of members.
  api::Answer raw_create(std::string body) {
    return run(goal_create_handler(context, post("/api/goal/create", std::move(body))));
  }
  api::Answer raw_objective(std::string body) {
    return run(goal_objective_handler(context, post("/api/goal/objective", std::move(body))));
  }
  api::Answer raw_get(std::string query) { return run(goal_get_handler(context, get(query))); }

  // Fits refusals made by the route as well, because those also answer 200 with JSON and `ok`
  // false. The body and query readers refuse with 400 or 422, so their answers have to be checked
  // through the raw helpers.
  static boost::json::object parsed(api::Answer const& answer) {
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.content_type, "application/json");
    return boost::json::parse(answer.body).as_object();
  }
  boost::json::object create(boost::json::object body) {
    return parsed(raw_create(boost::json::serialize(body)));
  }
  boost::json::object objective(boost::json::object body) {
    return parsed(raw_objective(boost::json::serialize(body)));
  }

  // Holds just the fields a create requires, so a test can add or spoil one field and know that
  // the rest is acceptable.
  static boost::json::object create_body(std::string session_id,
                                         std::string objective = "Ship it") {
    return {{"sessionId", session_id},
            {"workspacePath", "/work/" + session_id},
            {"objective", std::move(objective)}};
  }
  // `expected` stays an unsigned 64-bit number all the way into the JSON, so even the largest
  // revision is sent without loss.
  static boost::json::object objective_body(std::string goal_id, std::string objective,
                                            std::uint64_t expected, std::string session = "s-1") {
    return {{"sessionId", std::move(session)},
            {"goalId", std::move(goal_id)},
            {"objective", std::move(objective)},
            {"expectedRevision", expected}};
  }

  std::shared_ptr<session_goal::GoalScheduler> scheduler_;
  std::vector<std::unique_ptr<test_support::FakeOrigin>> origins;
  GoalEditRoutesContext context;

 private:
  // Mutable because `requested()` is const and still has to take the lock.
  mutable std::mutex requests_mutex_;
  std::vector<std::pair<std::string, std::uint64_t>> requested_;
};

// ---- create ----

TEST_F(GoalEditRoutes, a_create_stores_an_active_goal_announces_it_and_arms_its_first_turn) {
  open_with({});
  // All three texts are padded with blanks or a newline. The answer is expected to hold them
  // trimmed: "  s-1 " becomes "s-1" and " Ship it\n" becomes "Ship it".
  auto body = create_body("  s-1 ", " Ship it\n");
  body["workspacePath"] = " /work/s-1 ";
  auto answer = raw_create(boost::json::serialize(body));
  ASSERT_EQ(answer.status, 200u);
  // Compared as text to fix the order of the outer members: `goal` first and `ok` last, with the
  // view between them running from `id` to `isExecuting`.
  EXPECT_TRUE(answer.body.starts_with(R"({"goal":{"id":"goal_)")) << answer.body;
  EXPECT_TRUE(answer.body.ends_with(R"("isExecuting":false},"ok":true})")) << answer.body;

  auto const goal = parsed(answer).at("goal").as_object();
  EXPECT_EQ(keys_of(goal), kViewOrder) << "the view keeps its own order";
  std::string const id(goal.at("id").as_string());
  // "goal_" is 5 characters and 32 hex digits follow, which makes 37. The search on the next line
  // starts at index 5 to skip the prefix, whose letters are not all hex digits.
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
  EXPECT_EQ(goal.at("sessionId"), "s-1");
  EXPECT_EQ(goal.at("workspacePath"), "/work/s-1");
  EXPECT_EQ(goal.at("objective"), "Ship it");
  EXPECT_EQ(goal.at("status"), "active");
  // The request gave no end conditions, so this is the default: the AI may end the goal, and
  // neither a deadline nor a limit on executions is present.
  EXPECT_EQ(goal.at("endConditions"), (boost::json::object{{"aiCanExit", true}}));
  EXPECT_EQ(goal.at("notifyEnabled"), true);
  EXPECT_EQ(goal.at("permissionMode"), "");
  EXPECT_EQ(goal.at("createdAt"), goal.at("updatedAt"));
  EXPECT_EQ(goal.at("revision"), 1);
  EXPECT_EQ(goal.at("controlRevision"), 1);

  auto const kept = stored(id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, GoalStatus::active);
  // Looks in the file itself, which shows that the goal had been saved by the time the answer was
  // given.
  EXPECT_NE(test_support::read_file(store_path()).find(id), std::string::npos);
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].at("goalId"), id.c_str());
  // Exactly one continuation is asked for, with a delay of 0, so the first turn is due at once.
  EXPECT_EQ(requested(), (std::vector<std::pair<std::string, std::uint64_t>>{{id, 0}}));
  EXPECT_EQ(waiting_deadlines(id), 0u) << "no deadline, no timer";
}

TEST_F(GoalEditRoutes, a_create_with_a_deadline_arms_its_timer_and_two_goals_get_distinct_ids) {
  open_with({});
  auto body = create_body("s-1");
  // 01:00 at an offset of +01:00 is midnight UTC, so the answer is expected to give the same
  // instant as 2030-01-01T00:00:00Z. A `maxExecutions` of 1 is the smallest value accepted; the
  // refusal test below sends 0.
  body["endConditions"] = {
      {"deadline", "2030-01-01T01:00:00+01:00"}, {"maxExecutions", 1}, {"aiCanExit", false}};
  auto first = create(body);
  ASSERT_EQ(first.at("ok"), true) << first;
  auto const& ends = first.at("goal").at("endConditions");
  EXPECT_EQ(ends.at("deadline"), "2030-01-01T00:00:00Z");
  EXPECT_EQ(ends.at("maxExecutions"), 1);
  EXPECT_EQ(ends.at("aiCanExit"), false);
  std::string const id(first.at("goal").at("id").as_string());
  EXPECT_EQ(waiting_deadlines(id), 1u);

  // Uses another session because the first goal is still unfinished and would make a second create
  // in "s-1" a conflict.
  auto second = create(create_body("s-2"));
  ASSERT_EQ(second.at("ok"), true);
  EXPECT_NE(second.at("goal").at("id"), first.at("goal").at("id"));
}

TEST_F(GoalEditRoutes, create_refusals_answer_their_fixed_forms_and_change_nothing) {
  open_with({});
  struct Case {
    boost::json::object body;
    std::string answer;
  };
  // Starts from a valid body and changes or adds a single field, so each refusal can be traced to
  // that field.
  auto with = [](std::string key, boost::json::value value) {
    auto body = create_body("s-1");
    body[key] = std::move(value);
    return body;
  };
  // Two forms occur. A blank required field, whitespace included, answers only `error` and `ok`; a
  // refusal with the code `goal_error` also carries `code` and a null `goal`. In both the members
  // are sorted by name.
  Case const cases[] = {
      {with("sessionId", " \t"), R"({"error":"sessionId is required","ok":false})"},
      {with("workspacePath", ""), R"({"error":"workspacePath is required","ok":false})"},
      {with("objective", "\n"), R"({"error":"objective is required","ok":false})"},
      {with("sessionId", "pending-x"),
       R"({"code":"goal_error","error":"Goal requires a materialized Session identity","goal":null,"ok":false})"},
      {with("endConditions", boost::json::object{{"maxExecutions", 0}}),
       R"({"code":"goal_error","error":"endConditions.maxExecutions must be at least 1","goal":null,"ok":false})"},
  };
  for (auto const& c : cases) {
    auto answer = raw_create(boost::json::serialize(c.body));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  // open_with wrote no file for an empty list, so a store file found here could only come from a
  // refused create.
  EXPECT_FALSE(std::filesystem::exists(store_path())) << "nothing was written";
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(requested().empty());

  // Only the exact lower-case prefix names an identity not yet made.
  EXPECT_EQ(create(with("sessionId", "Pending-x")).at("ok"), true);
}

TEST_F(GoalEditRoutes, create_bodies_the_reader_refuses_never_reach_the_route) {
  open_with({});
  struct Case {
    std::string body;
    unsigned status;
    std::string mentions;
  };
  // JSON that parses but does not fit gets 422, and text that is not JSON gets 400.
  // `endConditions` may be left out but not be null, and a `maxExecutions` of -1 stops here while
  // 0 gets as far as the route. The bodies are written as text because a boost::json object cannot
  // hold the same key twice.
  Case const cases[] = {
      {R"({"sessionId":"s-1","workspacePath":"/w"})", 422, "missing field `objective`"},
      {R"({"sessionId":"s-1","workspacePath":"/w","objective":"o","endConditions":null})", 422,
       "endConditions"},
      {R"({"sessionId":"s-1","workspacePath":"/w","objective":"o","endConditions":{"maxExecutions":-1}})",
       422, "maxExecutions"},
      {R"({"sessionId":"s-1","workspacePath":"/w","objective":"o","objective":"p"})", 422,
       "duplicate field `objective`"},
      {"{", 400, "Failed to parse the request body as JSON"},
  };
  for (auto const& c : cases) {
    auto answer = raw_create(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_NE(answer.body.find(c.mentions), std::string::npos) << answer.body;
  }
  EXPECT_TRUE(changes().empty());
}

TEST_F(GoalEditRoutes, an_unfinished_goal_stands_in_the_way_and_a_finished_one_is_replaced) {
  auto paused = sample_goal("goal_paused", "s-1", GoalStatus::paused);
  auto held = sample_goal("goal_held", "s-2", GoalStatus::complete);
  // This goal is complete but still holds a turn, which sets it apart from the blocked goal below,
  // finished and holding none.
  held.current_turn = session_goal::testing::turn_of("q-1", kGeneration);
  auto blocked = sample_goal("goal_blocked", "s-3", GoalStatus::blocked);
  open_with({paused, held, blocked});
  // Taken before the create, so the comparison also shows that the refusal left the goal in the
  // way as it was.
  auto const paused_view = json::to_value(stored("goal_paused")->view());

  auto refused = create(create_body("s-1"));
  EXPECT_EQ(refused.at("code"), "turn_conflict");
  EXPECT_EQ(refused.at("error"), "turn_conflict: Current Session already has an unfinished Goal");
  EXPECT_EQ(refused.at("goal"), paused_view);

  // The status alone would let this goal be replaced; the turn it still holds makes the create a
  // conflict.
  auto still_held = create(create_body("s-2"));
  EXPECT_EQ(still_held.at("code"), "turn_conflict");
  EXPECT_TRUE(still_held.at("goal").is_null()) << "a finished goal is never the current one";

  // Blocked counts as finished here, and with no turn held the old goal gives way to the new one.
  auto replaced = create(create_body("s-3"));
  ASSERT_EQ(replaced.at("ok"), true) << replaced;
  EXPECT_FALSE(stored("goal_blocked")) << "the finished goal left the store";
  EXPECT_EQ(test_support::read_file(store_path()).find("goal_blocked"), std::string::npos);
}

TEST_F(GoalEditRoutes, an_unavailable_store_refuses_every_route_with_store_corrupt) {
  // The broken file has to be in place before open_with, because the store is loaded there.
  // Opening still yields a manager, which keeps the error for the routes to report.
  test_support::write_file(store_path(), "{");
  open_with({});
  ASSERT_TRUE(manager_->store_error());
  auto const text = "store_corrupt: " + *manager_->store_error();
  auto created = create(create_body("s-1"));
  // No goal "goal_a" exists, yet the answer is expected to be `store_corrupt`: the store's error
  // is reported ahead of any complaint about the goal.
  auto changed = objective(objective_body("goal_a", "New", 1));
  auto read = parsed(raw_get("sessionId=s-1"));
  for (auto const* answer : {&created, &changed, &read}) {
    EXPECT_EQ(answer->at("code"), "store_corrupt");
    EXPECT_EQ(answer->at("error"), text.c_str());
    EXPECT_TRUE(answer->at("goal").is_null());
  }
}

TEST_F(GoalEditRoutes, without_a_goal_service_the_routes_answer_management_unavailable) {
  open_with({});
  // Leaves the context with no way to reach a scheduler. The refusal then has no `goal` member at
  // all, unlike the one for a corrupt store, where it is null.
  context.scheduler = {};
  auto const wanted =
      R"({"code":"management_unavailable","error":"Session goal manager is not initialized","ok":false})";
  EXPECT_EQ(raw_create(boost::json::serialize(create_body("s-1"))).body, wanted);
  EXPECT_EQ(raw_get("sessionId=s-1").body, wanted);
}

// ---- read ----

TEST_F(GoalEditRoutes, the_read_answers_the_sessions_unfinished_goal_or_null) {
  auto paused = sample_goal("goal_p", "s-1", GoalStatus::paused);
  auto complete = sample_goal("goal_c", "s-2", GoalStatus::complete);
  open_with({paused, complete});
  // Serialized from the stored goal and placed inside the expected texts, so the cases compare
  // every member of the view and its order.
  auto const view = boost::json::serialize(json::to_value(stored("goal_p")->view()));

  struct Case {
    std::string query;
    std::string answer;
  };
  // A trailing slash on the workspace path still matches and an unknown parameter is ignored. The
  // session id is checked for blanks but not trimmed for the lookup: " s-1" finds no goal, whereas
  // the create and objective routes trim it.
  Case const cases[] = {
      {"sessionId=s-1", R"({"goal":)" + view + R"(,"ok":true})"},
      {"sessionId=s-1&workspacePath=%2Fwork%2Fs-1%2F&extra=1",
       R"({"goal":)" + view + R"(,"ok":true})"},
      {"sessionId=s-1&workspacePath=%2Fwork%2Felsewhere", R"({"goal":null,"ok":true})"},
      {"sessionId=%20s-1", R"({"goal":null,"ok":true})"},
      {"sessionId=s-2", R"({"goal":null,"ok":true})"},
      {"sessionId=s-9", R"({"goal":null,"ok":true})"},
      {"sessionId=%20%09", R"({"error":"sessionId is required","ok":false})"},
      {"sessionId=", R"({"error":"sessionId is required","ok":false})"},
  };
  for (auto const& c : cases) EXPECT_EQ(raw_get(c.query).body, c.answer) << c.query;

  // A missing or repeated `sessionId` is refused by the query reader with 400 and plain text. A
  // `sessionId` that is present but empty passes the reader and gets the route's JSON refusal
  // above.
  for (std::string query : {"", "workspacePath=%2Fwork", "sessionId=a&sessionId=b"}) {
    auto answer = raw_get(query);
    EXPECT_EQ(answer.status, 400u) << query;
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string")) << answer.body;
  }
}

// ---- objective ----

TEST_F(GoalEditRoutes, objective_refusals_come_before_any_change_in_their_order) {
  auto goal = sample_goal("goal_a", "s-1");
  // The two revisions differ on purpose: with equal numbers, a check against the wrong one would
  // go unnoticed.
  goal.revision = 4;
  goal.control_revision = 3;
  open_with({goal});
  auto const view = json::to_value(stored("goal_a")->view());

  auto blank = objective(objective_body("goal_a", "  ", 4));
  EXPECT_EQ(blank, (boost::json::object{{"error", "sessionId, goalId, and objective are required"},
                                        {"ok", false}}));

  // The goal belongs to "/work/s-1", so under another workspace the session has no current goal.
  // This is answered without a code and before the goal's id or revision matters.
  auto elsewhere = objective_body("goal_a", "New", 4);
  elsewhere["workspacePath"] = "/work/other";
  EXPECT_EQ(objective(elsewhere),
            (boost::json::object{{"error", "No active Goal in current session"}, {"ok", false}}));

  // The revision is the right one and only the id is wrong, so the refusal comes from the identity
  // check. It returns the session's current goal, from which a caller can catch up.
  auto older = objective(objective_body("goal_old", "New", 4));
  EXPECT_EQ(older.at("code"), "goal_changed");
  EXPECT_EQ(older.at("error"), "goal_changed: Goal identity changed before objective update");
  EXPECT_EQ(older.at("goal"), view);

  // The revision is checked before the objectives are compared, and `controlRevision` is not
  // what it is compared with.
  for (auto const& [text, expected] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"New", 3}, {"Tidy the notes", 5}}) {
    // Sending 3 matches the control revision and is still refused as "expected 3, current 4".
    // Sending 5 with the unchanged text is refused too, so the shortcut for an equal objective
    // does not hide a stale revision.
    auto stale = raw_objective(boost::json::serialize(objective_body("goal_a", text, expected)));
    auto const wanted = "stale_revision: expected " + std::to_string(expected) + ", current 4";
    EXPECT_EQ(parsed(stale).at("error"), wanted.c_str());
    EXPECT_NE(stale.body.find(R"("goal":{"id":"goal_a","workspacePath")"), std::string::npos)
        << "the fresh goal, in view order: " << stale.body;
  }

  auto missing = raw_objective(R"({"sessionId":"s-1","goalId":"goal_a","objective":"New"})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `expectedRevision`"), std::string::npos);

  EXPECT_EQ(stored("goal_a")->revision, 4u) << "nothing changed";
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(stop_bodies().empty());
}

TEST_F(GoalEditRoutes, the_same_objective_changes_nothing_and_stops_nothing) {
  open_with({sample_goal("goal_a", "s-1")});
  // This sidecar would confirm a stop if asked, so the empty list of stop bodies below means that
  // the route sent none.
  live_sidecar("s-1", {.body = R"({"success":true})"});
  // Session, goal id and objective are all padded; after trimming, the objective equals the stored
  // one. The answer is a success with the revision still at 1.
  auto answer = objective(objective_body(" goal_a ", " Tidy the notes ", 1, " s-1"));
  ASSERT_EQ(answer.at("ok"), true) << answer;
  EXPECT_EQ(answer.at("goal").at("revision"), 1);
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(stop_bodies().empty());
  EXPECT_TRUE(requested().empty());
}

TEST_F(GoalEditRoutes, a_paused_goal_takes_the_objective_and_stays_paused_without_a_stop) {
  auto goal = sample_goal("goal_a", "s-1", GoalStatus::paused);
  // Starts at the largest value so that one more step would wrap to 0. The revision is expected to
  // stay at the maximum, while the control revision still goes from 1 to 2.
  goal.revision = std::numeric_limits<std::uint64_t>::max();
  open_with({goal});
  live_sidecar("s-1", {.body = R"({"success":true})"});
  // The fixture's clock stands at 22:13:20 UTC, so 2,250 ms later `updatedAt` reads 22:13:22.250.
  clock_.advance(std::chrono::milliseconds(2'250));

  auto answer = objective(
      objective_body("goal_a", "  Write the summary ", std::numeric_limits<std::uint64_t>::max()));
  ASSERT_EQ(answer.at("ok"), true) << answer;
  auto const& view = answer.at("goal");
  EXPECT_EQ(view.at("objective"), "Write the summary");
  EXPECT_EQ(view.at("status"), "paused");
  EXPECT_EQ(view.at("revision"), std::numeric_limits<std::uint64_t>::max()) << "saturates";
  EXPECT_EQ(view.at("controlRevision"), 2);
  EXPECT_EQ(view.at("updatedAt"), "2023-11-14T22:13:22.250Z");
  EXPECT_EQ(stored("goal_a")->objective, "Write the summary");
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_TRUE(stop_bodies().empty());
  EXPECT_TRUE(requested().empty());
}

TEST_F(GoalEditRoutes, an_active_goal_without_a_turn_or_sidecar_gets_a_fresh_turn_at_once) {
  // With neither a turn nor a sidecar there is nothing to stop or wait for, so the goal stays
  // active and its next turn is requested with no delay.
  open_with({sample_goal("goal_a", "s-1")});
  auto answer = objective(objective_body("goal_a", "Write the summary", 1));
  ASSERT_EQ(answer.at("ok"), true) << answer;
  EXPECT_EQ(answer.at("goal").at("status"), "active");
  EXPECT_EQ(answer.at("goal").at("revision"), 2);
  EXPECT_EQ(answer.at("goal").at("controlRevision"), 2);
  EXPECT_EQ(requested(), (std::vector<std::pair<std::string, std::uint64_t>>{{"goal_a", 0}}));
}

TEST_F(GoalEditRoutes, a_confirmed_stop_withdraws_the_running_turn_and_asks_for_the_next) {
  auto goal = sample_goal("goal_a", "s-1");
  goal.current_turn = session_goal::testing::turn_of("q-1", kGeneration, 1);
  open_with({goal});
  live_sidecar("s-1", {.body = R"({"success":true})"});

  auto answer = objective(objective_body("goal_a", "Write the summary", 1));
  ASSERT_EQ(answer.at("ok"), true) << answer;
  // Exactly one stop is sent, and it names both the goal and the queue id of the turn that was
  // running.
  EXPECT_EQ(stop_bodies(), (std::vector<boost::json::value>{
                               boost::json::object{{"goalId", "goal_a"}, {"queueId", "q-1"}}}));
  auto const& view = answer.at("goal");
  EXPECT_EQ(view.at("isExecuting"), false);
  EXPECT_EQ(view.at("revision"), 3) << "one for the objective, one for the withdrawal";
  // Withdrawing the turn raises `revision` from 2 to 3 but leaves the control revision alone; only
  // the new objective moved that, from 1 to 2.
  EXPECT_EQ(view.at("controlRevision"), 2);
  EXPECT_FALSE(stored("goal_a")->current_turn);
  EXPECT_EQ(changes().size(), 2u);
  EXPECT_EQ(requested(), (std::vector<std::pair<std::string, std::uint64_t>>{{"goal_a", 0}}));
}

TEST_F(GoalEditRoutes, an_unconfirmed_stop_pauses_the_goal_and_says_so_in_the_log) {
  auto goal = sample_goal("goal_a", "s-1");
  goal.current_turn = session_goal::testing::turn_of("q-1", kGeneration, 1);
  open_with({goal});
  // The sidecar does answer, but with `success` false, which counts as not confirmed. Its error
  // text is what ends the warning in the log.
  live_sidecar("s-1", {.body = R"({"success":false,"error":"the turn is busy"})"});

  auto answer = objective(objective_body("goal_a", "Write the summary", 1));
  ASSERT_EQ(answer.at("ok"), true) << answer;
  auto const& view = answer.at("goal");
  EXPECT_EQ(view.at("objective"), "Write the summary");
  EXPECT_EQ(view.at("status"), "paused");
  // The objective takes both revisions from 1 to 2 and the pause takes both to 3. A pause
  // therefore counts as a control change, unlike the withdrawal after a confirmed stop.
  EXPECT_EQ(view.at("revision"), 3);
  EXPECT_EQ(view.at("controlRevision"), 3);
  EXPECT_EQ(view.at("isExecuting"), true) << "a turn that may still run keeps its authority";
  EXPECT_EQ(log_.count(log::LogLevel::warn,
                       "[Goal] objective updated for goal_a, but previous turn stop was not "
                       "confirmed; Goal paused: the turn is busy"),
            1u);
  // No next turn is asked for, since the old one may still be running and the goal is now paused.
  EXPECT_TRUE(requested().empty());
}

TEST_F(GoalEditRoutes, the_objective_operation_refuses_an_empty_text_and_a_terminal_goal) {
  // Calls the operation without the route in front of it. Through the route, a blank text or a
  // finished goal would be refused earlier and with other words.
  open_with({sample_goal("goal_a", "s-1", GoalStatus::complete)});
  // The goal is already complete, so this message also shows that the text is checked before the
  // status. Passing `nullopt` means that no revision is expected.
  auto empty = run(session_goal::update_objective_cas(*manager_, "goal_a", " \n", std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Goal objective cannot be empty");
  auto ended = run(session_goal::update_objective_cas(*manager_, "goal_a", "New", std::nullopt));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "terminal: Goal is already terminal");
  // An id the manager does not hold is reported as a changed identity rather than as a stale
  // revision, even though a revision was given.
  auto gone = run(session_goal::update_objective_cas(*manager_, "goal_x", "New", 1));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "goal_changed: Goal identity changed");
  EXPECT_EQ(stored("goal_a")->objective, "Tidy the notes");
}

}  // namespace
}  // namespace quillop::control_plane::goal_edit_tests

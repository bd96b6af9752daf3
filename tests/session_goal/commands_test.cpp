// The six goal IPC commands through the one dispatcher, over the application's goal service on
// a scratch store: the create input's refusals and the created goal, reads, pause and resume
// with the sidecar's stop answered by a fake origin, the user's cancel, and the snapshot of
// what still protects which sessions.
#include "session_goal/commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "goal_fixture.hpp"
#include "session_goal/continuation.hpp"
#include "session_goal/service.hpp"
#include "session_goal/user_control.hpp"
#include "support/fake_origin.hpp"
#include "task_center/task.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"

namespace quillop::session_goal {
namespace {

namespace json = boost::json;
using testing::goal_of;
using testing::turn_of;

constexpr std::uint64_t kGeneration = 4;

json::object config(std::string workspace, std::string session, std::string objective) {
  return {{"workspacePath", std::move(workspace)},
          {"sessionId", std::move(session)},
          {"objective", std::move(objective)}};
}

// Boost.JSON objects iterate in insertion order, so the result also pins the order in which a view
// writes its members, which comparing two objects would not.
std::vector<std::string> keys_of(json::object const& object) {
  std::vector<std::string> out;
  for (auto const& member : object) out.emplace_back(member.key());
  return out;
}

class GoalCommands : public testing::GoalManagerFixture {
 protected:
  // The application's goal service over `goals`, its manager built, the application handle
  // set; continuations are recorded rather than run.
  void start(std::vector<SessionGoal> goals = {}) {
    // Turns are lifted out of the goals before these go to the store and put back further down
    // through the manager's own commit, once manager and application handle exist. The exchange
    // empties current_turn in the same step, so the goals are stored without any turn.
    std::vector<std::pair<std::string, GoalTurnAuthority>> turns;
    for (auto& goal : goals)
      if (goal.current_turn) turns.emplace_back(goal.id, *std::exchange(goal.current_turn, {}));
    // With no goals the store file is left alone: one test puts a damaged file there before
    // calling start, and another expects that no file appears.
    if (!goals.empty()) store_goals(std::move(goals));
    service_ = std::make_shared<SessionGoalService>(GoalManagerContext{.runtime = runtime_.get(),
                                                                       .clock = &clock_,
                                                                       .timings = {},
                                                                       .store_path = store_path(),
                                                                       .session_state = state_,
                                                                       .notifier = notifier_,
                                                                       .wake_lock = nullptr});
    harness_->app().manage(service_);
    manager_ = run(service_->manager());
    manager_->set_continuation_requester([this](std::string goal_id, std::uint64_t delay) {
      std::lock_guard lock(requests_mutex_);
      requested_.emplace_back(std::move(goal_id), delay);
    });
    give_app_handle(sessions());
    for (auto const& [id, turn] : turns) {
      // The mutation sets the turn and raises neither revision itself, so a test's starting state
      // differs from goal_of only in the turn.
      auto given = run(manager_->commit<void>(id, [&turn](SessionGoal& goal) -> GoalResult<void> {
        goal.current_turn = turn;
        return {};
      }));
      ASSERT_TRUE(given) << given.error().text();
    }
  }

  // A live sidecar of `session_id` whose "/goal/stop" answers `reply` (on the origin's thread,
  // after `meanwhile` ran there).
  void live_sidecar(std::string const& session_id,
                    test_support::FakeOrigin::Reply reply = {.body = R"({"success":true})"},
                    std::function<void()> meanwhile = {}) {
    // Reply and hook are captured by value because the handler runs after this call has returned.
    // The origin itself stays in origins_ so that its port keeps answering until the fixture goes.
    origins_.push_back(std::make_unique<test_support::FakeOrigin>(
        [reply, meanwhile](test_support::FakeOrigin::Seen const&) {
          if (meanwhile) meanwhile();
          return reply;
        }));
    register_sidecar(session_id, kGeneration, origins_.back()->port());
  }
  // Grouped by sidecar in the order they were registered, then by arrival. With two sidecars that
  // were both asked to stop, back() is the last stop sent to the one registered last, not
  // necessarily the latest in time.
  std::vector<json::value> stop_bodies() const {
    std::vector<json::value> out;
    for (auto const& origin : origins_)
      for (auto const& seen : origin->requests())
        if (seen.target == "/goal/stop") out.push_back(json::parse(seen.body));
    return out;
  }

  framework::CommandResult call(std::string_view name, json::value args = json::object()) {
    return harness_->call(commands(), name, framework::Payload(std::move(args)));
  }
  std::string error_of(std::string_view name, json::value args) {
    auto answer = call(name, std::move(args));
    EXPECT_FALSE(answer) << name;
    return test_support::error_text(answer);
  }
  json::object view_of(std::string_view name, json::value args) {
    auto answer = call(name, std::move(args));
    EXPECT_TRUE(answer) << name << ": " << test_support::error_text(answer);
    // A null answer or an error gives an empty object, on which a test's next at() throws, instead
    // of as_object being asked of something that is no object.
    if (!answer || !answer->is_object()) return {};
    return answer->as_object();
  }

  std::vector<std::pair<std::string, std::uint64_t>> requested() const {
    std::lock_guard lock(requests_mutex_);
    return requested_;
  }
  // Counts the timer entries under the map's read lock. The lambda captures nothing and takes map
  // and id as parameters, which live in the coroutine frame; captures would belong to the lambda
  // object and not to the frame.
  std::size_t waiting(GoalTimerMap& map, std::string const& goal_id) {
    return run([](GoalTimerMap& map, std::string id) -> boost::asio::awaitable<std::size_t> {
      auto guard = co_await map.lock.read();
      co_return map.entries.count(id);
    }(map, goal_id));
  }

  std::shared_ptr<SessionGoalService> service_;
  std::vector<std::unique_ptr<test_support::FakeOrigin>> origins_;
  // Guards requested_, which the continuation requester fills, possibly on a runtime thread, while
  // the test thread copies it.
  mutable std::mutex requests_mutex_;
  std::vector<std::pair<std::string, std::uint64_t>> requested_;
};

TEST_F(GoalCommands, create_stores_a_paused_goal_with_trimmed_texts_and_starts_nothing) {
  start();
  auto input = config(" /work/ws ", "\u3000s-1 ", "  Write the report\n");
  input["permissionMode"] = " plan ";
  input["endConditions"] = json::object{{"maxExecutions", 3}};
  auto view = view_of("cmd_create_session_goal", json::object{{"config", input}});

  // The list is exact, so members without a value, such as terminalReason on an unfinished goal,
  // have to be left out rather than written as null.
  EXPECT_EQ(keys_of(view),
            (std::vector<std::string>{
                "id", "workspacePath", "sessionId", "objective", "status", "endConditions",
                "notifyEnabled", "permissionMode", "turnCount", "createdAt", "updatedAt",
                "totalDurationMs", "totalTokens", "revision", "controlRevision", "isExecuting"}));
  auto const id = std::string(view.at("id").as_string());
  // 37 is the five characters of goal_ plus 32 lowercase hex digits; the search below starts at 5
  // to skip the prefix.
  ASSERT_EQ(id.size(), 37u);
  EXPECT_TRUE(id.starts_with("goal_"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
  EXPECT_EQ(view.at("workspacePath"), "/work/ws");
  EXPECT_EQ(view.at("sessionId"), "s-1");
  EXPECT_EQ(view.at("objective"), "Write the report");
  EXPECT_EQ(view.at("permissionMode"), " plan ") << "kept as given";
  EXPECT_EQ(view.at("status"), "paused");
  EXPECT_EQ(view.at("endConditions"), (json::object{{"maxExecutions", 3}, {"aiCanExit", true}}));
  EXPECT_EQ(view.at("revision"), 1);
  EXPECT_EQ(view.at("controlRevision"), 1);
  // This is 1,700,000,000 seconds after the Unix epoch, the reading of the fixture's clock, so the
  // text can be compared exactly.
  EXPECT_EQ(view.at("createdAt"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(view.at("updatedAt"), view.at("createdAt"));

  auto held = *stored(id);
  // Comparing the whole file with the serialised map, keyed by session id, shows both that the
  // goal was written by the time the command answered and that nothing else went in.
  EXPECT_EQ(test_support::read_file(store_path()), store::serialize({{"s-1", held}}).value())
      << "the store holds exactly the new goal";
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].at("goalId"), id.c_str());
  EXPECT_TRUE(requested().empty()) << "no continuation";
  EXPECT_EQ(waiting(manager_->deadlines(), id), 0u) << "no deadline without one";
  EXPECT_EQ(view_of("cmd_get_session_goal", json::object{{"sessionId", "s-1"}}), view);
}

TEST_F(GoalCommands, create_refuses_what_it_cannot_build_in_order) {
  start();
  struct Case {
    json::object config;
    std::string error;
  };
  auto with_max = [](json::value max) {
    auto input = config("/w", "s-1", "do it");
    input["endConditions"] = json::object{{"maxExecutions", max}};
    return input;
  };
  // The first three rows break later rules as well, which pins the order. The pending-x row also
  // has an empty objective but is refused for its session, and its leading blanks show that the
  // prefix is looked for after trimming.
  Case const cases[] = {
      {config(" ", "", ""), "workspacePath is required"},
      {config("/w", " \t", ""), "sessionId is required"},
      {config("/w", "  pending-x", ""), "Goal requires a materialized Session identity"},
      {config("/w", "s-1", "\n"), "objective is required"},
      {with_max(0), "endConditions.maxExecutions must be at least 1"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(error_of("cmd_create_session_goal", json::object{{"config", c.config}}), c.error)
        << json::serialize(c.config);

  auto missing = error_of("cmd_create_session_goal", json::object{});
  EXPECT_TRUE(missing.starts_with("invalid args `config` for command `cmd_create_session_goal`"))
      << missing;
  auto unreadable = error_of("cmd_create_session_goal",
                             json::object{{"config", json::object{{"sessionId", "s-1"}}}});
  EXPECT_NE(unreadable.find("workspacePath"), std::string::npos) << unreadable;
  EXPECT_FALSE(std::filesystem::exists(store_path())) << "nothing was stored";

  // Only the hyphenated prefix marks a session without its final identity.
  EXPECT_TRUE(
      call("cmd_create_session_goal", json::object{{"config", config("/w", "pendingx", "do it")}}));
}

TEST_F(GoalCommands, create_replaces_only_a_finished_goal_that_holds_no_turn) {
  // The three goals cover the ways a session can be taken: finished and free, finished but still
  // holding a turn, and merely paused. Only the first may give way to a new goal.
  auto canceled = goal_of("goal_old", "s-done", GoalStatus::canceled);
  auto canceled_with_turn = goal_of("goal_held", "s-held", GoalStatus::canceled);
  canceled_with_turn.current_turn = turn_of("q-1", kGeneration);
  start({canceled, canceled_with_turn, goal_of("goal_paused", "s-paused", GoalStatus::paused)});

  for (auto session : {"s-held", "s-paused"})
    EXPECT_EQ(error_of("cmd_create_session_goal",
                       json::object{{"config", config("/w", session, "again")}}),
              "turn_conflict: Current Session already has an unfinished Goal")
        << session;

  auto view =
      view_of("cmd_create_session_goal", json::object{{"config", config("/w", "s-done", "again")}});
  EXPECT_EQ(view.at("status"), "paused");
  auto const text = test_support::read_file(store_path());
  // The store is keyed by session id, so the new goal takes the old one's place and the old id
  // vanishes from the file.
  EXPECT_EQ(text.find("goal_old"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(view.at("id").as_string())), std::string::npos);
}

TEST_F(GoalCommands, create_with_a_deadline_arms_its_deadline_timer) {
  start();
  auto input = config("/w", "s-1", "before noon");
  // The fixture's clock stands in November 2023, so this deadline lies ahead and its timer has to
  // wait instead of having run out already.
  input["endConditions"] = json::object{{"deadline", "2030-01-01T12:00:00Z"}};
  auto view = view_of("cmd_create_session_goal", json::object{{"config", input}});
  EXPECT_EQ(waiting(manager_->deadlines(), std::string(view.at("id").as_string())), 1u);
  EXPECT_TRUE(requested().empty());
}

TEST_F(GoalCommands, get_shows_a_finished_goal_only_when_asked_and_only_for_its_workspace) {
  start({goal_of("goal_b", "s-1", GoalStatus::blocked)});
  struct Case {
    json::object args;
    bool found;
  };
  // An explicit null reads as absent. A workspace path with a trailing slash still matches, while
  // a different one hides the goal. The session id is compared as given: with a leading blank it
  // finds nothing, although create trims the same input.
  Case const cases[] = {
      {{{"sessionId", "s-1"}}, false},
      {{{"sessionId", "s-1"}, {"includeTerminal", nullptr}}, false},
      {{{"sessionId", "s-1"}, {"includeTerminal", true}}, true},
      {{{"sessionId", "s-1"}, {"includeTerminal", true}, {"workspacePath", "/work/ws/"}}, true},
      {{{"sessionId", "s-1"}, {"includeTerminal", true}, {"workspacePath", "/elsewhere"}}, false},
      {{{"sessionId", " s-1"}, {"includeTerminal", true}}, false},
  };
  for (auto const& c : cases) {
    auto answer = call("cmd_get_session_goal", c.args);
    // Not finding a goal is a successful answer that holds no object, so success is asserted
    // before the kind of value is looked at.
    ASSERT_TRUE(answer) << test_support::error_text(answer);
    EXPECT_EQ(answer->is_object(), c.found) << json::serialize(c.args);
  }
  EXPECT_TRUE(error_of("cmd_get_session_goal", json::object{{"includeTerminal", true}})
                  .starts_with("invalid args `sessionId`"));
}

TEST_F(GoalCommands, every_goal_command_answers_an_unavailable_store_with_its_load_text) {
  // The broken text has to be in place before start builds the manager, which loads the store.
  // Start is called without goals so that it does not overwrite the file.
  test_support::write_file(store_path(), "{");
  start();
  ASSERT_TRUE(manager_->store_error());
  auto const wanted = "store_corrupt: " + *manager_->store_error();
  EXPECT_EQ(
      error_of("cmd_create_session_goal", json::object{{"config", config("/w", "s-1", "do it")}}),
      wanted);
  EXPECT_EQ(error_of("cmd_get_session_goal", json::object{{"sessionId", "s-1"}}), wanted);
  // No goal g exists, so getting the store text and not a changed identity shows that the store is
  // checked before the goal is looked up.
  for (auto name : {"cmd_pause_session_goal", "cmd_resume_session_goal"})
    EXPECT_EQ(error_of(name, json::object{{"goalId", "g"}}), wanted) << name;
  EXPECT_EQ(error_of("cmd_mark_session_goal_terminal",
                     json::object{{"goalId", "g"}, {"status", "canceled"}}),
            wanted);
  EXPECT_EQ(error_of("cmd_get_user_scheduler_lifecycle_snapshot", json::object{}), wanted);
  EXPECT_EQ(test_support::read_file(store_path()), "{");
}

TEST_F(GoalCommands, pause_stores_the_pause_then_stops_the_pending_work_and_releases_the_owner) {
  start({goal_of("goal_a", "s-1")});
  live_sidecar("s-1");
  {
    // The inner block gives the registry lock back before the pause, which has to reach the same
    // registry to remove this owner.
    std::lock_guard lock(registry_->mutex);
    registry_->manager.add_session_owner("s-1", sidecar::SidecarOwner::goal("goal_a"));
  }

  auto view = view_of("cmd_pause_session_goal", json::object{{"goalId", "goal_a"}});
  EXPECT_EQ(view.at("status"), "paused");
  EXPECT_EQ(view.at("revision"), 2);
  EXPECT_EQ(view.at("controlRevision"), 2);
  // The goal held no turn, yet a stop is still sent, with a null queueId, to cover work that is
  // pending but not recorded as the goal's turn.
  EXPECT_EQ(stop_bodies(),
            (std::vector<json::value>{json::object{{"goalId", "goal_a"}, {"queueId", nullptr}}}));
  std::lock_guard lock(registry_->mutex);
  auto owners = registry_->manager.session_owners("s-1");
  EXPECT_EQ(std::count(owners.begin(), owners.end(), sidecar::SidecarOwner::goal("goal_a")), 0);
}

TEST_F(GoalCommands, pause_reports_a_stop_it_could_not_confirm_and_keeps_the_goal_paused) {
  auto with_turn = goal_of("goal_t", "s-t");
  with_turn.current_turn = turn_of("q-7", kGeneration, 2);
  start({goal_of("goal_a", "s-1"), with_turn});
  test_support::FakeOrigin::Reply const busy{.body = R"({"success":false,"error":"busy"})"};
  live_sidecar("s-1", busy);
  live_sidecar("s-t", busy);

  // The two goals differ in holding a turn, which decides the wording: pending work for goal_a, an
  // exact stop for goal_t, whose stop names q-7. The pause is stored before the stop is tried, so
  // it stays in both cases although the sidecar answers busy.
  EXPECT_EQ(error_of("cmd_pause_session_goal", json::object{{"goalId", "goal_a"}}),
            "Goal paused, but pending runtime work was not stopped: busy");
  EXPECT_EQ(stored("goal_a")->status, GoalStatus::paused);

  EXPECT_EQ(error_of("cmd_pause_session_goal", json::object{{"goalId", "goal_t"}}),
            "Goal paused, but exact runtime stop was not confirmed: busy");
  auto held = *stored("goal_t");
  EXPECT_EQ(held.status, GoalStatus::paused);
  EXPECT_EQ(held.current_turn, with_turn.current_turn) << "the authority stays until a stop";
  EXPECT_EQ(stop_bodies().back(), (json::object{{"goalId", "goal_t"}, {"queueId", "q-7"}}));
}

TEST_F(GoalCommands, pause_of_a_running_turn_withdraws_its_authority_once_the_stop_is_confirmed) {
  auto with_turn = goal_of("goal_t", "s-t");
  with_turn.current_turn = turn_of("q-7", kGeneration, 2);
  start({with_turn});
  live_sidecar("s-t");

  auto view = view_of("cmd_pause_session_goal", json::object{{"goalId", "goal_t"}});
  EXPECT_EQ(view.at("status"), "paused");
  EXPECT_EQ(view.at("isExecuting"), false);
  // In the busy case above the turn stayed; only the confirmed stop clears current_turn, and with
  // it isExecuting turns false.
  EXPECT_EQ(stored("goal_t")->current_turn, std::nullopt);
  EXPECT_TRUE(requested().empty()) << "a paused goal asks for no further turn";
}

TEST_F(GoalCommands, pause_and_resume_refuse_an_unknown_or_finished_goal) {
  start({goal_of("goal_c", "s-1", GoalStatus::complete)});
  for (auto name : {"cmd_pause_session_goal", "cmd_resume_session_goal"}) {
    EXPECT_EQ(error_of(name, json::object{{"goalId", "goal_none"}}),
              "goal_changed: Goal identity changed")
        << name;
    EXPECT_EQ(error_of(name, json::object{{"goalId", "goal_c"}}),
              "terminal: Goal is already terminal")
        << name;
  }
  EXPECT_TRUE(changes().empty());
}

TEST_F(GoalCommands, resume_stops_pending_work_then_activates_and_asks_for_a_turn_at_once) {
  start({goal_of("goal_p", "s-1", GoalStatus::paused), goal_of("goal_a", "s-2")});
  live_sidecar("s-1");

  auto view = view_of("cmd_resume_session_goal", json::object{{"goalId", "goal_p"}});
  EXPECT_EQ(view.at("status"), "active");
  EXPECT_EQ(view.at("revision"), 2);
  EXPECT_EQ(view.at("controlRevision"), 2);
  EXPECT_EQ(stop_bodies(),
            (std::vector<json::value>{json::object{{"goalId", "goal_p"}, {"queueId", nullptr}}}));
  ASSERT_EQ(changes().size(), 1u);

  // An active goal is only re-armed: nothing stored, announced or stopped.
  auto active = view_of("cmd_resume_session_goal", json::object{{"goalId", "goal_a"}});
  EXPECT_EQ(active.at("revision"), 1);
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_EQ(stop_bodies().size(), 1u);
  // Both calls ask for a turn with a delay of 0, in the order they were made, so resuming an
  // already active goal still requests a continuation.
  EXPECT_EQ(requested(),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"goal_p", 0}, {"goal_a", 0}}));
}

TEST_F(GoalCommands, resume_refuses_a_held_turn_a_failed_stop_and_a_goal_changed_meanwhile) {
  auto held = goal_of("goal_h", "s-h", GoalStatus::paused);
  held.current_turn = turn_of("q-1", kGeneration);
  start({held, goal_of("goal_f", "s-f", GoalStatus::paused),
         goal_of("goal_m", "s-m", GoalStatus::paused)});
  // This goal is refused for the turn it still holds. No sidecar is live yet, so no stop could
  // have been answered.
  EXPECT_EQ(error_of("cmd_resume_session_goal", json::object{{"goalId", "goal_h"}}),
            "turn_conflict: Goal turn stop is not confirmed; retry Stop before resuming");

  live_sidecar("s-f", {.body = R"({"success":false,"error":"busy"})"});
  EXPECT_EQ(error_of("cmd_resume_session_goal", json::object{{"goalId", "goal_f"}}),
            "Pending Goal work was not stopped; retry Resume: busy");
  EXPECT_EQ(stored("goal_f")->status, GoalStatus::paused);

  // While the sidecar is stopping the pending work, something else changes the goal's control
  // state; the resume must not overwrite it.
  live_sidecar("s-m", {.body = R"({"success":true})"}, [this] {
    // Runs on the origin's thread while the command waits for its reply, so block_on does not hold
    // up a runtime thread. It also needs the resume not to keep the goal locked during the stop,
    // or this commit could not go through.
    auto changed = runtime_->block_on(
        manager_->commit<void>("goal_m", [](SessionGoal& goal) -> GoalResult<void> {
          goal.control_revision = raise(goal.control_revision);
          goal.revision = raise(goal.revision);
          return {};
        }));
    EXPECT_TRUE(changed);
  });
  EXPECT_EQ(error_of("cmd_resume_session_goal", json::object{{"goalId", "goal_m"}}),
            "stale_revision: Goal changed while pending work was being stopped");
  auto after = *stored("goal_m");
  EXPECT_EQ(after.status, GoalStatus::paused);
  // The hook raised it once, from 1 to 2. A resume that had gone on would have raised it again.
  EXPECT_EQ(after.control_revision, 2u);
  EXPECT_TRUE(requested().empty());
}

TEST_F(GoalCommands, the_user_may_only_cancel_and_a_cancel_notifies) {
  start({goal_of("goal_a", "s-1")});
  live_sidecar("s-1");
  for (auto status : {"complete", "blocked", "active", "paused"})
    EXPECT_EQ(error_of("cmd_mark_session_goal_terminal",
                       json::object{{"goalId", "goal_none"}, {"status", status}}),
              "User Goal control may only cancel the Goal")
        << status << ": refused before the goal is read";
  // Canceled with a capital is no known status, so it fails while the arguments are read, not at
  // the rule that the user may only cancel.
  EXPECT_TRUE(error_of("cmd_mark_session_goal_terminal",
                       json::object{{"goalId", "goal_a"}, {"status", "Canceled"}})
                  .starts_with("invalid args `status`"));

  auto view =
      view_of("cmd_mark_session_goal_terminal",
              json::object{{"goalId", "goal_a"}, {"status", "canceled"}, {"reason", "enough"}});
  EXPECT_EQ(view.at("status"), "canceled");
  EXPECT_EQ(view.at("terminalReason"), "enough");
  // One notice in all, so neither the four refusals nor the misspelt status before the cancel may
  // have shown any.
  auto const shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "目标已停止");
  EXPECT_EQ(shown[0].body, "Write the report · enough");
}

// The preselected session and the session list are separate sources of protected sessions and may
// overlap, which the test below uses. created_at is in milliseconds, the same instant as the
// fixture's clock of 1,700,000,000 seconds.
task_center::Task running_task(std::string id, std::optional<std::string> preselected,
                               std::vector<std::string> sessions,
                               task_center::TaskStatus status = task_center::TaskStatus::running) {
  task_center::Task task;
  task.id = std::move(id);
  task.name = "Task " + task.id;
  task.executor = task_center::TaskExecutor::agent;
  task.workspace_id = "w-1";
  task.workspace_path = "/work/ws";
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 60;
  task.status = status;
  task.created_at = 1'700'000'000'000;
  task.updated_at = task.created_at;
  task.dispatch_origin = task_center::TaskDispatchOrigin::direct;
  task.preselected_session_id = std::move(preselected);
  task.session_ids = std::move(sessions);
  return task;
}

TEST_F(GoalCommands, the_snapshot_counts_running_tasks_and_active_goals_and_lists_held_sessions) {
  auto finished_with_turn = goal_of("goal_t", "s-3", GoalStatus::canceled);
  finished_with_turn.current_turn = turn_of("q-1", kGeneration);
  // goal_t is finished but still holds a turn, so its session stays protected; goal_x is finished
  // and free and drops out. goal_p is paused: it protects s0 without counting as running. That
  // gives a count of 0 and the sessions s-3 and s0, in byte order, as the hyphen (0x2d) sorts
  // before the digit 0 (0x30).
  start({goal_of("goal_p", "s0", GoalStatus::paused),
         goal_of("goal_x", "s-9", GoalStatus::complete), finished_with_turn});

  // Before the task store is there the goals still count.
  auto before = call("cmd_get_user_scheduler_lifecycle_snapshot");
  ASSERT_TRUE(before) << test_support::error_text(before);
  EXPECT_EQ(json::serialize(*before),
            R"({"runningTaskCount":0,"protectedSessionIds":["s-3","s0"]})");

  std::string lines =
      running_task("t-1", "s1", {"s2", "s1"}).to_json_text() + "\n" +
      running_task("t-2", "s7", {"s8"}, task_center::TaskStatus::todo).to_json_text() + "\n";
  auto const data = scratch_ / "data";
  std::filesystem::create_directories(data);
  test_support::write_file(data / "tasks.jsonl", lines);
  auto store = task_store::TaskStore::open(
      data, task_store::StoreContext{.runtime = runtime_.get(),
                                     .task_control = &state_->task_control_lifecycles(),
                                     .session_lifecycle = &state_->session_lifecycle_locks(),
                                     .neighbours = task_store::idle_neighbours(),
                                     .clock = &clock_});
  harness_->app().manage(store);
  auto with_tasks = call("cmd_get_user_scheduler_lifecycle_snapshot");
  ASSERT_TRUE(with_tasks) << test_support::error_text(with_tasks);
  EXPECT_EQ(json::serialize(*with_tasks),
            R"({"runningTaskCount":1,"protectedSessionIds":["s-3","s0","s1","s2"]})");

  // goal_p becomes active and joins the running task, 1 + 1 = 2. The resume passes although no
  // sidecar is live for s0.
  ASSERT_TRUE(call("cmd_resume_session_goal", json::object{{"goalId", "goal_p"}}));
  auto active = call("cmd_get_user_scheduler_lifecycle_snapshot");
  EXPECT_EQ(active->at("runningTaskCount"), 2) << "an active goal counts, a paused one does not";
}

}  // namespace
}  // namespace quillop::session_goal

namespace quillop::session_goal {
namespace {

// Results are dropped because a pause or resume may rightly be refused next to the other workers,
// for instance while a turn is held; that is part of the load and no failure. The manager is held
// by value so that it lives as long as the suspended coroutine.
boost::asio::awaitable<void> pause_and_resume_by_the_user(
    std::shared_ptr<SessionGoalManager> manager, std::string goal_id, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    auto pause = pause_goal_and_stop(*manager, goal_id);
    (void)co_await std::move(pause);
    auto resume = resume_goal(*manager, goal_id);
    (void)co_await std::move(resume);
  }
}

// What a sidecar's turns do: claim the goal when it is active and free, pause it now and then
// on behalf of the turn, and settle the turn, succeeding and failing in turn.
boost::asio::awaitable<void> turns_of_the_sidecar(std::shared_ptr<SessionGoalManager> manager,
                                                  sidecar::SidecarRegistryHandle registry,
                                                  std::string goal_id, std::string worker,
                                                  std::uint64_t generation, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    // The worker name keeps the ids of the two workers apart: a-0 and b-0 are different turns.
    auto const queue_id = worker + "-" + std::to_string(round);
    // The mutation refers to queue_id and generation by reference, which holds because the commit
    // is awaited inside the round that owns them.
    SessionGoalManager::Mutation<void> claim = [&](SessionGoal& goal) -> GoalResult<void> {
      // A goal that is paused or taken is left as it is and the mutation still reports success.
      // The worker goes on regardless, so the pause and settle below may name a turn that is not
      // the current one.
      if (goal.status != GoalStatus::active || goal.current_turn) return {};
      goal.current_turn = turn_of(queue_id, generation, goal.turn_count + 1);
      goal.revision = raise(goal.revision);
      return {};
    };
    auto claiming = manager->commit<void>(goal_id, std::move(claim));
    (void)co_await std::move(claiming);
    // Rounds 0, 3, 6 and so on up to 39 pause, 14 of 40, so settling is tried both with and
    // without a pause before it.
    if (round % 3 == 0) {
      auto pause = manager->pause_turn_from_sidecar(registry, "s-1", goal_id, queue_id, generation);
      (void)co_await std::move(pause);
    }
    GoalTurnOutcome outcome{.success = round % 2 == 0,
                            .error = std::string("flaky"),
                            .output_text = std::nullopt,
                            .duration_ms = 10,
                            .consumed_tokens = 1};
    // The outcome is sent even if the claim did nothing; queue id and generation are what tells it
    // from a turn the other worker holds.
    auto settle = manager->finalize_turn_from_sidecar(registry, goal_id, queue_id, generation,
                                                      std::move(outcome));
    (void)co_await std::move(settle);
  }
}

// Lifecycle notices: the turn's own sidecar gone, and one of a generation long replaced.
boost::asio::awaitable<void> sidecar_notices(std::shared_ptr<SessionGoalManager> manager,
                                             std::uint64_t generation, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    // With generation 4, even rounds revoke turns of the live sidecar and odd ones send generation
    // 3, which matches no turn claimed here.
    auto const noticed = round % 2 == 0 ? generation : generation - 1;
    auto revoke = manager->revoke_turn_authorities_for_sidecar("s-1", noticed);
    (void)co_await std::move(revoke);
  }
}

// Many hands on one session's goal at once. Whatever order they land in, every change passes
// the one commit step: the goal ends canceled, memory and file agree, and the announced
// revisions are each a revision the goal really had.
TEST_F(GoalCommands, concurrent_control_of_one_goal_leaves_memory_and_store_in_agreement) {
  start({goal_of("goal_a", "s-1")});
  live_sidecar("s-1");
  int const rounds = 40;
  std::vector<runtime::JoinHandle<void>> work;
  work.push_back(runtime_->spawn(pause_and_resume_by_the_user(manager_, "goal_a", rounds)));
  work.push_back(runtime_->spawn(
      turns_of_the_sidecar(manager_, registry_, "goal_a", "a", kGeneration, rounds)));
  work.push_back(runtime_->spawn(
      turns_of_the_sidecar(manager_, registry_, "goal_a", "b", kGeneration, rounds)));
  work.push_back(runtime_->spawn(sidecar_notices(manager_, kGeneration, rounds)));
  // All workers are joined before the cancel, so the cancel is the last change and the end state
  // is known whatever order went before.
  for (auto& task : work) {
    auto joined = run(task.join());
    ASSERT_TRUE(joined) << "a worker failed";
  }

  auto canceled = run(manager_->cancel_goal_and_stop("goal_a", std::string("enough")));
  ASSERT_TRUE(canceled) << canceled.error().text();
  EXPECT_EQ(canceled->status, GoalStatus::canceled);
  EXPECT_EQ(canceled->current_turn, std::nullopt) << "the confirmed stop withdrew the turn";

  auto held = *stored("goal_a");
  // Reads the file afresh instead of asking the manager again, so a change kept only in memory
  // would show as a difference.
  auto loaded = store::load(store_path(), held.updated_at, store::lock_options(GoalTimings{}));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->at("s-1"), held);
  auto announced = changes();
  ASSERT_FALSE(announced.empty());
  EXPECT_GT(announced.size(), 10u) << "the workers' changes really came through";
  // Revisions only rise, so an announcement above the final one would name a state the goal never
  // had.
  for (auto const& payload : announced)
    EXPECT_LE(payload.at("goalRevision").to_number<std::uint64_t>(), held.revision);
  // The cancel came last, so its announcement has to be last too, or a listener would be left with
  // an older state.
  EXPECT_EQ(announced.back().at("goal").at("status"), "canceled");
}

}  // namespace
}  // namespace quillop::session_goal

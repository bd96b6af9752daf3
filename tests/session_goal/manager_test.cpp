#include "session_goal/manager.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "framework/recorded_plugins.hpp"
#include "goal_fixture.hpp"
#include "session_sidecar/session_protection.hpp"

namespace quillop::session_goal {
namespace {

using testing::at;
using testing::goal_of;
using testing::kBase;
using testing::turn_of;

class ManagerCore : public testing::GoalManagerFixture {};

// A file with schema 2 fails to load, and that failure is kept and returned by each call below.
// Goal "g" does not exist, yet the commit reports store_corrupt instead of a changed identity, so
// the store is checked before the goal is looked up.
TEST_F(ManagerCore, an_unavailable_store_refuses_every_read_and_commit_alike_and_is_never_written) {
  test_support::write_file(store_path(), R"({"schemaVersion":2,"goals":[]})");
  auto& manager = open();
  auto const wanted = "store_corrupt: Unsupported Session Goal schema 2 at " +
                      store_path().string() + " (expected 1)";
  EXPECT_EQ(run(manager.get("g")).error().text(), wanted);
  EXPECT_EQ(run(manager.get_for_session("s", std::nullopt, IncludeTerminal::yes)).error().text(),
            wanted);
  EXPECT_EQ(run(manager.startup_snapshot()).error().text(), wanted);
  EXPECT_EQ(run(manager.has_session_identity_protection("s")).error().text(), wanted);
  auto committed =
      run(manager.commit<void>("g", [](SessionGoal&) -> GoalResult<void> { return {}; }));
  EXPECT_EQ(committed.error().text(), wanted);
  EXPECT_EQ(committed.error().kind(), GoalMutationError::Kind::store_corrupt);
  // Adding a goal to the map is the case that could replace the unreadable file with a fresh one.
  // The bytes compared below must stay as written, so the data is still there for a program that
  // understands it.
  auto created = run(manager.commit_map<void>([](GoalMap& goals) -> GoalResult<void> {
    goals.emplace("s", goal_of("g", "s"));
    return {};
  }));
  EXPECT_EQ(created.error().text(), wanted);
  EXPECT_EQ(test_support::read_file(store_path()), R"({"schemaVersion":2,"goals":[]})");

  install_session_protection(manager_);
  auto protection = run(session_sidecar::session_protection::has_session_identity_protection("s"));
  // Through the hook the error is a plain string with the same text, so callers get an error and
  // not a false "unprotected".
  EXPECT_EQ(protection.error(), wanted);
  // The empty function removes the hook, which would otherwise outlast this test's manager.
  session_sidecar::session_protection::set_goal_protection_check({});
}

// Goes through the outcomes of a commit in turn: unknown goal, no change, refusal by the callback,
// and a real change. Only the last may touch the file.
TEST_F(ManagerCore, commits_write_first_and_skip_the_write_when_nothing_changed) {
  store_goals({goal_of("g1", "s1")});
  auto& manager = open();
  EXPECT_FALSE(*run(manager.get("nobody")));
  auto unknown =
      run(manager.commit<void>("nobody", [](SessionGoal&) -> GoalResult<void> { return {}; }));
  EXPECT_EQ(unknown.error().text(), "goal_changed: Goal identity changed");

  // The file is only read at load: a marker shows whether a commit wrote it.
  test_support::write_file(store_path(), "marker");
  // The callback succeeds without editing the goal, so changed is false and the write is skipped,
  // but its return value 7 still reaches the caller.
  auto same = run(manager.commit<int>("g1", [](SessionGoal&) -> GoalResult<int> { return 7; }));
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(same->value, 7);
  EXPECT_EQ(test_support::read_file(store_path()), "marker");

  // The callback edits the goal and then returns an error. The edit must vanish from memory as
  // well as from disk, which is why both are checked.
  auto refused = run(manager.commit<void>("g1", [](SessionGoal& goal) -> GoalResult<void> {
    goal.objective = "changed";
    return std::unexpected(GoalMutationError::terminal("Goal is terminal"));
  }));
  EXPECT_EQ(refused.error().text(), "terminal: Goal is terminal");
  EXPECT_EQ(test_support::read_file(store_path()), "marker");
  EXPECT_EQ(stored("g1")->objective, "  Write the report ");

  auto changed = run(manager.commit<void>("g1", [](SessionGoal& goal) -> GoalResult<void> {
    goal.objective = "next";
    // The callback raises the revision itself; the goal starts at 1, hence the 2 expected below.
    goal.revision = raise(goal.revision);
    return {};
  }));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->changed);
  EXPECT_EQ(changed->goal.revision, 2u);
  // The file must hold exactly what serialize() gives for the map, keyed by session id, which also
  // shows that the marker was replaced as a whole.
  GoalMap expected{{"s1", changed->goal}};
  EXPECT_EQ(test_support::read_file(store_path()), *store::serialize(expected));
}

// Memory may only change after the write has succeeded; otherwise readers would see an objective
// that is gone after the next load.
TEST_F(ManagerCore, a_commit_whose_write_fails_leaves_memory_as_it_was) {
  store_goals({goal_of("g1", "s1")});
  auto& manager = open();
  // A lock held by a live owner for longer than the five seconds a commit waits.
  auto lock = fs::file_lock::acquire_blocking(store::lock_path(store_path()),
                                              store::lock_options(GoalTimings{}));
  ASSERT_TRUE(lock);
  auto failed = run(manager.commit<void>("g1", [](SessionGoal& goal) -> GoalResult<void> {
    goal.objective = "lost";
    return {};
  }));
  ASSERT_FALSE(failed);
  // A busy lock is a plain error, not store_corrupt: the store is intact and the message asks for
  // a retry.
  EXPECT_EQ(failed.error().kind(), GoalMutationError::Kind::plain);
  EXPECT_EQ(failed.error().text(), "[file-lock] File busy: could not acquire lock " +
                                       store::lock_path(store_path()).string() +
                                       " within 5000ms; retry");
  EXPECT_EQ(stored("g1")->objective, "  Write the report ");
}

TEST_F(ManagerCore, reads_goals_by_session_with_the_workspace_identity_and_the_terminal_filter) {
  auto done = goal_of("g2", "s2", GoalStatus::complete);
  store_goals({goal_of("g1", "s1"), done});
  auto& manager = open();
  // The stored path is "/work/ws", so a trailing slash does not make it a different workspace,
  // while "/work/other" hides the goal although the session matches.
  EXPECT_TRUE(*run(manager.get_for_session("s1", "/work/ws/", IncludeTerminal::no)));
  EXPECT_FALSE(*run(manager.get_for_session("s1", "/work/other", IncludeTerminal::no)));
  EXPECT_FALSE(*run(manager.get_for_session("s2", std::nullopt, IncludeTerminal::no)));
  // Two dereferences: the outer for the read's result, the inner for the optional goal. With
  // nullopt as workspace, the session alone decides.
  EXPECT_EQ(**run(manager.get_for_session("s2", std::nullopt, IncludeTerminal::yes)), done);
  // The snapshot has no terminal filter, so the completed goal counts too.
  EXPECT_EQ(run(manager.startup_snapshot())->size(), 2u);
}

TEST_F(ManagerCore, protects_a_session_while_its_goal_is_unfinished_or_holds_a_turn) {
  auto paused = goal_of("g1", "paused", GoalStatus::paused);
  auto held = goal_of("g2", "held", GoalStatus::canceled);
  // A canceled goal with a turn still in progress needs its session, so the turn alone protects
  // it. "done" is canceled as well but holds no turn, and is therefore unprotected.
  held.current_turn = turn_of("q", 1);
  auto done = goal_of("g3", "done", GoalStatus::canceled);
  // Put in after the load, which would clear the stored turn.
  auto& manager = open();
  ASSERT_TRUE(run(manager.commit_map<void>([&](GoalMap& goals) -> GoalResult<void> {
    for (auto const& goal : {paused, held, done}) goals.emplace(goal.session_id, goal);
    return {};
  })));
  install_session_protection(manager_);
  struct Case {
    std::string session;
    // The trailing underscore is there because `protected` is a keyword.
    bool protected_;
  };
  for (auto const& item :
       std::vector<Case>{{"paused", true}, {"held", true}, {"done", false}, {"none", false}}) {
    // Both routes are asked, the manager directly and the installed hook, and must agree for every
    // session, including "none", which has no goal.
    EXPECT_EQ(*run(manager.has_session_identity_protection(item.session)), item.protected_)
        << item.session;
    EXPECT_EQ(
        *run(session_sidecar::session_protection::has_session_identity_protection(item.session)),
        item.protected_)
        << item.session;
  }
  session_sidecar::session_protection::set_goal_protection_check({});
}

TEST_F(ManagerCore, announces_notifies_and_releases_only_once_the_application_handle_is_set) {
  auto goal = goal_of("g1", "s1", GoalStatus::canceled);
  store_goals({goal});
  auto& manager = open();
  // Without an application handle there is nowhere to announce, so these two calls pass silently.
  // The release and the stop below return errors instead, because their callers depend on the
  // outcome.
  run(manager.emit_changed(goal));
  run(manager.send_terminal_notification(goal));
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(notifier_->shown().empty());
  EXPECT_EQ(run(manager.release_goal_owner(goal)).error(),
            "Goal owner release is unavailable before AppHandle initialization");
  EXPECT_EQ(run(manager.stop_goal_turn(goal, std::nullopt)).error(), "App handle is unavailable");

  give_app_handle(sessions());
  run(manager.emit_changed(goal));
  auto const announced = changes();
  ASSERT_EQ(announced.size(), 1u);
  auto const& payload = announced[0].as_object();
  EXPECT_EQ(payload.at("goalId"), "g1");
  EXPECT_EQ(payload.at("goalRevision"), 1);
  EXPECT_EQ(payload.at("sessionId"), "s1");
  EXPECT_EQ(payload.at("workspacePath"), "/work/ws");
  EXPECT_EQ(payload.at("goal"), view_value(goal));
  // The first nine characters show that "goal" is the first key of the payload and holds an
  // object.
  EXPECT_EQ(boost::json::serialize(payload).substr(0, 9), R"({"goal":{)");

  // No sidecar is registered for s1, so the release succeeds but reports that none was stopped.
  EXPECT_EQ(*run(manager.release_goal_owner(goal)), false);
  EXPECT_TRUE(log_.contains("[Goal] Released owner g1 from Session s1 (sidecar_stopped=false)"));
}

// Six goals go in and three notifications come out. The active and paused goals are not terminal,
// and g4 is terminal but has notify_enabled off.
TEST_F(ManagerCore, words_the_terminal_notification_by_status) {
  auto& manager = open();
  give_app_handle(sessions());
  auto complete = goal_of("g1", "s1", GoalStatus::complete);
  complete.terminal_reason = "Done";
  complete.turn_count = 4;
  auto blocked = goal_of("g2", "s2", GoalStatus::blocked);
  auto canceled = goal_of("g3", "s3", GoalStatus::canceled);
  auto quiet = goal_of("g4", "s4", GoalStatus::canceled);
  quiet.notify_enabled = false;
  for (auto const& goal : {complete, blocked, canceled, quiet, goal_of("g5", "s5"),
                           goal_of("g6", "s6", GoalStatus::paused)})
    run(manager.send_terminal_notification(goal));
  auto const shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "目标已完成");
  // The body is the trimmed objective, a separator and the terminal reason.
  EXPECT_EQ(shown[0].body, "Write the report · Done");
  // The badge joins goal id, turn count and session: g1, 4 and s1 give "goal:g1:4:s1".
  EXPECT_EQ(shown[0].badge_id, "goal:g1:4:s1");
  EXPECT_EQ(shown[0].session_id, "s1");
  EXPECT_EQ(shown[0].workspace_path, "/work/ws");
  // The time comes from the manual clock in milliseconds, 1,700,000,000 s becoming
  // 1,700,000,000,000 ms, and not from the goal, whose timestamps are 100 seconds older.
  EXPECT_EQ(shown[0].created_at_ms, kBase * 1000);
  EXPECT_EQ(shown[1].title, "目标受阻");
  EXPECT_EQ(shown[2].title, "目标已停止");
  // This goal has no terminal_reason, so a fixed sentence stands after the separator.
  EXPECT_EQ(shown[2].body, "Write the report · Goal has stopped.");
}

TEST(ManagerChecks, names_the_end_condition_deadline_first) {
  auto goal = goal_of("g", "s");
  EXPECT_FALSE(end_condition_reason(goal, at(kBase)));
  goal.end_conditions.max_executions = 3;
  // The limit is inclusive: 3 turns out of 3 already end the goal.
  goal.turn_count = 3;
  EXPECT_EQ(end_condition_reason(goal, at(kBase)), "Goal maximum executions reached");
  // Both conditions now hold and the deadline is the one named. It counts from its exact instant
  // on, so one nanosecond earlier the execution limit is reported again.
  goal.end_conditions.deadline = at(kBase);
  EXPECT_EQ(end_condition_reason(goal, at(kBase)), "Goal deadline reached");
  EXPECT_EQ(end_condition_reason(goal, UtcDateTime{kBase - 1, 999'999'999}),
            "Goal maximum executions reached");
  // With 2 of 3 turns used and one nanosecond left, neither condition holds.
  goal.turn_count = 2;
  EXPECT_FALSE(end_condition_reason(goal, UtcDateTime{kBase - 1, 999'999'999}));
}

// Only a 2xx status with a JSON true in success or alreadyStopped confirms a stop. The string
// "true" does not count, and an error is passed on only if it is a string, so 5 falls back to the
// general message. HTTP 500 fails even with success:true in its body, because the status is judged
// first.
TEST(ManagerChecks, confirms_a_stop_only_as_the_sidecar_words_it) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::string> error;  // none: confirmed
  };
  std::vector<Case> const cases{
      {200, R"({"success":true})", std::nullopt},
      {204, R"({"alreadyStopped":true,"success":false})", std::nullopt},
      {200, R"({"success":"true"})", "SessionEngine did not confirm the Goal-scoped stop"},
      {200, R"({"success":false,"error":"busy"})", "busy"},
      {200, R"({"success":false,"error":5})", "SessionEngine did not confirm the Goal-scoped stop"},
      {200, R"([true])", "SessionEngine did not confirm the Goal-scoped stop"},
      {500, R"({"success":true})",
       R"(/goal/stop returned HTTP 500 Internal Server Error: {"success":true})"},
      {404, "nope", "/goal/stop returned HTTP 404 Not Found: nope"},
  };
  for (auto const& item : cases) {
    auto checked = validate_stop_confirmation(item.status, item.body);
    if (!item.error)
      EXPECT_TRUE(checked) << item.body;
    else
      EXPECT_EQ(checked.error(), *item.error) << item.body;
  }
  auto empty = validate_stop_confirmation(200, "");
  ASSERT_FALSE(empty);
  // Only the prefix is compared, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(empty.error().starts_with("parse /goal/stop response: ")) << empty.error();
}

TEST(ManagerChecks, matches_the_stop_identity_and_the_sidecar_generation) {
  auto goal = goal_of("g", "s");
  // Without a current turn there is nothing to contradict, so any queue id matches; once a turn is
  // held, its queue id must be equal.
  EXPECT_TRUE(validate_goal_stop_identity(goal, "q"));
  goal.current_turn = turn_of("q", 4);
  EXPECT_TRUE(validate_goal_stop_identity(goal, "q"));
  EXPECT_EQ(validate_goal_stop_identity(goal, "other").error(),
            "Goal turn identity changed before stop confirmation");

  auto registry = sidecar::create_sidecar_state();
  EXPECT_FALSE(*sidecar_generation_is_current(*registry, "s", 4)) << "no sidecar registered";
  // The generation number matches now, but without a registered sidecar it is still not current:
  // both must be present.
  registry->manager.generations["s"] = 4;
  EXPECT_FALSE(*sidecar_generation_is_current(*registry, "s", 4))
      << "a generation without a sidecar";

  SidecarTurnIdentity identity{
      .queue_id = "q", .session_id = "s", .sidecar_generation = 4, .registry = nullptr};
  EXPECT_TRUE(turn_identity_matches(goal, identity));
  // The queue id and generation still match here, so the session id alone is enough to reject the
  // identity.
  identity.session_id = "t";
  EXPECT_FALSE(turn_identity_matches(goal, identity));
}

TEST_F(ManagerCore, cancelling_timers_cancels_and_drops_the_pending_task) {
  auto& manager = open();
  auto sleeper = [](runtime::Clock& clock) -> boost::asio::awaitable<void> {
    co_await clock.sleep_for(std::chrono::hours(1));
  };
  GoalTimerTask task;
  task.handle = runtime_->spawn(sleeper(clock_));
  // The flag is shared, so this copy can still be read after the task has been moved into the map
  // and dropped from it.
  auto cancelled = task.cancelled;
  // The task and manager are passed as parameters because a coroutine keeps its parameters in its
  // own frame, whereas captures would live in the temporary lambda. The write lock is held while
  // the entry goes in.
  run([](SessionGoalManager& manager, GoalTimerTask task) -> boost::asio::awaitable<void> {
    auto guard = co_await manager.continuations().lock.write();
    manager.continuations().entries.emplace("g1", std::move(task));
  }(manager, std::move(task)));
  run(manager.cancel_continuation("g1"));
  // Cancelling a goal with no pending task must do nothing.
  run(manager.cancel_continuation("absent"));
  EXPECT_TRUE(cancelled->load());
  EXPECT_TRUE(manager.continuations().entries.empty());
  // The sleeping coroutine unwinds on a worker thread after the cancel, so the count is polled
  // instead of read once.
  EXPECT_TRUE(test_support::eventually([&] { return clock_.sleeper_count() == 0; }));

  // At exit every pending task goes, and nothing is armed any more.
  GoalTimerTask deadline;
  deadline.handle = runtime_->spawn(sleeper(clock_));
  auto deadline_cancelled = deadline.cancelled;
  run([](SessionGoalManager& manager, GoalTimerTask task) -> boost::asio::awaitable<void> {
    auto guard = co_await manager.deadlines().lock.write();
    manager.deadlines().entries.emplace("g2", std::move(task));
  }(manager, std::move(deadline)));
  // This request comes before close_timers() and the same one below after it. The recorder ends up
  // with a single entry, so the later request was dropped.
  manager.request_continuation("g2", 0);
  run(manager.close_timers());
  manager.request_continuation("g2", 0);
  EXPECT_TRUE(manager.timers_closed());
  EXPECT_TRUE(deadline_cancelled->load());
  EXPECT_TRUE(manager.deadlines().entries.empty());
  EXPECT_EQ(continuations(), (std::vector<std::pair<std::string, std::uint64_t>>{{"g2", 0}}));
}

TEST_F(ManagerCore, the_stand_ins_record_what_they_were_asked) {
  auto wake = std::make_shared<RecordedWakeLock>();
  {
    // Each result owns a guard, and leaving the block destroys both guards, which brings held()
    // from 2 to 0 while the reasons stay recorded.
    auto first = run(wake->acquire("Goal g1"));
    auto second = run(wake->acquire("Goal g2"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(wake->held(), 2u);
  }
  EXPECT_EQ(wake->held(), 0u);
  EXPECT_EQ(wake->reasons(), (std::vector<std::string>{"Goal g1", "Goal g2"}));

  auto notifications = std::make_shared<framework::Notifications>();
  FrameworkGoalNotifier notifier;
  GoalNotification notification;
  notification.title = "目标已停止";
  notification.body = "o · Goal deadline reached";
  notifier.show(harness_->app(), notification);  // nothing managed yet: nothing shown
  harness_->app().manage(notifications);
  notifier.show(harness_->app(), notification);
  auto const shown = notifications->record().all();
  // One entry, not two: the notification shown before the service was managed was dropped and not
  // queued for later.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].what, "目标已停止");
  EXPECT_EQ(shown[0].detail, "o · Goal deadline reached");
}

}  // namespace
}  // namespace quillop::session_goal

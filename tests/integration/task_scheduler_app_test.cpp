// The staged application running its tasks: a due task run on the real sidecar script with
// everything a run leaves behind, and, on the scriptable fake sidecar holding its turns, run
// now, the exit during a turn, a crash during a turn and a session ensure beside many held
// turns.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/process_probe.hpp"
#include "integration/seeded_tasks.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_center/task.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;

// A task of the fixture file: running unless told otherwise, its prompt in its task.md.
Task fixture_task(std::string const& id, std::filesystem::path const& workspace,
                  TaskExecutionMode mode) {
  // Running is the state in which the scheduler takes up a task at launch. Tests that need another
  // status overwrite it before writing the store.
  return seeded_task(id, "Fixture " + id, workspace, mode, TaskStatus::running);
}

// The frames of `task_id` as "name" or "name state" (the execution state, or "null").
std::vector<std::string> task_event_names(std::vector<json::object> const& frames,
                                          std::string const& task_id) {
  std::vector<std::string> out;
  for (auto const& frame : frames) {
    auto const name = std::string(frame.at("event").as_string());
    auto const* payload = frame.at("payload").if_object();
    // Frames without an object payload, without a taskId or about another task are skipped, so
    // other traffic on the stream does not disturb the order being tested.
    if (!payload) continue;
    auto const* id = payload->if_contains("taskId");
    if (!id || *id != task_id.c_str()) continue;
    if (name == "cron:execution-state-changed") {
      // The state becomes part of the name so that the same event can be told apart at different
      // points of a run, such as "running", "stopping" and "null".
      auto const& state = payload->at("state");
      out.push_back(name + " " +
                    (state.is_null() ? std::string("null") : std::string(state.as_string())));
    } else {
      out.push_back(name);
    }
  }
  return out;
}

// Whether `wanted` appears in `seen` in that order (other entries may lie between).
bool in_order(std::vector<std::string> const& seen, std::vector<std::string> const& wanted) {
  // Each search starts where the last one ended. With `seen` as a, b, c, the wanted a, c is found,
  // but c, a is not.
  auto at = seen.begin();
  for (auto const& name : wanted) {
    at = std::find(at, seen.end(), name);
    if (at == seen.end()) return false;
    // Steps past the match, so one entry cannot serve for two equal names in `wanted`.
    ++at;
  }
  return true;
}

// A test writes its tasks, calls `use_fake` if it wants to control the turns, and then `start`.
// Without a fake the application runs its own sidecar script. The outcome is read from the stored
// tasks, the run records and the requests the fake has noted down.
class TaskSchedulerApp : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(workspace()); }

  std::filesystem::path workspace() const { return home.path / "work"; }
  std::filesystem::path tasks_file() const { return home.data() / "tasks.jsonl"; }
  std::filesystem::path run_file(std::string const& id) const {
    return home.data() / "cron_runs" / (id + ".jsonl");
  }

  void write_tasks(std::vector<Task> const& tasks) {
    // The prompt has two lines on purpose: the run record checked in the first test shows only the
    // first of them.
    write_seeded_tasks(home, tasks, "Tidy the notes\nthen report\n");
  }

  std::optional<Task> stored(std::string const& id) const { return stored_task(home, id); }

  // The staged application, or a copy of it whose server script is the fake sidecar.
  void start(std::vector<std::pair<std::string, std::string>> environment = {}) {
    LaunchOptions options;
    options.await_task_center = true;
    // The choice is made at launch, so `use_fake` has to come before `start`.
    if (fake) options.executable = tree() / "bin" / "quillop";
    options.environment = std::move(environment);
    // A second launch in the same test writes under "run2-" and so does not mix with the output of
    // "run1-".
    options.output_prefix = "run" + std::to_string(++launches) + "-";
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  }

  // An application tree beside the home whose Resources are the fake's.
  std::filesystem::path tree() { return app_tree_with_resources(home.path, fake->dir()); }

  // The fake's answers: turns held `hold_ms`, "/task/stop" answered `stop_answer`.
  void use_fake(std::int64_t hold_ms, json::value stop_answer = json::object{{"success", true}}) {
    // Makes a new fake. To change the answers between two launches call `configure_fake` instead,
    // which keeps the fake and the requests it has recorded.
    fake.emplace();
    configure_fake(hold_ms, std::move(stop_answer));
  }
  void configure_fake(std::int64_t hold_ms, json::value stop_answer) {
    json::object turn{{"success", true},
                      {"error", nullptr},
                      {"sessionId", nullptr},
                      {"exitReason", "completed"},
                      {"turnDispatched", true},
                      {"aiRequestedExit", false},
                      {"outputText", "held turn done"}};
    fake->configure(json::object{
        {"routes", json::object{{"POST /cron/execute-sync",
                                 json::array{json::object{{"body", turn}, {"delayMs", hold_ms}}}},
                                {"POST /task/stop",
                                 json::array{json::object{{"body", std::move(stop_answer)}}}}}}});
  }

  // Reads the events afresh on each call, so it can be polled. `url` has to be NUL-terminated
  // because it is compared through data().
  std::vector<json::object> fake_requests(std::string_view url) const {
    std::vector<json::object> out;
    for (auto& event : fake->events("request"))
      if (event.at("url") == url.data()) out.push_back(std::move(event));
    return out;
  }

  json::object call(std::string const& command, json::value args) {
    return (*client)->call(command, args);
  }

  // The home outlives everything declared after it, since members are destroyed in reverse: first
  // the client, then the application, then the fake whose files the application runs on.
  TemporaryHome home;
  std::optional<test_support::FakeResources> fake;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  int launches = 0;
};

TEST_F(TaskSchedulerApp, a_due_scheduled_task_runs_once_on_the_sidecar_script_and_is_done) {
  auto task = fixture_task("t-due", workspace(), TaskExecutionMode::scheduled);
  // A minute overdue, so the scheduler has reason to run the task as soon as it is up.
  task.dispatch_at = now_ms() - 60'000;
  write_tasks({task});

  ASSERT_NO_FATAL_FAILURE(start());
  std::optional<Task> done;
  ASSERT_TRUE(eventually(
      [&] {
        done = stored("t-due");
        return done && done->status == TaskStatus::done;
      }))
      << read_text(tasks_file()) << app->errors();

  EXPECT_EQ(done->execution_count, 1u);
  // The last transition tells how the task ended: the system moved it from running to done because
  // its end condition was met, not because a user asked.
  auto const& last = done->status_history.back();
  EXPECT_EQ(last.from, TaskStatus::running);
  EXPECT_EQ(last.to, TaskStatus::done);
  EXPECT_EQ(last.actor, task_center::TransitionActor::system);
  EXPECT_EQ(last.source, task_center::TransitionSource::end_condition);
  EXPECT_EQ(last.message, std::optional<std::string>("Task execution completed"));

  std::vector<std::string> runs;
  // The record may be written after the status has changed, so it gets its own wait. `runs` keeps
  // the last lines read for the checks below.
  ASSERT_TRUE(eventually(
      [&] { return (runs = nonempty_lines(read_text(run_file("t-due")))).size() == 1; }))
      << read_text(run_file("t-due"));
  auto const line = json::parse(runs[0]).as_object();
  // A Boost.JSON object is walked in the order its members were read, so this checks the order of
  // the keys in the file and not only that they are there.
  std::vector<std::string> keys;
  for (auto const& member : line) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "ok", "durationMs", "content", "error"}));
  EXPECT_EQ(line.at("ok"), true);
  EXPECT_TRUE(line.at("ts").is_int64());
  EXPECT_TRUE(line.at("durationMs").is_number());
  EXPECT_EQ(line.at("content"), "Task t-due run done. Prompt: 执行任务：Tidy the notes");
  EXPECT_TRUE(line.at("error").is_null());

  json::value notifications;
  ASSERT_TRUE(eventually(
      [&] {
        notifications = call("__shell.notifications", json::object())["result"];
        // json::serialize leaves UTF-8 as it is, so the Chinese text can be looked for directly in
        // the serialized list.
        return json::serialize(notifications).find("定时任务执行完成") != std::string::npos;
      }))
      << json::serialize(notifications);

  // Nothing runs it again: a second look a moment later finds the same single run.
  EXPECT_EQ(nonempty_lines(read_text(run_file("t-due"))).size(), 1u);
  EXPECT_EQ(app->stop(), 0);
}

// The events of a run as the interface sees them. The task falls due some seconds after the
// launch, so that the event stream is connected before the run begins: a launch under a fully
// loaded machine (the suite runs three tests per core) has taken eight seconds to get there.
TEST_F(TaskSchedulerApp, a_scheduled_run_announces_itself_in_order) {
  auto task = fixture_task("t-events", workspace(), TaskExecutionMode::scheduled);
  // Kept in a variable because the check after the launch measures against the same moment.
  std::int64_t const due = now_ms() + 15'000;
  task.dispatch_at = due;
  write_tasks({task});

  ASSERT_NO_FATAL_FAILURE(start());
  IpcEventTap tap(home.path);
  ASSERT_TRUE(tap.start());
  // At least a second must be left before the run. A slow start then fails here with its reason,
  // and not later as a puzzling lack of events.
  ASSERT_LT(now_ms(), due - 1'000)
      << "the application took too long to start for this test to observe the run";

  std::vector<std::string> seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = task_event_names(tap.frames(), "t-events");
        // Waits for both, since the order between these two is not fixed by the test and either
        // might be the last to arrive.
        return std::find(seen.begin(), seen.end(), "task:status-changed") != seen.end() &&
               std::find(seen.begin(), seen.end(), "cron:task-stopped") != seen.end();
      }))
      << ::testing::PrintToString(seen) << read_text(tasks_file());
  // The two sequences share "cron:execution-complete", so together they cover the run from
  // "running" to "cron:task-stopped". The status change is tested only for being there, as its
  // place among the others is left open.
  EXPECT_TRUE(in_order(seen, {"cron:execution-state-changed running", "cron:execution-starting",
                              "task:execution-complete", "cron:execution-complete"}))
      << ::testing::PrintToString(seen);
  EXPECT_TRUE(in_order(seen, {"cron:execution-complete", "cron:execution-state-changed stopping",
                              "cron:execution-state-changed null", "cron:task-stopped"}))
      << ::testing::PrintToString(seen);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "task:status-changed"), seen.end());
  EXPECT_EQ(stored("t-events")->status, TaskStatus::done);
}

TEST_F(TaskSchedulerApp,
       run_now_answers_at_once_while_the_turn_is_held_and_leaves_the_task_stopped) {
  use_fake(kHeldPastEveryGuard);
  auto stopped = fixture_task("t-stopped", workspace(), TaskExecutionMode::recurring);
  stopped.status = TaskStatus::stopped;
  stopped.interval_minutes = 60;
  // Two earlier executions make the next attempt the third, which is the attemptOrdinal of 3
  // expected below.
  stopped.execution_count = 2;
  auto todo = fixture_task("t-todo", workspace(), TaskExecutionMode::once);
  todo.status = TaskStatus::todo;
  write_tasks({stopped, todo});
  ASSERT_NO_FATAL_FAILURE(start());

  // The turn is held past the call's own guard: a run-now that waited for it goes unanswered.
  auto answer = call("cmd_task_run_now", json::object{{"id", "t-stopped"}});
  ASSERT_EQ(answer["ok"], true) << json::serialize(answer) << app->errors();
  auto const& result = answer["result"].as_object();
  std::vector<std::string> keys;
  for (auto const& member : result) keys.push_back(member.key());
  // Both the set of keys and their order are fixed; an added field would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "attemptOrdinal"}));
  EXPECT_TRUE(result.at("sessionId").is_string());
  EXPECT_EQ(result.at("attemptOrdinal"), 3);

  struct Case {
    std::string id;
    std::string error;
  };
  // The first task is refused because its turn is still held, although a stopped task is otherwise
  // allowed. The second is refused for its status alone, whether or not anything is running.
  for (auto const& c : std::vector<Case>{
           {"t-stopped", "task t-stopped is already executing"},
           {"t-todo", "task t-todo is todo; run-now only supports running or stopped tasks"},
       }) {
    auto refused = call("cmd_task_run_now", json::object{{"id", c.id}});
    EXPECT_EQ(refused["ok"], false) << c.id;
    EXPECT_EQ(refused["error"], c.error.c_str()) << json::serialize(refused);
  }
  // The answer may come before the turn has reached the sidecar, so the request is waited for
  // before the statuses are read.
  ASSERT_TRUE(eventually([&] { return !fake_requests("/cron/execute-sync").empty(); }))
      << app->errors();
  // A run-now does not put the task back on its schedule: the stored status is still "stopped"
  // while its turn is in flight.
  EXPECT_EQ(stored("t-stopped")->status, TaskStatus::stopped);
  EXPECT_EQ(stored("t-todo")->status, TaskStatus::todo);
}

TEST_F(TaskSchedulerApp,
       an_exit_during_a_held_turn_asks_the_sidecar_to_stop_it_first_and_still_completes) {
  // The fake refuses the stop, so the test also shows that a turn which cannot be stopped does not
  // keep the application from exiting.
  use_fake(60'000, json::object{{"success", false}, {"error", "busy"}});
  auto task = fixture_task("t-held", workspace(), TaskExecutionMode::scheduled);
  task.dispatch_at = now_ms() - 1'000;
  write_tasks({task});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return !fake_requests("/cron/execute-sync").empty(); }))
      << app->errors();

  EXPECT_EQ(app->stop(), 0) << app->errors();

  // The fake records a request's body as text, so it has to be parsed a second time to get at its
  // fields.
  auto const turn =
      json::parse(std::string(fake_requests("/cron/execute-sync").front().at("body").as_string()));
  auto const stops = fake_requests("/task/stop");
  // Exactly one: a refused stop is not sent again during the exit.
  ASSERT_EQ(stops.size(), 1u);
  auto const stop_body = json::parse(std::string(stops.front().at("body").as_string()));
  // Object equality ignores the order of keys. The comparison of the serialized text after it pins
  // the order too, "queueId" before "taskId".
  EXPECT_EQ(stop_body, (json::object{{"queueId", turn.at("queueId")}, {"taskId", "t-held"}}));
  EXPECT_EQ(json::serialize(stop_body),
            R"({"queueId":)" + json::serialize(turn.at("queueId")) + R"(,"taskId":"t-held"})");

  // The session sidecar got the stop before its SIGTERM.
  auto const session_pid = stops.front().at("pid");
  // -1 means that no signal was seen for that process. Signals to other sidecar processes are
  // passed over by comparing pids.
  std::int64_t signalled_at = -1;
  for (auto const& event : fake->events("signal"))
    if (event.at("pid") == session_pid) signalled_at = event.at("time").to_number<std::int64_t>();
  ASSERT_GE(signalled_at, 0) << "the session sidecar was not stopped";
  // Equal times are accepted, because the clock may not separate two events that follow closely on
  // each other.
  EXPECT_LE(stops.front().at("time").to_number<std::int64_t>(), signalled_at);

  auto const logs = day_logs(home);
  // The "busy" at the end is the error text from the fake's answer, carried through into the log.
  EXPECT_NE(logs.find("[task-scheduler] shutdown failed task=t-held: Task schedule is stopped, but "
                      "the current turn "
                      "could not be confirmed stopped: busy"),
            std::string::npos)
      << logs << "\n--- standard error:\n"
      << app->errors();
  EXPECT_EQ(stored("t-held")->status, TaskStatus::running)
      << "an exit leaves the stored status alone";
}

TEST_F(TaskSchedulerApp,
       a_crash_during_the_first_turn_of_a_recurring_task_runs_it_once_after_the_restart) {
  use_fake(60'000);
  auto task = fixture_task("t-recurring", workspace(), TaskExecutionMode::recurring);
  // No last execution is set here, so the first turn comes right after the launch; the one after
  // it would be an hour later.
  task.interval_minutes = 60;
  write_tasks({task});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return !fake_requests("/cron/execute-sync").empty(); }))
      << app->errors();

  ::kill(app->pid(), SIGKILL);
  ASSERT_TRUE(app->wait_for_exit().has_value());
  // The client belongs to the dead process. Both are cleared, client first, before `start` fills
  // them again.
  client.reset();
  app.reset();
  // The killed turn never finished, so it must not have left a record.
  EXPECT_FALSE(std::filesystem::exists(run_file("t-recurring")));
  // The fake keeps its requests across the restart, so the second launch is measured against this
  // count: with 1 before, 2 are expected after.
  auto const before = fake_requests("/cron/execute-sync").size();

  // The hold drops from 60 s to none, or the turn after the restart would outlast the waits below.
  configure_fake(0, json::object{{"success", true}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(
      eventually([&] { return fake_requests("/cron/execute-sync").size() == before + 1; }))
      << app->errors();
  ASSERT_TRUE(eventually(
      [&] { return nonempty_lines(read_text(run_file("t-recurring"))).size() == 1; }))
      << read_text(run_file("t-recurring"));
  auto const after = stored("t-recurring");
  EXPECT_EQ(after->status, TaskStatus::running);
  // Two turns were sent but only one ended, and only that one is counted.
  EXPECT_EQ(after->execution_count, 1u);
  // Looked at again once the record is written, so an extra dispatch made in the meantime would
  // show.
  EXPECT_EQ(fake_requests("/cron/execute-sync").size(), before + 1)
      << "the next run is an hour away";
}

TEST_F(TaskSchedulerApp, another_sessions_ensure_answers_promptly_beside_twenty_held_turns) {
  use_fake(kHeldPastEveryGuard);
  std::vector<Task> tasks;
  for (int i = 0; i < 20; ++i) {
    auto task =
        fixture_task("t-held-" + std::to_string(i), workspace(), TaskExecutionMode::scheduled);
    // All twenty are overdue at launch, so they become due together rather than one after another.
    task.dispatch_at = now_ms() - 1'000;
    task.run_mode = task_center::TaskRunMode::new_session;
    tasks.push_back(std::move(task));
  }
  write_tasks(tasks);
  ASSERT_NO_FATAL_FAILURE(start());
  // None of the held turns ends in this time, so twenty requests mean twenty turns in flight at
  // once. A scheduler that ran them in sequence would stay at 1 and fail here. The longer limit of
  // 60 s allows for that many starts.
  ASSERT_TRUE(eventually([&] { return fake_requests("/cron/execute-sync").size() == 20; }, 60s))
      << fake_requests("/cron/execute-sync").size() << " turns held\n"
      << app->errors();

  // The turns are held past the call's own guard: an ensure that waited behind one of them
  // would go unanswered.
  auto answer =
      call("cmd_ensure_session_sidecar", json::object{{"sessionId", "s-beside"},
                                                      {"workspacePath", workspace().string()},
                                                      {"ownerType", "tab"},
                                                      {"ownerId", "tab-1"}});
  EXPECT_EQ(answer["ok"], true) << json::serialize(answer);
}

}  // namespace
}  // namespace quillop::integration

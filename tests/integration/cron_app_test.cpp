// The cron surface of the staged application: the start-up recovery over a legacy home (its
// rows migrated with their run history, a second start finding them again), its refusals,
// the scheduler's recovery of a fixture store, and the cron commands as `quillop-ipc` sends
// them.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/process_probe.hpp"
#include "integration/seeded_tasks.hpp"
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
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using task_center::TransitionSource;

constexpr std::string_view recovery_done = "[task-scheduler] startup recovery complete";

std::size_t count_of(std::string const& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// What one `quillop-ipc CMD JSON` printed and how it ended.
struct IpcAnswer {
  int status = -1;
  std::string out;
  std::string err;
  json::value value() const { return json::parse(out); }
};

IpcAnswer quillop_ipc(std::filesystem::path const& home, std::string const& command,
                      json::value const& args) {
  auto const run = run_ipc_tool(home, command, json::serialize(args));
  IpcAnswer answer{.status = run.exit_code, .out = run.out, .err = run.err};
  while (!answer.out.empty() && answer.out.back() == '\n') answer.out.pop_back();
  while (!answer.err.empty() && answer.err.back() == '\n') answer.err.pop_back();
  return answer;
}

std::string run_line(std::int64_t ts, bool ok, std::string const& content) {
  return R"({"ts":)" + std::to_string(ts) + R"(,"ok":)" + (ok ? "true" : "false") +
         R"(,"durationMs":5,"content":")" + content + R"(","error":null})";
}

class CronApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace());
    std::filesystem::create_directories(home.path / "other");
  }

  std::filesystem::path workspace() const { return home.path / "work"; }

  void start() {
    LaunchOptions options;
    options.output_prefix = "run" + std::to_string(++launches) + "-";
    logs_before = day_logs(home).size();
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, std::move(options)));
    ASSERT_TRUE(eventually(
        [&] { return this_launch_logs().find(recovery_done) != std::string::npos; }))
        << this_launch_logs();
  }

  void stop() {
    if (app) app->stop();
    app.reset();
  }

  // What this launch added to the day logs.
  std::string this_launch_logs() const {
    return day_logs(home).substr(std::min(logs_before, day_logs(home).size()));
  }

  std::vector<Task> stored_tasks() const {
    std::vector<Task> out;
    for (auto const& line : nonempty_lines(read_text(home.data() / "tasks.jsonl")))
      if (auto task = Task::deserialize(line)) out.push_back(*task);
    return out;
  }
  std::optional<Task> stored(std::string const& id) const {
    for (auto& task : stored_tasks())
      if (task.id == id) return task;
    return std::nullopt;
  }

  void write_tasks(std::vector<Task> const& tasks) {
    write_seeded_tasks(home, tasks, "Tidy the notes\n");
  }

  IpcAnswer ipc(std::string const& command, json::value const& args = json::object()) {
    return quillop_ipc(home.path, command, args);
  }

  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  int launches = 0;
  std::size_t logs_before = 0;
};

TEST_F(CronApp, a_legacy_home_migrates_once_and_a_second_start_finds_the_same_tasks) {
  auto const w = workspace().string();
  home.write(".quillop/config.json",
             R"({"agents":[{"id":"agent-w","workspacePath":")" + w + R"(/"}]})");
  auto const row = [](std::string const& id, std::string const& workspace,
                      std::string const& extra) {
    return R"({"id":")" + id + R"(","workspacePath":")" + workspace + R"(","sessionId":"s-)" + id +
           R"(","status":"stopped","executionCount":2,"createdAt":"2025-03-01T00:00:00Z")" + extra +
           "}";
  };
  std::string const rows =
      row("row-stopped", w,
          R"(,"intervalMinutes":1,"prompt":"\n  Check the build  \nthen report")") +
      "," +
      row("row-loop", w, R"(,"intervalMinutes":30,"prompt":"Loop","schedule":{"kind":"loop"})") +
      "," +
      row("row-lost", (home.path / "other").string(), R"(,"intervalMinutes":30,"prompt":"Lost")") +
      "," +
      row("row-linked", w, R"(,"intervalMinutes":30,"prompt":"Linked","taskId":"task-linked")") +
      "," + R"({"id":"row-goal","goalStatus":"active"})";
  home.write(".quillop/cron_tasks.json", R"({"version":1,"tasks":[)" + rows + "]}");
  // Both run files: unsorted stamps, one record in both, a malformed line, a CRLF line.
  std::string const shared = run_line(20, true, "shared");
  std::string const legacy_runs = run_line(30, true, "old-30") + "\n" + shared + "\n{\"ts\":\n" +
                                  run_line(10, false, "old-10") + "\r\n";
  home.write(".quillop/cron_runs/row-linked.jsonl", legacy_runs);
  home.write(".quillop/cron_runs/task-linked.jsonl",
             run_line(25, true, "new-25") + "\n" + shared + "\n");

  start();
  auto const first_logs = this_launch_logs();
  EXPECT_EQ(count_of(first_logs, "[legacy-cron] retired Loop row row-loop"), 1u);
  EXPECT_EQ(count_of(first_logs, "[legacy-cron] migrated 3 row(s) into TaskStore"), 1u);
  EXPECT_EQ(count_of(first_logs, "startup migration failed"), 0u) << first_logs;
  auto unmigrated = ipc("cmd_get_unmigrated_legacy_cron_tasks");
  ASSERT_EQ(unmigrated.status, 0) << unmigrated.err;
  ASSERT_EQ(unmigrated.value().as_array().size(), 1u) << unmigrated.out;
  EXPECT_EQ(unmigrated.value().as_array()[0].at("id"), "row-loop");
  stop();

  auto tasks = stored_tasks();
  std::vector<std::string> ids;
  for (auto const& task : tasks) ids.push_back(task.id);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"row-lost", "row-stopped", "task-linked"}));

  auto const first = stored("row-stopped");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, TaskStatus::stopped);
  EXPECT_EQ(first->workspace_id, "agent-w");
  EXPECT_EQ(first->interval_minutes, std::optional<std::uint32_t>(5));
  EXPECT_EQ(first->name, "Check the build");
  ASSERT_FALSE(first->status_history.empty());
  EXPECT_EQ(first->status_history.front().message,
            std::optional<std::string>("migrated from legacy cron (stopped)"));
  EXPECT_EQ(first->status_history.front().source, TransitionSource::migration);

  auto const lost = stored("row-lost");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status, TaskStatus::blocked);
  EXPECT_EQ(lost->workspace_id, "legacy-row-lost");
  EXPECT_EQ(lost->status_history.back().message,
            std::optional<std::string>(
                "Legacy Cron workspace is no longer registered; select a workspace before rerun"));

  // The merge: deduplicated, sorted by stamp, destination first on ties, one final line feed.
  EXPECT_EQ(read_text(home.data() / "cron_runs" / "task-linked.jsonl"),
            run_line(10, false, "old-10") + "\n" + shared + "\n" + run_line(25, true, "new-25") +
                "\n" + run_line(30, true, "old-30") + "\n");
  EXPECT_EQ(read_text(home.data() / "cron_runs" / "row-linked.jsonl"), legacy_runs);
  auto const legacy_before = read_text(home.data() / "cron_tasks.json");

  start();
  auto const second_logs = this_launch_logs();
  EXPECT_EQ(count_of(second_logs, "[legacy-cron] migrated 3 row(s) into TaskStore"), 1u);
  EXPECT_EQ(count_of(second_logs, "failed"), 0u) << second_logs;
  stop();
  EXPECT_EQ(stored_tasks().size(), 3u);
  EXPECT_EQ(read_text(home.data() / "cron_tasks.json"), legacy_before)
      << "the legacy store is never written";
}

TEST_F(CronApp, a_row_whose_id_an_unrelated_task_holds_stays_legacy) {
  write_tasks(
      {seeded_task("row-x", "Unrelated", workspace(), TaskExecutionMode::once, TaskStatus::todo)});
  home.write(
      ".quillop/cron_tasks.json",
      R"({"tasks":[{"id":"row-x","workspacePath":")" + workspace().string() +
          R"(","sessionId":"","prompt":"p","intervalMinutes":30,"status":"stopped","createdAt":"2025-03-01T00:00:00Z"}]})");
  start();
  auto const logs = this_launch_logs();
  std::string const collision = "Legacy cron id row-x collides with an unrelated Task";
  EXPECT_EQ(count_of(logs, "[legacy-cron] failed to migrate row-x: " + collision), 1u) << logs;
  EXPECT_EQ(
      count_of(
          logs,
          "[legacy-cron] startup migration failed: 1 legacy Cron row(s) remain read-only after "
          "migration failure: row-x: " +
              collision),
      1u);
  auto unmigrated = ipc("cmd_get_unmigrated_legacy_cron_tasks");
  ASSERT_EQ(unmigrated.status, 0) << unmigrated.err;
  EXPECT_EQ(unmigrated.value().as_array().size(), 1u);
  stop();
  EXPECT_EQ(stored("row-x")->name, "Unrelated");
}

TEST_F(CronApp, the_scheduler_recovers_a_fixture_store) {
  auto running = [&](std::string const& id) {
    return seeded_task(id, "Fixture " + id, workspace(), TaskExecutionMode::recurring,
                       TaskStatus::running);
  };
  auto with_detector = [](Task task) {
    task.trigger =
        task_center::TaskTrigger{.source = task_center::TaskTriggerSource::time,
                                 .detector = task_center::CommandDetector{
                                     .command = {.executable = "/bin/true", .args = {}, .cwd = {}},
                                     .timeout_ms = std::nullopt}};
    return task;
  };
  auto pending = [](std::string const& event, std::string const& cause) {
    return R"({"protocolVersion":1,"checkpoint":null,"checkpointRevision":0,"checkCount":1,"consecutiveFailures":0,"pendingActivation":{"event":{"id":")" +
           event +
           R"(","kind":"mail","occurredAt":"2025-03-01T08:00:00Z"},"handoff":{"summary":"Answer"},"reason":{"code":"new-mail","message":"A message"},"invocationCause":")" +
           cause +
           R"(","detectedAt":1700000000000,"taskUpdatedAt":1,"deliveryState":"pending"},"recentEventIds":[]})";
  };
  Task corrupt = with_detector(running("t-corrupt"));
  corrupt.interval_minutes = 60;
  Task settled = with_detector(running("t-settled"));
  settled.interval_minutes = 60;
  settled.last_activation_event_id = "ev-done";
  Task bad_cron = running("t-badcron");
  bad_cron.cron_expression = "not a cron expression";
  Task scheduled_stop = with_detector(seeded_task(
      "t-scheduled", "Scheduled", workspace(), TaskExecutionMode::recurring, TaskStatus::stopped));
  scheduled_stop.interval_minutes = 60;
  Task check_now = with_detector(seeded_task("t-checknow", "Check now", workspace(),
                                             TaskExecutionMode::recurring, TaskStatus::stopped));
  check_now.interval_minutes = 60;
  Task loop = running("t-loop");
  loop.execution_mode = TaskExecutionMode::loop;
  write_tasks({corrupt, settled, bad_cron, scheduled_stop, check_now, loop});
  auto const check_now_state = pending("ev-now", "check-now");
  home.write(".quillop/tasks/t-checknow/trigger-state.json", check_now_state);
  home.write(".quillop/tasks/t-corrupt/trigger-state.json", "{not json");
  home.write(".quillop/tasks/t-settled/trigger-state.json", pending("ev-done", "scheduled"));
  auto const scheduled_state = pending("ev-wait", "scheduled");
  home.write(".quillop/tasks/t-scheduled/trigger-state.json", scheduled_state);

  start();
  auto const logs = this_launch_logs();
  EXPECT_EQ(
      count_of(logs, "[task-scheduler] failed to read trigger recovery state task=t-corrupt: "), 1u)
      << logs;
  EXPECT_EQ(count_of(logs, "[task-scheduler] armed task=t-settled"), 1u);
  EXPECT_EQ(count_of(logs, "[task-scheduler] failed to restore task t-badcron: "), 1u);
  EXPECT_EQ(count_of(logs, "armed task=t-corrupt"), 0u);
  auto const settled_state =
      json::parse(read_text(home.data() / "tasks" / "t-settled" / "trigger-state.json"));
  auto const* still_pending = settled_state.as_object().if_contains("pendingActivation");
  EXPECT_TRUE(still_pending == nullptr || still_pending->is_null()) << settled_state;
  EXPECT_EQ(read_text(home.data() / "tasks" / "t-scheduled" / "trigger-state.json"),
            scheduled_state);
  // The stopped task's check-now activation is dispatched, once.
  EXPECT_TRUE(eventually(
      [&] {
        return read_text(home.data() / "tasks" / "t-checknow" / "trigger-state.json") !=
               check_now_state;
      }));
  // Dispatched (a queue id given) or, on a busy machine, already settled by the finished turn.
  auto const dispatched =
      json::parse(read_text(home.data() / "tasks" / "t-checknow" / "trigger-state.json"));
  auto const* activation = dispatched.as_object().if_contains("pendingActivation");
  EXPECT_TRUE(activation == nullptr || activation->is_null() ||
              (activation->is_object() && activation->as_object().contains("queueId")))
      << dispatched;
  EXPECT_TRUE(eventually(
      [&] { return count_of(this_launch_logs(), "background turn t-checknow called") >= 1; }));
  EXPECT_EQ(count_of(this_launch_logs(), "background turn t-checknow called"), 1u);
  EXPECT_EQ(count_of(this_launch_logs(), "background turn t-scheduled"), 0u);
  EXPECT_EQ(count_of(this_launch_logs(), "armed task=t-loop"), 0u);
  stop();
  EXPECT_EQ(stored("t-loop")->status, TaskStatus::stopped);
  EXPECT_EQ(stored("t-loop")->status_history.back().message,
            std::optional<std::string>("Legacy Loop tasks are retired"));
  EXPECT_EQ(stored("t-loop")->status_history.back().source, TransitionSource::migration);

  auto const blocked = stored("t-corrupt");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, TaskStatus::blocked);
  EXPECT_TRUE(blocked->status_history.back().message->starts_with(
      "Trigger recovery state is unreadable: "));
  auto const refused = stored("t-badcron");
  EXPECT_EQ(refused->status, TaskStatus::blocked);
  EXPECT_TRUE(
      refused->status_history.back().message->starts_with("Task scheduler recovery failed: "));
  EXPECT_EQ(stored("t-settled")->status, TaskStatus::running);
  EXPECT_EQ(stored("t-scheduled")->status, TaskStatus::stopped);
}

class CronCommands : public CronApp {
 protected:
  json::object config(json::object extra = {}) const {
    json::object out{
        {"workspacePath", workspace().string()},
        {"sessionId", ""},
        {"prompt", "Tidy the notes"},
        {"intervalMinutes", 30},
        {"schedule", json::object{{"kind", "cron"}, {"expr", "0 0 3 1 1 * *"}, {"tz", nullptr}}}};
    for (auto& [key, value] : extra) out[key] = value;
    return out;
  }

  std::string create(json::object extra = {}) {
    auto created = ipc("cmd_create_cron_task", json::object{{"config", config(std::move(extra))}});
    EXPECT_EQ(created.status, 0) << created.err;
    if (created.status != 0) return {};
    EXPECT_EQ(created.value().at("status"), "stopped");
    return std::string(created.value().at("id").as_string());
  }

  std::vector<std::string> history_of(std::string const& id) {
    // The answers are the projections; the history is read from the file after the stop.
    std::vector<std::string> out;
    if (auto task = stored(id))
      for (auto const& change : task->status_history)
        out.push_back(std::string(task_center::spelling(change.to)) + " " +
                      change.message.value_or("-") + " " +
                      std::string(task_center::spelling(change.actor)) + "/" +
                      (change.source ? std::string(task_center::spelling(*change.source)) : "-"));
    return out;
  }
};

TEST_F(CronCommands, create_start_stop_edit_bind_and_delete_as_the_interface_sends_them) {
  start();
  IpcEventTap events(home.path);
  ASSERT_TRUE(events.start());
  // The tap hears the application before the first event that counts: a boot stage report is
  // logged, and every log line is also an event.
  ASSERT_TRUE(eventually(
      [&] {
        (void)ipc("cmd_record_renderer_boot_event", json::object{{"stage", "native-init-script"}, {"windowLabel", "main"}});
        for (auto const& payload : events.payloads("log:vesk"))
          if (payload.find("[boot] stage=native-init-script") != std::string::npos) return true;
        return false;
      }));

  // Create: refused kinds and schedules, then a stopped task.
  auto managed = ipc("cmd_create_cron_task",
                     json::object{{"config", config({{"managedKind", "memory_molt"}})}});
  EXPECT_EQ(managed.status, 1);
  EXPECT_EQ(
      managed.err,
      "Managed scheduled jobs are internal and cannot be managed from ordinary CronTask surfaces");
  auto loop = ipc("cmd_create_cron_task",
                  json::object{{"config", config({{"schedule", json::object{{"kind", "loop"}}}})}});
  EXPECT_EQ(loop.err, "Loop scheduling is retired; create a Session Goal for persistent work");
  auto const id = create();
  ASSERT_FALSE(id.empty());

  // Start: running, the log line, one event.
  auto started = ipc("cmd_start_cron_task", json::object{{"taskId", id}});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.value().at("status"), "running");
  ASSERT_TRUE(
      eventually([&] { return events.payload_values("cron:task-started").size() == 1; }));
  EXPECT_EQ(events.payload_values("cron:task-started").front(),
            (json::value(json::object{{"taskId", id}})));
  std::string const started_line =
      "[CronTask] Started cron task " + id + " for workspace " + workspace().string();
  EXPECT_TRUE(eventually([&] { return count_of(this_launch_logs(), started_line) == 1; }));
  auto executing = ipc("cmd_is_task_executing", json::object{{"taskId", id}});
  EXPECT_EQ(executing.out, "false");

  // A prompt edit while running: still running, the restart in the history, one update event.
  auto edited =
      ipc("cmd_update_cron_task_fields", json::object{{"taskId", id}, {"prompt", "Tidy again"}});
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.value().at("status"), "running");
  EXPECT_EQ(edited.value().at("prompt"), "Tidy again");
  // No optional field: the converter's refusal, nothing changed.
  auto empty = ipc("cmd_update_cron_task_fields", json::object{{"taskId", id}});
  EXPECT_EQ(empty.err, "patch must contain at least one supported update field");
  // A cron expression the store refuses: the refusal, and the task running again.
  auto refused =
      ipc("cmd_update_cron_task_fields",
          json::object{
              {"taskId", id},
              {"schedule", json::object{{"kind", "cron"}, {"expr", "nonsense"}, {"tz", nullptr}}}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(refused.err.empty());
  auto after_refusal = ipc("cmd_get_cron_task", json::object{{"taskId", id}});
  EXPECT_EQ(after_refusal.value().at("status"), "running") << after_refusal.out;
  EXPECT_TRUE(
      eventually([&] { return events.payload_values("cron:task-updated").size() == 1; }));

  // Stop with a reason, then start the stopped task again.
  auto stopped =
      ipc("cmd_stop_cron_task", json::object{{"taskId", id}, {"exitReason", "user paused"}});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.value().at("status"), "stopped");
  auto restarted = ipc("cmd_start_cron_task", json::object{{"taskId", id}});
  EXPECT_EQ(restarted.value().at("status"), "running") << restarted.err;
  ipc("cmd_stop_cron_task", json::object{{"taskId", id}});

  // A session bound twice is appended once.
  auto bound =
      ipc("cmd_update_cron_task_session", json::object{{"taskId", id}, {"sessionId", "sess-1"}});
  ASSERT_EQ(bound.status, 0) << bound.err;
  EXPECT_EQ(bound.value().at("sessionId"), "sess-1");
  ipc("cmd_update_cron_task_session", json::object{{"taskId", id}, {"sessionId", "sess-1"}});
  EXPECT_TRUE(
      eventually([&] { return events.payload_values("task:session-appended").size() == 1; }));

  // Runs: 20 by default, none for a limit of 0, at most 100, oldest first.
  std::string runs;
  for (int ts = 1; ts <= 150; ++ts) runs += run_line(ts, true, "run") + "\n";
  home.write(".quillop/cron_runs/" + id + ".jsonl", runs);
  auto const count_runs = [&](json::object args) {
    args["taskId"] = id;
    auto answer = ipc("cmd_get_cron_runs", args);
    EXPECT_EQ(answer.status, 0) << answer.err;
    return answer.value().as_array();
  };
  EXPECT_EQ(count_runs({}).size(), 20u);
  EXPECT_EQ(count_runs({{"limit", 0}}).size(), 0u);
  auto const most = count_runs({{"limit", 500}});
  ASSERT_EQ(most.size(), 100u);
  EXPECT_EQ(most.front().at("ts"), 51);
  EXPECT_EQ(most.back().at("ts"), 150);

  // Lists: the task is listed, also under its workspace written with a trailing "/".
  auto listed = ipc("cmd_get_cron_tasks");
  EXPECT_EQ(listed.value().as_array().size(), 1u);
  auto in_workspace = ipc("cmd_get_workspace_cron_tasks",
                          json::object{{"workspacePath", workspace().string() + "/"}});
  EXPECT_EQ(in_workspace.value().as_array().size(), 1u);

  // Delete twice: null, then not found.
  auto deleted = ipc("cmd_delete_cron_task", json::object{{"taskId", id}});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "null");
  auto again = ipc("cmd_delete_cron_task", json::object{{"taskId", id}});
  EXPECT_EQ(again.err, "Task not found: " + id);
  EXPECT_TRUE(
      eventually([&] { return events.payload_values("cron:task-deleted").size() == 1; }));
  EXPECT_EQ(ipc("cmd_get_cron_tasks").out, "[]");
  stop();

  auto const history = history_of(id);
  std::vector<std::string> const expected = {
      "todo created (direct) user/ui",
      "running dispatched system/scheduler",
      "stopped scheduled task settings changed system/scheduler",
      "todo scheduled task settings saved system/scheduler",
      "running dispatched system/scheduler",
      "stopped scheduled task settings changed system/scheduler",
      "todo scheduled task restarted system/scheduler",
      "running dispatched system/scheduler",
      "stopped user paused user/ui",
      "todo scheduled task restarted system/scheduler",
      "running dispatched system/scheduler",
      "stopped - user/ui",
  };
  ASSERT_GE(history.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(
                history.begin(), history.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
}

}  // namespace
}  // namespace quillop::integration

// The staged application's trigger and document commands through the bridge: the test
// command's refusals and what it leaves on disk, two unsaved detectors at once, validation,
// the document reads and writes with their refusals, and the folder handed to an opener that
// stands in for the desktop's on the application's PATH.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "integration/seeded_tasks.hpp"
#include "support/scoped_variable.hpp"
#include "task_center/task.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace quillop::integration::trigger_doc_commands_app_tests {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;

// Each test seeds the task file, starts the application and then compares the bridge's replies
// with what is on disk. Detectors are short /bin/sh scripts that drain their input and print one
// of the two decisions below. Where runs must overlap, marker files in the workspace let the
// scripts and the test wait for each other, so the outcome does not hang on timing. The trigger
// test also has to wait for the scheduler before its first check.
std::string const kActivate =
    R"({"protocolVersion":1,"control":{"decision":"activate","reason":{"code":"new-mail","message":"A message arrived"},"event":{"id":"e-9","kind":"mail","occurredAt":"2025-03-01T08:00:00Z"},"nextCheckpoint":{"cursor":9}},"handoff":{"summary":"Answer the message"}})";
// Scripts put this text and the one above between single quotes, so neither may contain an
// apostrophe: it would end the shell string early.
std::string const kQuietDecision =
    R"({"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"nothing-new","message":"Nothing changed"}}})";

// Builds a trigger as request JSON, for detectors that belong to no stored task; detector_task
// below fills the same shape into a Task. The default time-out lies inside the accepted range of
// 1000 to 300000, and the validation check passes 999 to fall just outside it.
json::object sh_trigger(std::string const& script, std::uint64_t timeout_ms = 20'000) {
  return json::object{
      {"source", json::object{{"type", "time"}}},
      {"detector", json::object{{"type", "command"},
                                {"command", json::object{{"executable", "/bin/sh"},
                                                         {"args", json::array{"-c", script}}}},
                                {"timeoutMs", timeout_ms}}}};
}

Task detector_task(std::string const& id, std::filesystem::path const& workspace, TaskStatus status,
                   std::string const& script) {
  auto task = seeded_task(id, "Detector " + id, workspace, TaskExecutionMode::recurring, status);
  task.interval_minutes = 60;
  // Last run one minute ago with an interval of 60 minutes: by these numbers about 59 minutes
  // remain, so no scheduled check falls due during the test.
  task.last_executed_at = integration::now_ms() - 60'000;
  task.trigger = task_center::TaskTrigger{
      .source = task_center::TaskTriggerSource::time,
      .detector = task_center::CommandDetector{
          .command = {.executable = "/bin/sh", .args = {"-c", script}, .cwd = {}},
          .timeout_ms = 20'000}};
  return task;
}

class TriggerDocCommandsApp : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(workspace()); }

  std::filesystem::path workspace() const { return home.path / "work"; }
  std::filesystem::path docs(std::string const& id) const { return home.data() / "tasks" / id; }

  // Writes one JSON object per line and replaces the whole file. Call it before start(), so that
  // the application finds the tasks when it loads.
  void write_tasks(std::vector<Task> const& tasks) {
    std::string text;
    for (auto const& task : tasks) text += task.to_json_text() + "\n";
    home.write(".quillop/tasks.jsonl", text);
  }

  // Starts the app with an opener stand-in first on its PATH: it records its arguments and
  // whether its one argument was a folder when it ran.
  void start() {
    auto const bin = home.path / "bin";
    std::filesystem::create_directories(bin);
    auto const record = home.path / "opened";
    // The record is written under another name and then moved into place, so a test that waits for
    // `opened` to exist never reads half a line. One existing folder as argument gives
    // `1|<path>|folder`.
    home.write("bin/xdg-open",
               "#!/bin/sh\n"
               "if [ -d \"$1\" ]; then kind=folder; else kind=missing; fi\n"
               "printf '%s|%s|%s\\n' \"$#\" \"$1\" \"$kind\" > '" +
                   record.string() + ".part'\nmv '" + record.string() + ".part' '" +
                   record.string() + "'\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    char const* path = std::getenv("PATH");
    // The application inherits this PATH when it is launched, so the variable has to stay in scope
    // until launch_app returns. The old value is kept behind the new entry, because other programs
    // are still looked up there.
    test_support::ScopedVariable on_path("PATH", bin.string() + ":" + (path ? path : ""));
    LaunchOptions options;
    options.await_task_center = true;
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  }
  json::object call(std::string const& command, json::value args) {
    return (*client)->call(command, args);
  }
  // The reply of a trigger test (the command itself always succeeds).
  json::object trigger_test(json::object args) {
    auto frame = call("cmd_task_trigger_test", args);
    EXPECT_EQ(frame["ok"], true) << json::serialize(frame);
    // A result that is not an object becomes an empty one. Its "ok" then reads as null, which
    // equals neither true nor false, so the caller's check fails instead of throwing.
    return frame["result"].is_object() ? frame["result"].as_object() : json::object();
  }
  // Trigger tests need the scheduler's start-up, which follows the management API's bind.
  void wait_for_scheduler() {
    // The probe is an unsaved quiet detector, so repeating it leaves the seeded tasks alone.
    // Refusals before the scheduler is up merely lead to another attempt.
    json::object probe{{"trigger", sh_trigger("cat >/dev/null; printf '%s' '" + kQuietDecision + "'")},
                       {"workspacePath", workspace().string()}};
    ASSERT_TRUE(eventually(
        [&] {
          auto reply = trigger_test(probe);
          return reply["ok"] == true;
        }));
  }
  // Takes the frame by value because operator[] on a JSON object inserts missing keys and needs a
  // modifiable one. An error that is an object is returned as its JSON text, so callers can
  // compare strings either way.
  std::string error_of(json::object frame) {
    EXPECT_EQ(frame["ok"], false) << json::serialize(frame);
    return frame["error"].is_string() ? std::string(frame["error"].as_string())
                                      : json::serialize(frame["error"]);
  }

  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  // Filled by start(), not by SetUp, so call() and the helpers built on it are only valid after
  // start() has succeeded.
  std::optional<std::optional<BridgeClient>> client;
};

TEST_F(TriggerDocCommandsApp,
       TriggerTestsRefuseAtOnceRunUnsavedDetectorsSideBySideAndCommitNothing) {
  auto const activating = detector_task("t-act", workspace(), TaskStatus::stopped,
                                        "cat >/dev/null; printf '%s' '" + kActivate + "'");
  // The slow detector says it has started and then runs until the test releases it.
  auto const marker = [&](char const* name) { return "'" + (workspace() / name).string() + "'"; };
  // `: >file` creates an empty marker, and the loop then looks for the release file every 20 ms.
  // If the release never came, the detector's 20-second time-out would apply.
  auto const slow = detector_task("t-slow", workspace(), TaskStatus::stopped,
                                  "cat >/dev/null; : >" + marker("slow-started") + "; while [ ! -e " +
                                      marker("slow-release") + " ]; do sleep 0.02; done; printf '%s' '" + kQuietDecision +
                                      "'");
  write_tasks({activating, slow});
  // The stored cursor is 3 while the activating detector proposes 9, so a test run that committed
  // its checkpoint would visibly change this file.
  home.write(
      ".quillop/tasks/t-act/trigger-state.json",
      R"({"protocolVersion":1,"checkpoint":{"cursor":3},"checkpointRevision":5,"checkpointUpdatedAt":1700000000000,"checkCount":4,"consecutiveFailures":0,"recentEventIds":[]})");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(wait_for_scheduler());

  // The first request names no detector at all and the second names both a task and a trigger. A
  // duration of 0 and the absence of stdout show that neither got as far as running one.
  for (auto const& args :
       {json::object{}, json::object{{"taskId", "t-act"}, {"trigger", sh_trigger("true")}}}) {
    auto reply = trigger_test(args);
    EXPECT_EQ(reply["ok"], false) << json::serialize(args);
    auto const& failure = reply["failure"].as_object();
    EXPECT_EQ(failure.at("error").at("code"), "invalid_request");
    EXPECT_EQ(failure.at("error").at("message"),
              "provide either taskId or trigger + workspacePath");
    EXPECT_EQ(failure.at("durationMs"), 0);
    EXPECT_FALSE(failure.contains("stdout"));
  }

  // Both files are read after start-up, so anything the application writes while starting is not
  // mistaken for an effect of the trigger test.
  auto const state_before = read_text(docs("t-act") / "trigger-state.json");
  auto const tasks_before = read_text(home.data() / "tasks.jsonl");
  auto activated = trigger_test(json::object{{"taskId", "t-act"}});
  ASSERT_EQ(activated["ok"], true) << json::serialize(activated);
  EXPECT_EQ(activated["result"].at("decision"), "activate");
  EXPECT_EQ(activated["result"].at("nextCheckpoint"), (json::object{{"cursor", 9}}));
  EXPECT_EQ(read_text(docs("t-act") / "trigger-state.json"), state_before);
  EXPECT_EQ(read_text(home.data() / "tasks.jsonl"), tasks_before);

  // A test in flight holds the task's slot: a second one is refused without waiting.
  auto connection = BridgeClient::connect(home.path);
  ASSERT_TRUE(connection);
  auto running = std::async(std::launch::async, [&] {
    return connection->call("cmd_task_trigger_test", json::object{{"taskId", "t-slow"}});
  });
  // Only once the script has made its marker is the slot certainly taken; without this wait the
  // second request could get there first.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(workspace() / "slow-started"); }));
  auto busy = trigger_test(json::object{{"taskId", "t-slow"}});
  EXPECT_EQ(busy["failure"].at("error").at("code"), "detector_busy") << json::serialize(busy);
  EXPECT_EQ(busy["failure"].at("error").at("message"), "task t-slow is already executing");
  // Waiting 0 ms merely asks for the state: a time-out means the slow detector is still running,
  // so the refusal did not queue behind it.
  EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout) << "the refusal waited for the running test";
  home.write("work/slow-release", "");
  // This reply comes from a plain call, so the detector's own outcome sits one level down, in
  // "result"; trigger_test strips that level.
  EXPECT_EQ(running.get()["result"].at("ok"), true);

  // Two unsaved detectors without an owner run side by side: each waits until the other has
  // started, so one run after the other would end the first at its time-out.
  auto const waits_for = [&](char const* own, char const* other) {
    return json::object{{"trigger", sh_trigger("cat >/dev/null; : >" + marker(own) + "; while [ ! -e " + marker(other) +
                                                   " ]; do sleep 0.02; done; printf '%s' '" + kQuietDecision + "'")},
                        {"workspacePath", workspace().string()}};
  };
  // The slow call has been collected by now, so its connection is free to carry one of the two
  // detectors while the fixture's client carries the other.
  auto other = std::async(std::launch::async,
                          [&] { return connection->call("cmd_task_trigger_test", waits_for("side-b", "side-a")); });
  auto first = trigger_test(waits_for("side-a", "side-b"));
  auto second = other.get();
  EXPECT_EQ(first["ok"], true) << json::serialize(first);
  EXPECT_EQ(second["result"].at("ok"), true) << json::serialize(second);

  auto refused =
      call("cmd_task_trigger_validate", json::object{{"trigger", sh_trigger("true", 999)}});
  EXPECT_EQ(error_of(refused), "trigger timeoutMs must be between 1000 and 300000");
  auto valid = call("cmd_task_trigger_validate", json::object{{"trigger", sh_trigger("true")}});
  EXPECT_EQ(valid["ok"], true);
  // Comparing serialized text also fixes the key order and rules out added fields.
  EXPECT_EQ(
      json::serialize(valid["result"]),
      R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"/bin/sh","args":["-c","true"]},"timeoutMs":20000}})");
}

TEST_F(TriggerDocCommandsApp, DocumentsAreReadWrittenAndOpenedWithTheirRefusals) {
  auto todo =
      seeded_task("d-todo", "Docs", workspace(), TaskExecutionMode::recurring, TaskStatus::todo);
  auto running =
      seeded_task("d-run", "Busy", workspace(), TaskExecutionMode::recurring, TaskStatus::running);
  running.interval_minutes = 60;
  running.last_executed_at = integration::now_ms() - 60'000;
  write_tasks({todo, running});
  home.write(".quillop/tasks/d-run/task.md", "as it was\n");
  ASSERT_NO_FATAL_FAILURE(start());

  // Document names are case-sensitive: "Task" is refused although "task" is valid.
  EXPECT_EQ(error_of(call("cmd_task_read_doc", json::object{{"id", "d-todo"}, {"doc", "Task"}})),
            "unknown doc name: Task (expected task|verify|progress|alignment)");
  // No task has the id "nope", yet the refusal is about the document, so the ownership rule is
  // applied before the task is looked up.
  EXPECT_EQ(error_of(call("cmd_task_write_doc",
                          json::object{{"id", "nope"}, {"doc", "progress"}, {"content", "x"}})),
            "progress.md is AI-owned and not writable via this API");
  EXPECT_EQ(
      error_of(call("cmd_task_write_doc",
                    json::object{{"id", "d-run"}, {"doc", "task"}, {"content", "x"}})),
      R"({"code":"update_rejected_running","message":"cannot edit task fields while running/verifying"})");
  // The refusal alone would not show that nothing was written; the seeded text still being there
  // does.
  EXPECT_EQ(read_text(docs("d-run") / "task.md"), "as it was\n");

  // Mixed line endings, doubled blanks, a trailing tab and no final newline: any tidying on the
  // way to disk or back would break the equality below.
  std::string const content = "# Plan\r\n\n  keep  the spaces\t";
  auto written = call("cmd_task_write_doc",
                      json::object{{"id", "d-todo"}, {"doc", "task"}, {"content", content}});
  EXPECT_EQ(written["ok"], true) << json::serialize(written);
  EXPECT_TRUE(written["result"].is_null());
  EXPECT_FALSE(std::filesystem::exists(docs("d-todo") / "task.tmp"));
  auto read = call("cmd_task_read_doc", json::object{{"id", "d-todo"}, {"doc", "task"}});
  EXPECT_EQ(read["result"], content.c_str());
  // The test never writes a progress document for this task, and the expected answer is empty text
  // instead of an error.
  EXPECT_EQ(
      call("cmd_task_read_doc", json::object{{"id", "d-todo"}, {"doc", "progress"}})["result"], "");

  auto const folder = docs("d-run");
  // With the folder gone, the recorded kind can only be "folder" if it was created again before
  // the opener ran.
  std::filesystem::remove_all(folder);
  auto opened = call("cmd_task_open_docs_dir", json::object{{"id", "d-run"}});
  EXPECT_EQ(opened["ok"], true) << json::serialize(opened);
  // The reply does not promise that the opener has finished, so the test polls for its record.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.path / "opened"); }));
  EXPECT_EQ(read_text(home.path / "opened"), "1|" + folder.string() + "|folder\n");
}

}  // namespace
}  // namespace quillop::integration::trigger_doc_commands_app_tests

// The staged application with command-detector tasks: check-now and the checkpoint reset
// through the bridge, a scheduled check that blocks a failing task, an approved activation
// delivered to the fake sidecar, an exit during a long detector, and a kill during many
// check-nows.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "integration/seeded_tasks.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_center/task.hpp"
#include "task_trigger/timings.hpp"
#include "task_trigger/trigger_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;

// A detector answer as the program prints it.
std::string answer_script(std::string const& answer) {
  // Reads its input to the end before it prints, so a writer on the other side does not meet a
  // closed pipe. The answer stands in single quotes and must not contain one; printf with %s keeps
  // percent signs and adds no newline.
  return "cat >/dev/null; printf '%s' '" + answer + "'";
}
std::string const kQuiet =
    R"({"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"nothing-new","message":"Nothing changed"}}})";
// The id is pasted in unescaped. A script built from this reports the same event on each run,
// which is what the deduplication test relies on.
std::string activate_answer(std::string const& event_id) {
  return R"({"protocolVersion":1,"control":{"decision":"activate","reason":{"code":"new-mail","message":"A message arrived"},"event":{"id":")" +
         event_id +
         R"(","kind":"mail","occurredAt":"2025-03-01T08:00:00Z"}},"handoff":{"summary":"Answer the message"}})";
}

// A command-detector task that runs `script` with sh.
Task detector_task(std::string const& id, std::filesystem::path const& workspace,
                   TaskExecutionMode mode, TaskStatus status, std::string const& script) {
  auto task = seeded_task(id, "Detector " + id, workspace, mode, status);
  // Only a recurring task gets an interval; tasks of another mode keep what seeded_task() gave
  // them.
  if (mode == TaskExecutionMode::recurring) task.interval_minutes = 60;
  // Ran a moment ago: the next due time is an hour away unless a test says otherwise.
  task.last_executed_at = now_ms() - 60'000;
  // The script is a single argument after -c, so it needs no further quoting. The timeout of 120
  // seconds is longer than the 60-second sleep in the exit test, so it cannot be what ends that
  // detector.
  task.trigger = task_center::TaskTrigger{
      .source = task_center::TaskTriggerSource::time,
      .detector = task_center::CommandDetector{
          .command = {.executable = "/bin/sh", .args = {"-c", script}, .cwd = {}},
          .timeout_ms = 120'000}};
  return task;
}

// A record with an undelivered activation, four checks and a stored checkpoint. The event id and
// the revision vary, and the key order matters to the test that cuts the record at
// "pendingActivation".
std::string pending_state_text(std::string const& event_id, std::uint64_t revision) {
  return R"({"protocolVersion":1,"checkpoint":{"cursor":3},"checkpointRevision":)" +
         std::to_string(revision) +
         R"(,"checkpointUpdatedAt":1700000000000,"checkCount":4,"consecutiveFailures":0,"pendingActivation":{"event":{"id":")" +
         event_id +
         R"(","kind":"mail","occurredAt":"2025-03-01T08:00:00Z"},"handoff":{"summary":"Answer"},"reason":{"code":"new-mail","message":"A message"},"invocationCause":"scheduled","detectedAt":1700000000000,"taskUpdatedAt":1,"deliveryState":"pending"},"recentEventIds":[]})";
}

// A zombie whose parent is gone waits for a reaper of its own; it runs nothing any more.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // search is for the last one. In "12 (sh) S 1" it is at index 6 and the state letter at 8.
  auto const close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Tasks and trigger states are written before start(), and use_fake() has to come before it too,
// because start() picks the executable by whether the fake exists.
class TaskTriggerApp : public ::testing::Test {
 protected:
  // The folder has to exist before a detector runs in it; a missing working folder blocks a task
  // by itself and would hide what a test is after.
  void SetUp() override { std::filesystem::create_directories(workspace()); }

  std::filesystem::path workspace() const { return home.path / "work"; }
  std::filesystem::path state_file(std::string const& id) const {
    return home.data() / "tasks" / id / "trigger-state.json";
  }

  void write_tasks(std::vector<Task> const& tasks) {
    write_seeded_tasks(home, tasks, "Answer the mail\n");
  }
  void write_state(std::string const& id, std::string const& text) {
    home.write(".quillop/tasks/" + id + "/trigger-state.json", text);
  }
  // Text that does not parse gives no value, so a poll can treat it as not ready and a final check
  // can report it.
  std::optional<task_trigger::TaskTriggerRuntimeState> state(std::string const& id) const {
    auto parsed = task_trigger::parse_trigger_state(read_text(state_file(id)));
    if (!parsed) return std::nullopt;
    return *parsed;
  }
  std::optional<Task> stored(std::string const& id) const { return stored_task(home, id); }

  void start() {
    LaunchOptions options;
    options.await_task_center = true;
    if (fake) options.executable = tree() / "bin" / "quillop";
    // Counts up with each launch, so a second start in one test would write "run2-" and leave the
    // output of "run1-" in place.
    options.output_prefix = "run" + std::to_string(++launches) + "-";
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  }
  // Dereferences the fake, so it may be called only after use_fake().
  std::filesystem::path tree() { return app_tree_with_resources(home.path, fake->dir()); }
  void use_fake() {
    fake.emplace();
    // A turn that succeeded and was dispatched, so the application can commit the run instead of
    // treating it as failed.
    json::object turn{{"success", true},         {"error", nullptr},
                      {"sessionId", nullptr},    {"exitReason", nullptr},
                      {"turnDispatched", true},  {"aiRequestedExit", false},
                      {"outputText", "answered"}};
    fake->configure(json::object{
        {"routes",
         json::object{{"POST /cron/execute-sync", json::array{json::object{{"body", turn}}}},
                      {"POST /task/stop",
                       json::array{json::object{{"body", json::object{{"success", true}}}}}}}}});
  }
  // The fake records each request with its body as text, so the body is parsed a second time here.
  // Requests to other addresses, such as a stop, are left out.
  std::vector<json::object> fake_turns() const {
    std::vector<json::object> out;
    for (auto& event : fake->events("request"))
      if (event.at("url") == "/cron/execute-sync")
        out.push_back(json::parse(std::string(event.at("body").as_string())).as_object());
    return out;
  }

  json::object call(std::string const& command, json::value args) {
    return (*client)->call(command, args);
  }
  // Returns the whole frame, so a test can look at "ok" and at either the result or the error.
  json::object check_now(std::string const& id) {
    return call("cmd_task_check_now", json::object{{"id", id}});
  }
  json::object reset(std::string const& id) {
    return call("cmd_task_reset_checkpoint", json::object{{"id", id}});
  }

  // Members are destroyed from the last to the first: the client, then the process, then the fake
  // it talks to, and the home at the end.
  TemporaryHome home;
  std::optional<test_support::FakeResources> fake;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  int launches = 0;
};

TEST_F(TaskTriggerApp, CheckNowAndResetAnswerTheirRefusalsAndResetRaisesTheRevision) {
  auto const marker = workspace() / "detector-ran";
  // Touches the marker before it answers, so even a detector that was started and then cut short
  // would leave a trace.
  std::string const marking = "touch '" + marker.string() + "'; " + answer_script(kQuiet);
  auto todo =
      detector_task("t-todo", workspace(), TaskExecutionMode::recurring, TaskStatus::todo, marking);
  // Stopped is a status that check-now accepts, so the refusal expected for this task can come
  // only from its pending activation.
  auto waiting = detector_task("t-pending", workspace(), TaskExecutionMode::recurring,
                               TaskStatus::stopped, marking);
  auto ending = detector_task("t-ending", workspace(), TaskExecutionMode::recurring,
                              TaskStatus::running, marking);
  // Far enough for the launch and the refusals below to come first on a fully loaded machine
  // (the suite runs three tests per core; a launch has taken eight seconds there).
  auto const deadline = now_ms() + 15'000;
  // Only the deadline is set, so passing it is the one condition that can complete this task.
  ending.end_conditions = task_center::TaskEndConditions{};
  ending.end_conditions->deadline = deadline;
  auto revised = detector_task("t-revised", workspace(), TaskExecutionMode::recurring,
                               TaskStatus::stopped, marking);
  write_tasks({todo, waiting, ending, revised});
  write_state("t-pending", pending_state_text("e-1", 3));
  std::string revision_41 = pending_state_text("e-0", 41);
  // The same record without its pending activation.
  auto const cut = revision_41.find(R"(,"pendingActivation")");
  // Keeps the text up to "consecutiveFailures":0 and closes the object with an empty event list.
  // The id e-0 disappears with the cut, and the revision 41 and the count 4 remain.
  revision_41 = revision_41.substr(0, cut) + R"(,"recentEventIds":[]})";
  write_state("t-revised", revision_41);
  ASSERT_NO_FATAL_FAILURE(start());

  struct Case {
    std::string command;
    std::string id;
    std::string error;
  };
  // The cases cover a wrong status, a pending activation for both commands, and an unknown id. The
  // texts are compared in full, as they are what the caller gets.
  for (auto const& c : std::vector<Case>{
           {"cmd_task_check_now", "t-todo",
            "task t-todo is todo; check-now supports running, stopped, or blocked tasks"},
           {"cmd_task_check_now", "t-pending",
            "check-now requires a fresh Detector invocation; settle or stop the pending "
            "Activation Event first"},
           {"cmd_task_reset_checkpoint", "t-pending",
            "pending Activation Event must settle or be stopped before reset"},
           {"cmd_task_check_now", "t-missing", "task not found: t-missing"},
       }) {
    auto answer = call(c.command, json::object{{"id", c.id}});
    EXPECT_EQ(answer["ok"], false) << c.command << " " << c.id;
    EXPECT_EQ(answer["error"], c.error.c_str()) << json::serialize(answer);
  }

  // Past its deadline, a running task is completed instead of checked.
  ASSERT_LT(now_ms(), deadline) << "the application took too long to start for this test";
  // Sleeps for what is left plus 200 ms: with 9000 ms to go, 9200 ms. The assertion before it
  // keeps the difference positive and makes sure the refusals came ahead of the deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(deadline - now_ms() + 200));
  auto ended = check_now("t-ending");
  EXPECT_EQ(ended["ok"], false);
  EXPECT_EQ(ended["error"], "task t-ending has reached its end condition and was completed")
      << json::serialize(ended);
  // The refusal also changes the task, so the stored copy is read to see that the completion was
  // saved and not just reported.
  auto const done = stored("t-ending");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, TaskStatus::done);
  EXPECT_EQ(done->status_history.back().message,
            std::optional<std::string>("Task end condition reached before check-now"));

  // A reset moves the revision on from 41 to 42 instead of back to zero, and clears the
  // checkpoint, but keeps the count of 4 checks.
  auto reset_answer = reset("t-revised");
  ASSERT_EQ(reset_answer["ok"], true) << json::serialize(reset_answer);
  auto const& result = reset_answer["result"].as_object();
  EXPECT_EQ(result.at("checkpointRevision"), 42);
  EXPECT_TRUE(result.at("checkpoint").is_null());
  EXPECT_EQ(result.at("checkCount"), 4);
  std::vector<std::string> keys;
  for (auto const& member : result) keys.push_back(member.key());
  // Fixes the order of the keys as well as the set. The cleared checkpoint is still present as
  // null, while an absent pending activation has no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "checkpoint", "checkpointRevision",
                                            "checkpointUpdatedAt", "checkCount",
                                            "consecutiveFailures", "recentEventIds"}));
  auto const on_disk = state("t-revised");
  ASSERT_TRUE(on_disk.has_value()) << read_text(state_file("t-revised"));
  EXPECT_EQ(on_disk->checkpoint_revision, 42u);
  // The null in the file reads back as no value.
  EXPECT_FALSE(on_disk->checkpoint.has_value());

  EXPECT_FALSE(std::filesystem::exists(marker)) << "no detector ran for any of these";
  EXPECT_EQ(app->stop(), 0);
}

// Nothing calls check-now here: the two earlier failures are seeded, and the one the scheduler
// runs makes the third.
TEST_F(TaskTriggerApp, ARecurringTaskTwoFailuresInIsBlockedByItsThirdWithAnHourLongerBackOff) {
  auto task = detector_task("t-failing", workspace(), TaskExecutionMode::recurring,
                            TaskStatus::running, "cat >/dev/null; exit 1");
  task.last_executed_at.reset();  // never ran: due right after arming
  write_tasks({task});
  // Both counters start at 2, so one failed check has to bring each of them to 3.
  write_state(
      "t-failing",
      R"({"protocolVersion":1,"checkpoint":null,"checkpointRevision":0,"checkCount":2,"consecutiveFailures":2,"recentEventIds":[]})");
  ASSERT_NO_FATAL_FAILURE(start());

  std::optional<Task> blocked;
  ASSERT_TRUE(eventually(
      [&] {
        // Keeps the last task seen outside the lambda, so the checks below use the very copy that
        // ended the wait.
        blocked = stored("t-failing");
        return blocked && blocked->status == TaskStatus::blocked;
      }))
      << read_text(home.data() / "tasks.jsonl") << day_logs(home) << app->errors();
  EXPECT_EQ(blocked->status_history.back().message,
            std::optional<std::string>("Detector exited unsuccessfully: exit status: 1"));
  // Read once without waiting, so it relies on the trigger state being on disk by the time the
  // task shows as blocked.
  auto const after = state("t-failing");
  ASSERT_TRUE(after.has_value()) << read_text(state_file("t-failing"));
  EXPECT_EQ(after->check_count, 3u);
  EXPECT_EQ(after->consecutive_failures, 3u);
  ASSERT_TRUE(after->backoff_until && after->last_checked_at);
  // The back-off runs from the time of the check, not from when the test looks: 1'200'000 ms are
  // twenty minutes.
  EXPECT_EQ(*after->backoff_until - *after->last_checked_at, 1'200'000);
  ASSERT_TRUE(after->last_error.has_value());
  EXPECT_EQ(after->last_error->code, "detector_nonzero_exit");
  EXPECT_EQ(after->last_error->exit_code, std::optional<std::int32_t>(1));
  EXPECT_EQ(app->stop(), 0);
}

TEST_F(TaskTriggerApp, AnApprovedActivationReachesTheSidecarOnceAndItsRepeatIsDeduplicated) {
  use_fake();
  // Stopped, so that the checks in this test are the two asked for and the scheduler adds none of
  // its own.
  write_tasks({detector_task("t-mail", workspace(), TaskExecutionMode::recurring,
                             TaskStatus::stopped, answer_script(activate_answer("e-42")))});
  ASSERT_NO_FATAL_FAILURE(start());

  auto first = check_now("t-mail");
  ASSERT_EQ(first["ok"], true) << json::serialize(first) << app->errors();
  auto const& result = first["result"].as_object();
  std::vector<std::string> keys;
  for (auto const& member : result) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "state"}));
  EXPECT_EQ(result.at("outcome"), "activate");
  auto const& pending = result.at("state").at("pendingActivation").as_object();
  // The activation is already claimed for delivery when the answer comes back, and its queueId
  // lets the test match the request at the sidecar to this check.
  EXPECT_EQ(pending.at("deliveryState"), "dispatching");
  auto const queue_id = std::string(pending.at("queueId").as_string());

  std::vector<json::object> turns;
  // Assigns inside the condition, so the list that ended the wait is the one examined.
  ASSERT_TRUE(eventually([&] { return !(turns = fake_turns()).empty(); })) << app->errors();
  EXPECT_EQ(turns[0].at("queueId"), queue_id.c_str());
  auto const& activation = turns[0].at("activationEvent").as_object();
  EXPECT_EQ(activation.at("event").at("id"), "e-42");
  EXPECT_EQ(activation.at("handoff").at("summary"), "Answer the message");
  EXPECT_TRUE(activation.contains("reason"));
  EXPECT_TRUE(activation.contains("detectedAt"));

  // Once the run has committed, the event is receipted and the slot is free.
  ASSERT_TRUE(eventually(
      [&] {
        auto now = state("t-mail");
        // Both conditions are needed: a free slot alone could also be the state before any event
        // was recorded.
        return now && !now->pending_activation && !now->recent_event_ids.empty();
      }))
      << read_text(state_file("t-mail")) << app->errors();
  json::object again;
  ASSERT_TRUE(eventually(
      [&] {
        // A refused call is repeated, and the first accepted answer is the one kept for the
        // comparison below.
        again = check_now("t-mail");
        return again["ok"] == true;
      }))
      << json::serialize(again);
  // The script reports e-42 again, and its id is now among the recent ones, so the answer names
  // the repeat instead of activating.
  EXPECT_EQ(again["result"].at("outcome"), "deduplicated");
  // Something that should not happen cannot be polled for, so the test gives a second request half
  // a second to show up before it counts.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake_turns().size(), 1u) << "a deduplicated event sends nothing";
  auto const task = stored("t-mail");
  // Two checks but one run: a deduplicated check does not raise the execution count.
  EXPECT_EQ(task->execution_count, 1u);
  EXPECT_EQ(task->last_activation_event_id, std::optional<std::string>("e-42"));
}

TEST_F(TaskTriggerApp, AnExitDuringALongDetectorEndsItsProcessesAtOnceAndCountsNothing) {
  auto const pid_file = workspace() / "sleep.pid";
  // The inner shell reads its own process id with a builtin and then becomes the sleep through
  // exec, so the id stays valid. Writing to a ".part" file and renaming it keeps a reader from
  // seeing half a number, and the final wait holds the detector open.
  auto task =
      detector_task("t-slow", workspace(), TaskExecutionMode::recurring, TaskStatus::running,
                    // A sleep that left the detector's group, writing its own id as this
                    // process sees it.
                    "cat >/dev/null; setsid sh -c 'read -r own rest < /proc/self/stat; echo $own > \"" +
                        pid_file.string() + ".part\"; mv \"" + pid_file.string() + ".part\" \"" +
                        pid_file.string() + "\"; exec sleep 60' & wait");
  task.last_executed_at.reset();
  write_tasks({task});
  // Seeded with 7 checks, so that an unchanged count can be told from one that was reset or
  // raised.
  write_state(
      "t-slow",
      R"({"protocolVersion":1,"checkpoint":null,"checkpointRevision":0,"checkCount":7,"consecutiveFailures":0,"recentEventIds":[]})");
  ASSERT_NO_FATAL_FAILURE(start());
  pid_t sleeper = -1;
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> sleeper) && sleeper > 0;
      }))
      << app->errors();
  // Shows that the sleeper runs before the stop; without this, finding it gone afterwards would
  // prove nothing.
  ASSERT_TRUE(process_alive(sleeper));

  // The steady clock keeps a change of the system time from affecting the measured duration.
  auto const asked = std::chrono::steady_clock::now();
  EXPECT_EQ(app->stop(), 0) << app->errors();
  auto const took = std::chrono::steady_clock::now() - asked;
  // The stop of the check waits for the canceled detector's report; one that missed the
  // report would wait out the whole of its stop wait first.
  EXPECT_LT(took, task_trigger::Timings{}.stop_wait);
  EXPECT_EQ(day_logs(home).find("[task-scheduler] shutdown failed task=t-slow"), std::string::npos)
      << day_logs(home);
  // The sleeper is in a session and group of its own, so ending only the detector's group would
  // leave it running.
  EXPECT_FALSE(process_alive(sleeper)) << "a process of the detector's tree outlived the exit: "
                                       << read_text("/proc/" + std::to_string(sleeper) + "/stat");
  auto const after = state("t-slow");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->check_count, 7u) << "a canceled check counts nothing";
  // The exit neither blocks nor stops the task; it keeps the status it had.
  EXPECT_EQ(stored("t-slow")->status, TaskStatus::running);
}

TEST_F(TaskTriggerApp, AKillDuringManyCheckNowsLeavesTheTriggerStateReadable) {
  write_tasks({detector_task("t-busy", workspace(), TaskExecutionMode::recurring,
                             TaskStatus::stopped, answer_script(kQuiet))});
  ASSERT_NO_FATAL_FAILURE(start());
  std::atomic<int> answered{0};
  // Uses a connection of its own on a second thread, so the main thread is free to kill the
  // application between or during calls.
  std::thread caller([&] {
    auto connection = BridgeClient::connect(home.path);
    // Without a connection nothing is counted, and the wait for twenty answers below fails.
    if (!connection) return;
    for (int i = 0; i < 200; ++i) {
      auto answer = connection->call("cmd_task_check_now", json::object{{"id", "t-busy"}});
      // Ends the loop at the first call that does not succeed, which is how the kill shows up
      // here.
      if (answer["ok"] != true) break;
      ++answered;
    }
  });
  // Twenty answers of up to 200 mean that checks are well under way and, as a rule, many are still
  // to come when the kill lands.
  ASSERT_TRUE(eventually([&] { return answered.load() >= 20; })) << app->errors();
  ::kill(app->pid(), SIGKILL);
  // Joining fixes the number of answers before it is compared, and waiting for the exit makes sure
  // nobody writes the state while it is read.
  caller.join();
  ASSERT_TRUE(app->wait_for_exit().has_value());
  auto const after = state("t-busy");
  ASSERT_TRUE(after.has_value()) << read_text(state_file("t-busy"));
  // An answered check has to be on disk, but one may have been saved whose answer never arrived:
  // with 25 answers a count of 26 is fine and 24 is not.
  EXPECT_GE(after->check_count, static_cast<std::uint64_t>(answered.load()));
  EXPECT_EQ(after->last_outcome, task_trigger::TaskTriggerRuntimeOutcome::quiet);
}

}  // namespace
}  // namespace quillop::integration

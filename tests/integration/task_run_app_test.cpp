// The staged application's run routes as a sidecar's agent calls them, with the port and the
// token from a session sidecar's environment and the fake sidecar answering turns: a run, its
// single run record, the refusal of a second run, a rerun; two runs of one task at once; and
// check-now and the checkpoint reset over shell detectors.
#include "integration/app_process.hpp"
#include "integration/management_access.hpp"
#include "integration/process_probe.hpp"
#include "integration/seeded_tasks.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_center/task.hpp"
#include "task_trigger/trigger_state.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <sstream>
#include <string_view>
#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;

// The exact text of the answer given while a task's control lock is held. The tests compare
// against it to tell "try again" from a refusal that rests on the task's state.
std::string busy(std::string const& id) {
  return "task " + id + " is stopping or changing scheduler state; retry after it settles";
}

// A command-detector task that runs `script` with sh; checked an hour from now unless asked.
Task detector_task(std::string const& id, std::filesystem::path const& workspace,
                   std::string const& script) {
  auto task = seeded_task(id, "Detector " + id, workspace, TaskExecutionMode::recurring,
                          TaskStatus::stopped);
  // One minute of the 60 has gone by, so a check seen during a test is one the test asked for.
  task.interval_minutes = 60;
  task.last_executed_at = now_ms() - 60'000;
  // Designated initialisers have to follow the order in which the members are declared.
  task.trigger = task_center::TaskTrigger{
      .source = task_center::TaskTriggerSource::time,
      .detector = task_center::CommandDetector{
          .command = {.executable = "/bin/sh", .args = {"-c", script}, .cwd = {}},
          .timeout_ms = 60'000}};
  return task;
}

// The script reads its input to the end before it answers, so whoever feeds it does not write into
// a closed pipe. The JSON stands in single quotes for sh and so must not contain one; '%s' prints
// it unchanged and without a newline.
std::string const kQuietScript =
    R"(cat >/dev/null; printf '%s' '{"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"nothing-new","message":"Nothing changed"}}}')";

// Both numbers go in as bare digits, so even the largest 64-bit revision is written exactly. The
// checkpoint holds a cursor, which gives a reset something to clear.
std::string state_text(std::uint64_t revision, std::uint64_t checks) {
  return R"({"protocolVersion":1,"checkpoint":{"cursor":3},"checkpointRevision":)" +
         std::to_string(revision) + R"(,"checkpointUpdatedAt":1700000000000,"checkCount":)" +
         std::to_string(checks) + R"(,"consecutiveFailures":0,"recentEventIds":[]})";
}

// SetUp only makes the workspace. Each test writes its tasks, and any trigger state, and then
// calls `start`, so that the application finds them at launch. After that, requests go through
// `post` and results are read back from the answers and from the files under the home.
class TaskRunApp : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(workspace()); }

  std::filesystem::path workspace() const { return home.path / "work"; }
  std::filesystem::path run_file(std::string const& id) const {
    return home.data() / "cron_runs" / (id + ".jsonl");
  }
  std::filesystem::path state_file(std::string const& id) const {
    return home.data() / "tasks" / id / "trigger-state.json";
  }

  void write_tasks(std::vector<Task> const& tasks) {
    write_seeded_tasks(home, tasks, "Tidy the notes\n");
  }
  std::optional<Task> stored(std::string const& id) const { return stored_task(home, id); }

  // The application on the fake sidecar (turns held `hold_ms`, then done; stops answered
  // after `stop_delay_ms`), then the management endpoint as a session sidecar is given it.
  void start(std::int64_t hold_ms = 0, std::int64_t stop_delay_ms = 0) {
    // The fake has to exist and know its answers before the launch, since the application tree
    // below is built on its directory and a turn may be sent to it soon after the start.
    fake.emplace();
    json::object turn{{"success", true},          {"error", nullptr},
                      {"sessionId", nullptr},     {"exitReason", "completed"},
                      {"turnDispatched", true},   {"aiRequestedExit", false},
                      {"outputText", "turn done"}};
    // One answer is given per route. The two delays are the tests' means of keeping a turn, or its
    // stop, in flight for a known time.
    fake->configure(json::object{
        {"routes", json::object{{"POST /cron/execute-sync",
                                 json::array{json::object{{"body", turn}, {"delayMs", hold_ms}}}},
                                {"POST /task/stop",
                                 json::array{json::object{{"body", {{"success", true}}},
                                                          {"delayMs", stop_delay_ms}}}}}}});
    LaunchOptions options;
    options.await_task_center = true;
    options.executable = app_tree_with_resources(home.path, fake->dir()) / "bin" / "quillop";
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));

    // Fills `api` with the port and token; `post` is of no use before this.
    ASSERT_NO_FATAL_FAILURE(
        session_sidecar_access(**client, *app, home, "s-agent", workspace(), api));
  }

  // POSTs `body` to `path`; the answer's object (a 200 is required).
  json::object post_body(std::string const& path, json::object const& fields) const {
    auto const body = json::serialize(fields);
    auto reply = exchange_on_loopback(
        api.port,
        ManagementAccess::request(
            "POST", path, {api.host(), api.bearer(), "Content-Type: application/json"}, body));
    EXPECT_TRUE(reply) << "no answer to " << path;
    // A failed exchange gives an empty object, so callers looking for "ok" or "error" find
    // neither.
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200u) << reply->body;
    boost::system::error_code ec;
    // With an error code the parser reports bad JSON as a test failure instead of throwing, which
    // in an asynchronous call would surface only at get().
    auto value = json::parse(reply->body, ec);
    EXPECT_FALSE(ec) << reply->body;
    return ec || !value.is_object() ? json::object{} : value.as_object();
  }
  json::object post(std::string const& path, std::string const& id) const {
    return post_body(path, json::object{{"id", id}});
  }
  // The comparison goes through data(), so `url` must end in a NUL; the callers pass string
  // literals.
  bool fake_asked(std::string_view url) const {
    for (auto& event : fake->events("request"))
      if (event.at("url") == url.data()) return true;
    return false;
  }
  // Gives an empty string when there is no error text. A loop waiting for the busy answer to pass
  // therefore also ends on an accepted request.
  static std::string error_of(json::object const& answer) {
    auto const* error = answer.if_contains("error");
    return error && error->is_string() ? std::string(error->as_string()) : std::string();
  }

  // `sweep` needs home.path, so `home` comes first. Destruction runs the other way: client,
  // application, fake, and the home at the very end.
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::optional<test_support::FakeResources> fake;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  ManagementAccess api;
};

TEST_F(TaskRunApp, a_run_dispatches_once_a_second_run_is_refused_and_a_rerun_dispatches_again) {
  write_tasks(
      {seeded_task("t-once", "Once", workspace(), TaskExecutionMode::once, TaskStatus::todo)});
  ASSERT_NO_FATAL_FAILURE(start());

  auto ran = post("/api/task/run", "t-once");
  ASSERT_EQ(ran["ok"], true) << json::serialize(ran) << app->errors();
  // A reference into `ran`, as `history` is, so both are valid only while `ran` lives and is not
  // changed.
  auto const& task = ran.at("task").as_object();
  EXPECT_EQ(task.at("status"), "running");
  auto const& history = task.at("statusHistory").as_array();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().at("message"), "dispatched");

  std::optional<Task> done;
  // The status and the run record are two separate files, so each is waited for on its own.
  ASSERT_TRUE(eventually(
      [&] {
        done = stored("t-once");
        return done && done->status == TaskStatus::done;
      }))
      << app->errors();
  ASSERT_TRUE(
      eventually([&] { return nonempty_lines(read_text(run_file("t-once"))).size() == 1; }))
      << read_text(run_file("t-once"));

  // The end of the run may still hold the lock for a moment after the file shows it done;
  // the busy answer says to retry.
  std::string again_error;
  // Keeps the last answer while asking again, and stops at the first one that is not "busy". If
  // the run had been accepted, the text would be empty and the comparison below would fail.
  EXPECT_TRUE(eventually(
      [&] { return (again_error = error_of(post("/api/task/run", "t-once"))) != busy("t-once"); }));
  EXPECT_EQ(again_error,
            "task is in state 'done'; use 'quillop task rerun t-once' to re-dispatch it");
  EXPECT_EQ(stored("t-once")->status, TaskStatus::done);

  auto rerun = post("/api/task/rerun", "t-once");
  ASSERT_EQ(rerun["ok"], true) << json::serialize(rerun) << app->errors();
  auto const& again = rerun.at("task").at("statusHistory").as_array();
  // Guards the index size() - 2 below, which would wrap round on a shorter history.
  ASSERT_GE(again.size(), 2u);
  // A rerun adds two entries, the request and then the dispatch, so the request is the last but
  // one.
  EXPECT_EQ(again[again.size() - 2].at("message"), "rerun requested");
  EXPECT_EQ(again[again.size() - 2].at("source"), "rerun");
  EXPECT_EQ(again.back().at("message"), "dispatched");
  // The rerun dispatches a second turn, which leaves a second record.
  EXPECT_TRUE(
      eventually([&] { return nonempty_lines(read_text(run_file("t-once"))).size() == 2; }))
      << read_text(run_file("t-once")) << app->errors();
  EXPECT_EQ(app->stop(), 0);
}

TEST_F(TaskRunApp, two_runs_of_one_waiting_task_at_once_start_it_once) {
  // Many pairs, each task asked twice at the same moment: never two starts, and the loser of
  // a pair that met under the lock is told so at once.
  std::vector<Task> tasks;
  for (int i = 0; i < 8; ++i) {
    auto task = seeded_task("t-pair-" + std::to_string(i), "Pair", workspace(),
                            TaskExecutionMode::recurring, TaskStatus::todo);
    task.interval_minutes = 60;
    // With an hour's interval and a last run a minute ago, the tasks are not due by themselves;
    // the starts counted below come from the two requests.
    task.last_executed_at = now_ms() - 60'000;
    tasks.push_back(task);
  }
  write_tasks(tasks);
  ASSERT_NO_FATAL_FAILURE(start());

  int busy_answers = 0;
  for (auto const& task : tasks) {
    SCOPED_TRACE(task.id);
    // std::launch::async forces a thread of its own. Under the default policy the call might be
    // put off until get(), and the two requests would go out one after the other.
    auto first = std::async(std::launch::async, [&] { return post("/api/task/run", task.id); });
    auto second = std::async(std::launch::async, [&] { return post("/api/task/run", task.id); });
    std::vector<json::object> answers{first.get(), second.get()};
    int started = 0;
    for (auto const& answer : answers) {
      // There are three possible answers. The winner gets "ok". The loser gets "busy" if it
      // arrived while the winner held the lock, or "is in state 'running'" if it came after the
      // lock was released.
      if (answer.contains("ok") && answer.at("ok") == true) {
        ++started;
        continue;
      }
      auto const error = error_of(answer);
      if (error == busy(task.id)) {
        ++busy_answers;
        continue;
      }
      EXPECT_EQ(error, "task is in state 'running'; use 'quillop task rerun " + task.id +
                           "' to re-dispatch it");
    }
    EXPECT_EQ(started, 1);
    // A recurring task stays "running" between its turns, so this holds even when the turn, which
    // is not held here, has already ended.
    EXPECT_EQ(stored(task.id)->status, TaskStatus::running);
  }
  // A single pair may miss the lock, so meeting is required only once among the eight. The
  // possible count runs from 1 to 8.
  EXPECT_GT(busy_answers, 0) << "no pair met under the control lock";
  EXPECT_EQ(app->stop(), 0);
}

TEST_F(TaskRunApp, a_run_is_refused_at_once_while_a_stop_holds_the_tasks_control_lock) {
  auto task =
      seeded_task("t-held", "Held", workspace(), TaskExecutionMode::recurring, TaskStatus::stopped);
  task.interval_minutes = 60;
  write_tasks({task});
  // The turn lasts 20 s, far longer than the rest of the test needs, and the stop is answered
  // after 3 s. Those 3 s are the window in which the refusal must arrive.
  ASSERT_NO_FATAL_FAILURE(start(/*hold_ms=*/20'000, /*stop_delay_ms=*/3'000));

  auto now = post("/api/task/run-now", "t-held");
  ASSERT_EQ(now["ok"], true) << json::serialize(now) << app->errors();
  EXPECT_EQ(now["taskId"], "t-held");
  EXPECT_TRUE(now["sessionId"].is_string());
  // Without this wait the stop might be sent before any turn has reached the sidecar, and there
  // would be nothing to hold the lock for.
  ASSERT_TRUE(eventually([&] { return fake_asked("/cron/execute-sync"); })) << app->errors();

  // The stop of the turn in flight holds the lock while the sidecar takes its time to answer.
  auto stopping = std::async(std::launch::async, [&] {
    return post_body("/api/task/update-status",
                     json::object{{"id", "t-held"}, {"status", "stopped"}, {"actor", "agent"}});
  });
  // Once the fake has seen the stop request, the update is waiting for its delayed answer, so the
  // next run is sure to meet the lock.
  ASSERT_TRUE(eventually([&] { return fake_asked("/task/stop"); })) << app->errors();
  auto const refused = post("/api/task/run", "t-held");
  EXPECT_EQ(error_of(refused), busy("t-held"));
  // The stop must still be pending when the refusal is in hand. A run that queued behind the lock
  // would return only after the stop had finished, and the future would be ready.
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout) << "the run waited for the lock instead of refusing";
  EXPECT_EQ(stopping.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(stored("t-held")->status, TaskStatus::stopped);
  EXPECT_EQ(app->stop(), 0);
}

TEST_F(TaskRunApp, check_now_counts_a_check_and_reset_moves_the_revision_on) {
  // "t-failing" and "t-fresh" get no state file below, which covers a task that has never been
  // checked.
  write_tasks({detector_task("t-quiet", workspace(), kQuietScript),
               detector_task("t-failing", workspace(), "cat >/dev/null; exit 3"),
               detector_task("t-seven", workspace(), kQuietScript),
               detector_task("t-fresh", workspace(), kQuietScript),
               detector_task("t-top", workspace(), kQuietScript)});
  home.write(".quillop/tasks/t-quiet/trigger-state.json", state_text(2, 4));
  home.write(".quillop/tasks/t-seven/trigger-state.json", state_text(7, 9));
  home.write(".quillop/tasks/t-top/trigger-state.json",
             state_text(std::numeric_limits<std::uint64_t>::max(), 0));
  ASSERT_NO_FATAL_FAILURE(start());

  auto quiet = post("/api/task/check-now", "t-quiet");
  ASSERT_EQ(quiet["ok"], true) << json::serialize(quiet) << app->errors();
  EXPECT_EQ(quiet.at("result").at("outcome"), "quiet");
  // The stored count was 4, and a quiet check still counts: 4 + 1 = 5.
  EXPECT_EQ(quiet.at("result").at("state").at("checkCount"), 5);

  auto failed = post("/api/task/check-now", "t-failing");
  EXPECT_EQ(failed["ok"], false) << json::serialize(failed);
  EXPECT_EQ(failed["code"], "detector_check_failed") << json::serialize(failed);
  EXPECT_FALSE(error_of(failed).empty());
  EXPECT_EQ(failed.at("result").at("outcome"), "error");
  // A failed check is counted as well, and its state is returned beside the error. With no earlier
  // state the count goes from 0 to 1.
  EXPECT_EQ(failed.at("result").at("state").at("checkCount"), 1);

  struct Case {
    std::string id;
    std::uint64_t revision;
  } const cases[] = {
      {"t-seven", 8}, {"t-fresh", 1}, {"t-top", std::numeric_limits<std::uint64_t>::max()}};
  // A reset adds one to the revision: 7 becomes 8, and no state counts as 0 and becomes 1. The
  // largest 64-bit value stays where it is, as adding one would wrap to 0 and move the revision
  // backwards.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    auto reset = post("/api/task/reset-checkpoint", c.id);
    ASSERT_EQ(reset["ok"], true) << json::serialize(reset);
    EXPECT_EQ(reset.at("state").at("checkpointRevision").to_number<std::uint64_t>(), c.revision);
    // The file is read as well as the answer, so a new revision that was reported but not saved
    // would be noticed.
    auto written = task_trigger::parse_trigger_state(read_text(state_file(c.id)));
    ASSERT_TRUE(written) << read_text(state_file(c.id));
    EXPECT_EQ(written->checkpoint_revision, c.revision);
    EXPECT_FALSE(written->checkpoint.has_value());
  }
  // A reset leaves the number of checks alone: the 9 written before the launch is still there.
  EXPECT_EQ(task_trigger::parse_trigger_state(read_text(state_file("t-seven")))->check_count, 9u);
  EXPECT_EQ(app->stop(), 0);
}

}  // namespace
}  // namespace quillop::integration

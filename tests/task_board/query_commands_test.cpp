/*
 * Seeds a board on disk, runs the task list, get and run-stats commands by name, and compares the
 * answer text, errors included, with what a caller should receive. Each test writes its tasks and
 * files first and then calls open(); live execution entries go into the scheduler's map after
 * that. List and get expectations come mostly from the program's own serializers, so they check
 * joining, filtering and order. The run-stats expectations are literal JSON, which also pins key
 * names and key order.
 */
#include "task_board/query_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "cron_task/run_records.hpp"
#include "json/json.hpp"
#include "task_board/board_support.hpp"
#include "task_center/task_views.hpp"
#include "task_scheduler/executions.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::task_board {
namespace {

using task_center::Task;
using task_center::TaskExecutionState;
using task_center::TaskStatus;
using testing::board_task;
using testing::BoardHarness;

// Takes the task by value and replaces its whole trigger, so the caller's own copy keeps the
// trigger it had.
Task with_command_detector(Task task) {
  task_center::CommandDetector detector;
  detector.command.executable = "/bin/true";
  task.trigger = task_center::TaskTrigger{.source = task_center::TaskTriggerSource::time,
                                          .detector = detector};
  return task;
}

class QueryCommands : public ::testing::Test {
 protected:
  // An entry of the scheduler's executions map, as a run or a check leaves it.
  void set_execution(std::string const& id, TaskExecutionState state,
                     std::optional<std::string> error = std::nullopt) {
    // The lambda captures by reference and is itself a named local, because the coroutine reads
    // those captures through it. Both must outlive the coroutine, which holds since board.run()
    // finishes it before this function returns.
    auto core = board.scheduler().core();
    auto put = [&]() -> boost::asio::awaitable<void> {
      // The write lock is held to the end of the coroutine, so the entry is filled and stored
      // under one guard.
      auto guard = co_await core->executions->lock.write();
      task_scheduler::ActiveTaskExecution entry;
      entry.execution_id = "x-" + id;
      entry.state = state;
      entry.error = error;
      // The map key is the plain task id, not the "x-" execution id. A second call for the same id
      // replaces the earlier entry.
      core->executions->entries[id] = std::move(entry);
    };
    board.run(put());
  }

  // Builds the expected list row through the projection's own serializer. Leaving out state and
  // error stands for a task with no live execution.
  std::string row_text(Task const& task, std::optional<TaskExecutionState> state = std::nullopt,
                       std::optional<std::string> error = std::nullopt) {
    task_center::TaskProjection row;
    row.task = task;
    row.execution_state = state;
    row.execution_error = std::move(error);
    return json::to_text(row);
  }

  // Writes one JSON object per line, each closed by a newline, in the order given. The file is
  // named after the task id, which is how the stats command finds the records of that task.
  void write_runs(std::string const& id, std::vector<cron_task::CronRunRecord> const& records) {
    std::string text;
    for (auto const& record : records) text += json::to_text(record) + "\n";
    testing::put_file(board.data_folder() / "cron_runs" / (id + ".jsonl"), text);
  }

  BoardHarness board;
};

// The tasks are written as idle, failed, running but expected as running (3000), failed (2000),
// idle, so an answer that merely followed the write order would fail here.
TEST_F(QueryCommands, the_list_joins_each_task_with_its_live_execution_in_the_stores_order) {
  auto running = board_task("t-run");
  running.updated_at = 3'000;
  auto failed = board_task("t-failed");
  failed.updated_at = 2'000;
  auto idle = board_task("t-idle");
  auto deleted = board_task("t-deleted");
  deleted.deleted = true;
  deleted.status = TaskStatus::deleted;
  auto managed = board_task("t-managed");
  managed.managed_kind = "memory_gardener";
  board.write_tasks({idle, deleted, failed, managed, running});
  board.open();
  set_execution("t-run", TaskExecutionState::running);
  set_execution("t-failed", TaskExecutionState::stop_failed, "kill failed");
  // An entry of a task the list leaves out shows nowhere.
  set_execution("t-deleted", TaskExecutionState::checking);

  EXPECT_EQ(board.call_text("cmd_task_list", "{}"),
            "[" + row_text(running, TaskExecutionState::running) + "," +
                row_text(failed, TaskExecutionState::stop_failed, "kill failed") + "," +
                row_text(idle) + "]");
  // An explicit null filter has to act like a missing one.
  EXPECT_EQ(board.call_text("cmd_task_list", R"({"filter":null})"),
            board.call_text("cmd_task_list", "{}"));

  // Both include flags bring back the rows the plain list dropped, and a null tag filters nothing.
  // The deleted row now carries the checking state set above, so the join covers it once it is
  // listed. Only presence is checked, not position.
  auto const all = board.call_text(
      "cmd_task_list", R"({"filter":{"includeDeleted":true,"includeManaged":true,"tag":null}})");
  EXPECT_NE(all.find(row_text(deleted, TaskExecutionState::checking)), std::string::npos) << all;
  EXPECT_NE(all.find(row_text(managed)), std::string::npos) << all;
  // A filter that matches no task gives an empty array, not an error.
  EXPECT_EQ(board.call_text("cmd_task_list", R"({"filter":{"workspaceId":"elsewhere"}})"), "[]");
}

TEST_F(QueryCommands, malformed_arguments_get_the_dispatchers_frame) {
  board.open();
  struct Case {
    std::string command;
    std::string args;
    std::string prefix;
  };
  // The first prefix stops at the frame and leaves the parser's own wording open, while the other
  // two also pin the reason that follows it.
  std::vector<Case> const cases = {
      {"cmd_task_list", R"({"filter":{"includeDeleted":"yes"}})",
       "error: invalid args `filter` for command `cmd_task_list`: "},
      {"cmd_task_get", "{}",
       "error: invalid args `id` for command `cmd_task_get`: command cmd_task_get missing "
       "required key id"},
      {"cmd_task_get_run_stats", R"({"id":7})",
       "error: invalid args `id` for command `cmd_task_get_run_stats`: invalid type: integer `7`"},
  };
  // The command is called again in the streamed message only when the expectation fails, since
  // gtest evaluates those operands on failure alone.
  for (auto const& c : cases)
    EXPECT_TRUE(board.call_text(c.command, c.args).starts_with(c.prefix))
        << c.command << ": " << board.call_text(c.command, c.args);
}

// The document files contribute their paths to the view, not their contents. The comparison is
// exact, so an extra key such as a trigger state would fail it too.
TEST_F(QueryCommands, get_answers_the_task_with_its_documents_and_live_state) {
  auto task = board_task("t-1");
  board.write_tasks({task});
  testing::put_file(board.docs_folder("t-1") / "task.md", "Do it\n");
  testing::put_file(board.docs_folder("t-1") / "progress.md", "half\n");
  board.open();
  set_execution("t-1", TaskExecutionState::stopping, "still ending");

  task_center::TaskWithDocs view;
  view.task = task;
  view.docs.dir = board.docs_folder("t-1").string();
  view.docs.task_md = (board.docs_folder("t-1") / "task.md").string();
  view.docs.progress_md = (board.docs_folder("t-1") / "progress.md").string();
  view.execution_state = TaskExecutionState::stopping;
  view.execution_error = "still ending";
  EXPECT_EQ(board.call_text("cmd_task_get", R"({"id":"t-1"})"), json::to_text(view));
}

TEST_F(QueryCommands, get_shows_the_trigger_state_only_for_a_command_detector) {
  auto always = board_task("t-always");
  always.trigger = task_center::TaskTrigger{.source = task_center::TaskTriggerSource::time,
                                            .detector = task_center::AlwaysDetector{}};
  auto fresh = with_command_detector(board_task("t-fresh"));
  auto damaged = with_command_detector(board_task("t-damaged"));
  board.write_tasks({board_task("t-plain"), always, fresh, damaged});
  // The file exists but does not parse, unlike t-fresh, which has no state file at all.
  testing::put_file(board.docs_folder("t-damaged") / "trigger-state.json", "{not json");
  board.open();

  // For a task without a trigger or with an always detector the key must be absent altogether, not
  // present as null.
  for (auto const* id : {"t-plain", "t-always"}) {
    auto const text = board.call_text("cmd_task_get", std::string(R"({"id":")") + id + "\"}");
    EXPECT_EQ(text.find("triggerState"), std::string::npos) << text;
  }
  // With no state file yet, the answer carries a default-constructed state. Matching the end of
  // the text also pins triggerState as the last key.
  auto const fresh_text = board.call_text("cmd_task_get", R"({"id":"t-fresh"})");
  auto const default_state = boost::json::serialize(
      task_trigger::trigger_state_value(task_trigger::TaskTriggerRuntimeState{}));
  EXPECT_TRUE(fresh_text.ends_with(R"(,"triggerState":)" + default_state + "}")) << fresh_text;

  // Reading through the store yields the exact error text to expect. The ASSERT has to stop the
  // test first, because error() is only meaningful on a failed result. The get command must then
  // fail as a whole instead of dropping the key.
  auto const read = board.run(board.store().read_trigger_state("t-damaged"));
  ASSERT_FALSE(read);
  EXPECT_EQ(board.call_text("cmd_task_get", R"({"id":"t-damaged"})"), "error: " + read.error());
}

TEST_F(QueryCommands, get_and_run_stats_tell_unknown_managed_and_deleted_tasks_apart) {
  auto managed = board_task("t-managed");
  // The padding spaces are deliberate test input: a kind with blanks around it still has to count
  // as managed.
  managed.managed_kind = " memory_molt ";
  auto deleted = board_task("t-deleted");
  deleted.deleted = true;
  deleted.deleted_at = 2'000;
  deleted.status = TaskStatus::deleted;
  board.write_tasks({managed, deleted});
  board.open();

  // An unknown id is a plain null for get but a not_found error for run stats, so callers have to
  // handle the two commands differently.
  EXPECT_EQ(board.call_text("cmd_task_get", R"({"id":"t-none"})"), "null");
  EXPECT_EQ(board.call_text("cmd_task_get_run_stats", R"({"id":"t-none"})"),
            R"(error: {"code":"not_found","message":"task not found: t-none"})");

  EXPECT_EQ(board.call_text("cmd_task_get", R"({"id":"t-managed"})"),
            "error: Managed scheduled jobs are internal and cannot be managed from ordinary Task "
            "surfaces");
  // Run stats still answer for a managed task that get refuses. With no runs, counts are 0 and the
  // other run values are null.
  EXPECT_EQ(board.call_text("cmd_task_get_run_stats", R"({"id":"t-managed"})"),
            R"({"executionCount":0,"lastExecutedAt":null,"lastSuccess":null,"lastDurationMs":null,)"
            R"("schedulerStatus":"todo","sessionCount":0,"nextExecutionAt":null})");

  // The task's JSON loses its closing brace before the prefix check, because get appends further
  // keys inside the same object: {"a":1} becomes {"a":1, which also begins {"a":1,"b":2}.
  auto const deleted_text = board.call_text("cmd_task_get", R"({"id":"t-deleted"})");
  EXPECT_TRUE(
      deleted_text.starts_with(deleted.to_json_text().substr(0, deleted.to_json_text().size() - 1)))
      << deleted_text;
  EXPECT_NE(deleted_text.find(R"("deleted":true)"), std::string::npos);
  EXPECT_EQ(board.call_text("cmd_task_get_run_stats", R"({"id":"t-deleted"})"),
            R"({"executionCount":0,"lastExecutedAt":null,"lastSuccess":null,"lastDurationMs":null,)"
            R"("schedulerStatus":"deleted","sessionCount":0,"nextExecutionAt":null})");
}

// Three sources meet in one answer: counts and status from the task, success and duration from its
// run records, and the next time from its schedule.
TEST_F(QueryCommands, run_stats_take_the_newest_run_record_and_the_next_due_time) {
  auto ran = board_task("t-ran");
  ran.status = TaskStatus::archived;
  ran.execution_count = 2;
  ran.last_executed_at = 5'000;
  ran.session_ids = {"s-1", "s-2"};
  auto due = board_task("t-due");
  due.status = TaskStatus::running;
  due.execution_mode = task_center::TaskExecutionMode::scheduled;
  // This time has to come back unchanged as nextExecutionAt, while t-ran, which sets no dispatch
  // time, answers null there.
  due.dispatch_at = 4'102'444'800'000;
  auto unreadable = board_task("t-unreadable");
  unreadable.execution_count = 1;
  board.write_tasks({ran, due, unreadable});
  // The two records disagree on purpose: the expected false and 250 can only come from the record
  // at 5000, not from the one at 4000.
  write_runs("t-ran",
             {{.ts = 4'000, .ok = true, .duration_ms = 10, .content = "ok", .error = {}},
              {.ts = 5'000, .ok = false, .duration_ms = 250, .content = {}, .error = "boom"}});
  // A run file that cannot be read counts as no record.
  std::filesystem::create_directories(board.data_folder() / "cron_runs" / "t-unreadable.jsonl");
  board.open();

  EXPECT_EQ(board.call_text("cmd_task_get_run_stats", R"({"id":"t-ran"})"),
            R"({"executionCount":2,"lastExecutedAt":5000,"lastSuccess":false,"lastDurationMs":250,)"
            R"("schedulerStatus":"archived","sessionCount":2,"nextExecutionAt":null})");
  EXPECT_EQ(board.call_text("cmd_task_get_run_stats", R"({"id":"t-due"})"),
            R"({"executionCount":0,"lastExecutedAt":null,"lastSuccess":null,"lastDurationMs":null,)"
            R"("schedulerStatus":"running","sessionCount":0,"nextExecutionAt":4102444800000})");
  // The count stays 1 because it is kept on the task, while success and duration fall back to null
  // without a readable record. The command itself still succeeds.
  EXPECT_EQ(board.call_text("cmd_task_get_run_stats", R"({"id":"t-unreadable"})"),
            R"({"executionCount":1,"lastExecutedAt":null,"lastSuccess":null,"lastDurationMs":null,)"
            R"("schedulerStatus":"todo","sessionCount":0,"nextExecutionAt":null})");
}

}  // namespace
}  // namespace quillop::task_board

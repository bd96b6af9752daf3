/*
 * Tests the commands that change tasks, from the text they answer down to the files they leave. A
 * typical test writes tasks or thoughts, opens a BoardHarness over them, sends commands as JSON
 * text and compares the answer with the task the store then holds, often with the recorded events
 * or log lines as well. Fixtures are written before open(), so that the stores start from them.
 * The tests begin with refusals, go on to status moves, archiving and sessions, and end with
 * alignment metadata and the links between thoughts and tasks.
 */
#include "task_board/edit_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/log_capture.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_board/board_support.hpp"

namespace quillop::task_board {
namespace {

using namespace std::chrono_literals;
using task_center::Task;
using task_center::TaskStatus;
using testing::board_task;
using testing::BoardHarness;

// Includes the "error: " that call_text puts before a refusal, so it can be compared with the
// whole answer.
constexpr std::string_view kManagedRefusal =
    "error: Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces";

// A running task on a 60-minute interval whose loop the scheduler can arm.
Task running_task(std::string id) {
  auto task = board_task(std::move(id));
  task.status = TaskStatus::running;
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 60;
  return task;
}

// `extra` is pasted right behind the status, so it brings its own comma: `,"message":"go"` gives
// `{"input":{"id":"t-1","status":"running","message":"go"}}`. Nothing is escaped, so ids and
// statuses must not contain quotes or backslashes.
std::string status_args(std::string const& id, std::string const& status,
                        std::string const& extra = "") {
  return R"({"input":{"id":")" + id + R"(","status":")" + status + "\"" + extra + "}}";
}

TEST(EditCommandGate, unknown_and_managed_tasks_are_refused_and_nothing_changes) {
  BoardHarness board;
  auto managed = board_task("t-managed");
  managed.managed_kind = "memory_gardener";
  board.write_tasks({managed, board_task("t-other")});
  board.open();
  // Taken after open(), so that anything opening does to the file is not mistaken for an effect of
  // the commands.
  auto const before = board.tasks_text();

  struct Case {
    std::string command;
    std::string args;  // with "ID" for the task's id
  };
  std::vector<Case> const cases = {
      {"cmd_task_update", R"({"input":{"id":"ID","name":"Renamed"}})"},
      {"cmd_task_update_status", R"({"input":{"id":"ID","status":"running"}})"},
      {"cmd_task_update_status", R"({"input":{"id":"ID","status":"stopped"}})"},
      {"cmd_task_archive", R"({"id":"ID","message":"old"})"},
      {"cmd_task_delete", R"({"id":"ID"})"},
      {"cmd_task_append_session", R"({"id":"ID","sessionId":"s-1"})"},
  };
  for (auto const& c : cases) {
    for (std::string const id : {"t-none", "t-managed"}) {
      auto args = c.args;
      // The search is case-sensitive, so it passes over the keys "id" and "sessionId" and finds
      // the placeholder. One replacement is enough, as each argument text holds "ID" once.
      args.replace(args.find("ID"), 2, id);
      auto const expected =
          id == "t-none" ? R"(error: {"code":"not_found","message":"task not found: t-none"})"
                         : std::string(kManagedRefusal);
      EXPECT_EQ(board.call_text(c.command, args), expected) << c.command << " " << id;
    }
  }
  EXPECT_EQ(board.tasks_text(), before);
  EXPECT_TRUE(board.events().all().empty());
}

TEST(EditCommandGate, malformed_arguments_are_refused_before_anything_is_looked_at) {
  BoardHarness board;
  board.write_tasks({board_task("t-1")});
  board.open();
  auto const before = board.tasks_text();
  struct Case {
    std::string command;
    std::string args;
    std::string prefix;
  };
  std::vector<Case> const cases = {
      {"cmd_task_update", "{}",
       "error: invalid args `input` for command `cmd_task_update`: command cmd_task_update "
       "missing required key input"},
      {"cmd_task_update_status", R"({"input":{"id":"t-1","status":"paused"}})",
       "error: invalid args `input` for command `cmd_task_update_status`: unknown variant "
       "`paused`"},
      {"cmd_task_update_status", R"({"input":{"id":"t-1"}})",
       "error: invalid args `input` for command `cmd_task_update_status`: missing field `status`"},
      {"cmd_task_archive", R"({"id":"t-1","message":5})",
       "error: invalid args `message` for command `cmd_task_archive`: invalid type: integer `5`"},
      {"cmd_task_append_session", R"({"id":"t-1"})",
       "error: invalid args `sessionId` for command `cmd_task_append_session`: command "
       "cmd_task_append_session missing required key sessionId"},
      {"cmd_task_write_alignment_metadata", R"({"alignmentSessionId":"a-1","workspaceId":"w"})",
       "error: invalid args `workspacePath` for command `cmd_task_write_alignment_metadata`: "},
  };
  for (auto const& c : cases) {
    auto const answer = board.call_text(c.command, c.args);
    // Compares the beginning only. The workspacePath case, for one, leaves the reason after its
    // last colon open.
    EXPECT_TRUE(answer.starts_with(c.prefix)) << c.command << ": " << answer;
  }
  EXPECT_EQ(board.tasks_text(), before);
  // "a-1" is the session id of the last case. Its missing folder shows that the arguments were
  // checked before any directory was made.
  EXPECT_FALSE(std::filesystem::exists(board.docs_folder("a-1")));
}

TEST(EditCommands, update_passes_the_stores_answers_through) {
  BoardHarness board;
  board.write_tasks({board_task("t-1"), running_task("t-run")});
  board.open();

  auto const renamed =
      board.call_text("cmd_task_update", R"({"input":{"id":"t-1","name":"Renamed"}})");
  auto const stored = board.get("t-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Renamed");
  // The command answers with the task as stored after the change, so the text has to equal that of
  // a fresh get().
  EXPECT_EQ(renamed, stored->to_json_text());

  EXPECT_EQ(
      board.call_text("cmd_task_update", R"({"input":{"id":"t-run","name":"Renamed"}})"),
      R"(error: {"code":"update_rejected_running","message":"cannot edit task fields while running/verifying"})");
}

TEST(EditCommands, a_status_move_goes_through_the_store_as_the_users_and_arms_nothing) {
  BoardHarness board;
  board.write_tasks({board_task("t-1"), running_task("t-run")});
  board.open();

  EXPECT_EQ(
      board.call_text("cmd_task_update_status", status_args("t-1", "done")),
      R"(error: {"code":"invalid_transition","message":"invalid transition from todo to done"})");
  EXPECT_TRUE(board.events().named("task:status-changed").empty());

  // Sets the time of the move apart from the time of opening, so `at` below has to come from the
  // moment of the command.
  board.clock().advance(5s);
  auto const moved = board.call_text("cmd_task_update_status",
                                     status_args("t-1", "running", R"(,"message":"go")"));
  auto const stored = board.get("t-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(moved, stored->to_json_text());
  EXPECT_EQ(stored->status, TaskStatus::running);
  // The whole entry is compared. The arguments name neither an actor nor a source, so "user" and
  // "ui" are filled in by the command.
  EXPECT_EQ(stored->status_history.back(),
            (task_center::StatusTransition{.from = TaskStatus::todo,
                                           .to = TaskStatus::running,
                                           .at = board.clock().system_now().count(),
                                           .actor = task_center::TransitionActor::user,
                                           .message = "go",
                                           .source = task_center::TransitionSource::ui}));
  EXPECT_EQ(board.events().named("task:status-changed").size(), 1u);
  // Moving a task to running through this command changes its record only; a loop is armed by a
  // separate call to the scheduler's start().
  EXPECT_FALSE(board.run(board.scheduler().is_armed("t-1")));

  // "stopped" of a running task is a move like any other.
  auto const stopped = board.call_text("cmd_task_update_status", status_args("t-run", "stopped"));
  auto const stopped_task = board.get("t-run");
  ASSERT_TRUE(stopped_task);
  EXPECT_EQ(stopped, stopped_task->to_json_text());
  // The entry from board_task and this one move make two.
  EXPECT_EQ(stopped_task->status_history.size(), 2u);
  EXPECT_EQ(stopped_task->status_history.back().source, task_center::TransitionSource::ui);
  // One event for t-1 and one for t-run; the refused move added none.
  EXPECT_EQ(board.events().named("task:status-changed").size(), 2u);
}

TEST(EditCommands, stopping_a_task_at_rest_keeps_its_record_and_still_ends_its_loop) {
  BoardHarness board;
  // The moves that bring each task from running to rest. Archived is reached by way of done, the
  // others in one step. The tasks begin as running so that a loop can be armed for them first.
  std::vector<std::pair<std::string, std::vector<TaskStatus>>> const rests = {
      {"t-done", {TaskStatus::done}},
      {"t-blocked", {TaskStatus::blocked}},
      {"t-stopped", {TaskStatus::stopped}},
      {"t-archived", {TaskStatus::done, TaskStatus::archived}},
  };
  std::vector<Task> tasks;
  for (auto const& [id, moves] : rests) tasks.push_back(running_task(id));
  board.write_tasks(tasks);
  board.open();
  for (auto const& [id, moves] : rests) {
    // Counted afresh for each task, because the loops of the earlier ones are still asleep and are
    // counted too. If two sleep before start(), the new loop has arrived once the count is above
    // two.
    auto const sleepers = board.clock().sleeper_count();
    ASSERT_TRUE(board.run(board.scheduler().start(id))) << id;
    // A loop that first reads its task after the moves would end at once: it must have read
    // it running and be waiting for its due time before anything moves.
    ASSERT_TRUE(test_support::eventually([&] { return board.clock().sleeper_count() > sleepers; })) << id;
    // The store's own stop is not wired to this scheduler, so the loop outlives the moves.
    for (auto const status : moves) {
      // Goes to the store and not through the command, so that nothing asks the scheduler to end
      // the loop before the part under test.
      auto moved =
          board.run(board.store().update_status({.id = id,
                                                 .status = status,
                                                 .actor = task_center::TransitionActor::user,
                                                 .source = task_center::TransitionSource::ui,
                                                 .message = std::nullopt}));
      ASSERT_TRUE(moved) << moved.error();
    }
    // Makes sure there is a loop left to end. Without this, the later check that nothing is armed
    // would also pass for a loop that had finished by itself.
    ASSERT_TRUE(board.run(board.scheduler().is_armed(id))) << id;
  }
  auto const before = board.tasks_text();
  auto const events_before = board.events().all().size();
  // A rewrite that stamped a new time would now show in the file text, even with the status
  // unchanged. Five seconds are far short of the 60-minute interval, so no loop comes due
  // meanwhile.
  board.clock().advance(5s);

  for (auto const& [id, moves] : rests) {
    auto const stored = board.get(id);
    ASSERT_TRUE(stored);
    // With no move to record, the message has nowhere to go: the answer is the task as it stood,
    // and the file and the event count stay the same.
    EXPECT_EQ(board.call_text("cmd_task_update_status",
                              status_args(id, "stopped", R"(,"message":"unused")")),
              stored->to_json_text());
    // The loop is gone although the record did not change, so the command asks the scheduler to
    // stop whether or not there is a move to make.
    EXPECT_FALSE(board.run(board.scheduler().is_armed(id))) << id;
  }
  EXPECT_EQ(board.tasks_text(), before);
  EXPECT_EQ(board.events().all().size(), events_before);
}

TEST(EditCommands, archive_records_the_users_move_with_or_without_a_message) {
  BoardHarness board;
  auto done = board_task("t-done");
  done.status = TaskStatus::done;
  auto other = board_task("t-other");
  other.status = TaskStatus::done;
  board.write_tasks({done, other, board_task("t-todo")});
  board.open();

  // Without a message the history entry must hold no value at all, which differs from holding an
  // empty string.
  for (auto const& [id, args, message] :
       std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
           {"t-done", R"({"id":"t-done"})", std::nullopt},
           {"t-other", R"({"id":"t-other","message":"shelved"})", "shelved"}}) {
    auto const answer = board.call_text("cmd_task_archive", args);
    auto const stored = board.get(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(answer, stored->to_json_text());
    EXPECT_EQ(stored->status, TaskStatus::archived);
    auto const& entry = stored->status_history.back();
    EXPECT_EQ(entry.actor, task_center::TransitionActor::user) << id;
    EXPECT_EQ(entry.source, task_center::TransitionSource::ui) << id;
    EXPECT_EQ(entry.message, message) << id;
  }
  EXPECT_EQ(
      board.call_text("cmd_task_archive", R"({"id":"t-todo"})"),
      R"(error: {"code":"invalid_transition","message":"invalid transition from todo to archived"})");
}

TEST(EditCommands, an_appended_session_is_announced_once) {
  BoardHarness board;
  board.write_tasks({board_task("t-1")});
  board.open();

  auto const first =
      board.call_text("cmd_task_append_session", R"({"id":"t-1","sessionId":"s-1"})");
  auto const stored = board.get("t-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session_ids, std::vector<std::string>{"s-1"});
  EXPECT_EQ(first, stored->to_json_text());
  auto const written = board.tasks_text();

  // Time moves on before the repeated append, so identical file text shows that not even a
  // timestamp was renewed.
  board.clock().advance(1s);
  EXPECT_EQ(board.call_text("cmd_task_append_session", R"({"id":"t-1","sessionId":"s-1"})"), first);
  EXPECT_EQ(board.tasks_text(), written);
  // Two calls but one event: the repeated session id is neither stored nor announced again.
  EXPECT_EQ(
      board.events().named("task:session-appended"),
      std::vector<std::string>{R"(task:session-appended {"sessionId":"s-1","taskId":"t-1"})"});
}

TEST(EditCommands, appending_to_a_task_that_protects_nothing_takes_no_session_lock) {
  BoardHarness board;
  board.write_tasks({board_task("t-1")});
  board.open();
  // Held by someone else for the whole call: a todo direct task protects no session.
  std::vector<std::string> keys{"s-held"};
  // `held` keeps the lock until the test ends. If the command asked for the same key, it would
  // wait for a lock that this very thread holds and would not come back, so the fact that it
  // answers is the main check.
  auto held = board.run(board.session_lifecycle().acquire(std::move(keys)));
  auto const answer =
      board.call_text("cmd_task_append_session", R"({"id":"t-1","sessionId":"s-held"})");
  EXPECT_NE(answer.find(R"("sessionIds":["s-held"])"), std::string::npos) << answer;
}

TEST(EditCommands, parallel_appends_to_a_protecting_task_each_land_once) {
  BoardHarness board;
  auto task = running_task("t-single");
  task.run_mode = task_center::TaskRunMode::single_session;
  board.write_tasks({task});
  board.open();

  // Each call adds a different id to the same task. If two of them read the list before either
  // wrote it back, one id would be lost, so all 50 have to be found at the end.
  constexpr int kAppends = 50;
  // Declared after the board and so destroyed before it: a future from std::async waits for its
  // call in its destructor, which keeps the harness alive until all the calls are done.
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kAppends; ++i) {
    // The explicit policy starts a thread for each call; the default one may put a call off until
    // get(), and the appends would then run one after another. `i` is captured by value because
    // the loop goes on changing it.
    answers.push_back(std::async(std::launch::async, [&board, i] {
      return board.call_text("cmd_task_append_session",
                             R"({"id":"t-single","sessionId":"s-)" + std::to_string(i) + "\"}");
    }));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kAppends; ++i) {
    auto const answer = answers[i].get();
    EXPECT_FALSE(answer.starts_with("error")) << answer;
    expected.push_back("s-" + std::to_string(i));
  }
  auto const stored = board.get("t-single");
  ASSERT_TRUE(stored);
  // The appends land in no fixed order, so both lists are sorted before they are compared. The
  // order is that of text, with "s-10" before "s-2", but it is the same on both sides. A duplicate
  // would make the lists differ as well.
  auto ids = stored->session_ids;
  std::sort(ids.begin(), ids.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(board.events().named("task:session-appended").size(), std::size_t{kAppends});
}

// Each test calls open() itself, so it decides what is on disk before and after that point.
class AlignmentMetadata : public ::testing::Test {
 protected:
  // `thought` goes in as raw JSON: the default is a bare null, and a caller passing an id supplies
  // the quotes. The blanks around the workspace path are deliberate input, so that the tests can
  // see whether the path is stored untrimmed.
  std::string write(std::string const& id, std::string const& thought = "null") {
    return board.call_text(
        "cmd_task_write_alignment_metadata",
        R"({"alignmentSessionId":")" + id +
            R"(","workspaceId":"ws-1","workspacePath":"  /work/ws-1 ","sourceThoughtId":)" +
            thought + "}");
  }
  BoardHarness board;
};

TEST_F(AlignmentMetadata, unsafe_session_ids_are_refused_and_leave_no_folder) {
  board.open();
  struct Case {
    std::string id;
    std::string error;
  };
  // "aux" is refused in lower case while the message names AUX, so the comparison ignores case.
  // The empty id and the one of 129 characters share a message.
  std::vector<Case> const cases = {
      {"aux", "alignmentSessionId matches a Windows reserved device name (AUX)"},
      {std::string(129, 'a'), "alignmentSessionId is empty or too long"},
      {"a/b", "alignmentSessionId contains invalid character '/'"},
      {"", "alignmentSessionId is empty or too long"},
      {".hidden", "alignmentSessionId may not start with '.'"},
  };
  for (auto const& c : cases) EXPECT_EQ(write(c.id), "error: " + c.error) << c.id;
  auto const tasks = board.data_folder() / "tasks";
  // The folder may be absent altogether; if it exists, no refused id may have left anything in it.
  if (std::filesystem::exists(tasks)) {
    EXPECT_TRUE(test_support::entries_of(tasks).empty());
  }
}

TEST_F(AlignmentMetadata, the_file_is_written_whole_and_replaced_by_a_later_write) {
  board.open();
  test_support::LogCapture logs;
  EXPECT_EQ(write("align-1"), "null");
  auto const path = board.docs_folder("align-1") / "metadata.json";
  // Key order, the two-space indent and the missing final newline are all part of the comparison.
  // createdAt is the manual clock's starting time in milliseconds.
  EXPECT_EQ(test_support::read_file(path),
            "{\n"
            "  \"workspaceId\": \"ws-1\",\n"
            "  \"workspacePath\": \"  /work/ws-1 \",\n"
            "  \"sourceThoughtId\": null,\n"
            "  \"createdAt\": 1700000000000\n"
            "}");
  EXPECT_EQ(logs.level_of("[task] wrote alignment metadata id=align-1 thought=None"),
            log::LogLevel::debug);

  board.clock().advance(5s);
  // The thought id contains a quote, which has to appear escaped both in the JSON file and in the
  // log line.
  EXPECT_EQ(write("align-1", R"("th-\"1")"), "null");
  // After 5 seconds createdAt is 1700000000000 + 5000 = 1700000005000: the later write replaces
  // the file and does not keep the time of the first.
  EXPECT_EQ(test_support::read_file(path),
            "{\n"
            "  \"workspaceId\": \"ws-1\",\n"
            "  \"workspacePath\": \"  /work/ws-1 \",\n"
            "  \"sourceThoughtId\": \"th-\\\"1\",\n"
            "  \"createdAt\": 1700000005000\n"
            "}");
  EXPECT_TRUE(
      logs.contains(R"([task] wrote alignment metadata id=align-1 thought=Some("th-\"1"))"));
  EXPECT_EQ(test_support::entries_of(board.docs_folder("align-1")),
            std::set<std::string>{"metadata.json"});
}

TEST_F(AlignmentMetadata, a_folder_that_cannot_be_made_is_named_in_the_answer) {
  board.open();
  // An ordinary file under the name "tasks" prevents any folder from being made below it, for root
  // as well.
  testing::put_file(board.data_folder() / "tasks", "a file in the folder's place");
  auto const answer = write("align-2");
  EXPECT_TRUE(answer.starts_with("error: mkdir alignment dir: ")) << answer;
}

// Follows the link between a thought and a task from both ends: the task's source_thought_id, and
// the thought's list of converted tasks as its store gives it and as its file holds it.
class ThoughtBookkeeping : public ::testing::Test {
 protected:
  std::string create_direct(std::string const& workspace_path, std::string const& thought_id) {
    return board.call_text(
        "cmd_task_create_direct",
        R"({"input":{"name":"From a thought","executor":"user","workspaceId":"ws-1",)"
        R"("workspacePath":")" +
            workspace_path +
            R"(","taskMdContent":"Do it","executionMode":"once","sourceThoughtId":")" + thought_id +
            R"("}})");
  }
  static std::string id_of(std::string const& answer) {
    // The id is chosen during creation, so a test learns it from the answer. An "error: " answer
    // is not JSON and makes the parse throw, which fails the test at this point.
    auto const value = boost::json::parse(answer);
    return std::string(value.at("id").as_string());
  }
  std::vector<std::string> listed_ids(std::string const& thought_id) {
    auto const note = board.listed_thought(thought_id);
    // The placeholder entry keeps a missing thought from looking like one with an empty list.
    return note ? note->converted_task_ids : std::vector<std::string>{"(no thought)"};
  }
  std::string thought_text(std::string const& id) {
    return test_support::read_file(board.thought_file(id));
  }

  BoardHarness board;
};

TEST_F(ThoughtBookkeeping, a_task_created_from_a_thought_is_linked_after_the_store_made_it) {
  board.write_thought("th-1", {});
  board.open();
  test_support::LogCapture logs;
  board.clock().advance(1s);

  auto const answer = create_direct("/work/ws-1", "th-1");
  auto const id = id_of(answer);
  auto const stored = board.get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(answer, stored->to_json_text());
  EXPECT_EQ(stored->source_thought_id, std::optional<std::string>("th-1"));
  // Checked through the store here and in the file's text next, so a link kept only in memory
  // would not pass.
  EXPECT_EQ(listed_ids("th-1"), std::vector<std::string>{id});
  EXPECT_NE(thought_text("th-1").find("convertedTaskIds: [\"" + id + "\"]\n"), std::string::npos);

  // An unknown thought does not undo the creation.
  auto const orphan = id_of(create_direct("/work/ws-1", "th-none"));
  EXPECT_TRUE(board.get(orphan));
  // The caller still gets the created task as the answer; the failed link shows only as a warning
  // in the log.
  EXPECT_EQ(logs.level_of("[task] created " + orphan +
                          " but thought link_task failed: Thought not found: th-none"),
            log::LogLevel::warn);

  // A creation the store refuses touches no thought.
  auto const before = thought_text("th-1");
  EXPECT_EQ(create_direct("relative/ws", "th-1"),
            "error: workspacePath must be absolute: relative/ws");
  EXPECT_EQ(thought_text("th-1"), before);
  // The thought lists the first task from before the refusal, so the expected result is that one
  // id and not an empty list.
  EXPECT_EQ(listed_ids("th-1"), std::vector<std::string>{id});
}

TEST_F(ThoughtBookkeeping,
       a_task_made_from_an_alignment_session_links_the_thought_its_metadata_names) {
  board.write_thought("th-aligned", {});
  board.open();
  // The creation below names no thought. It has to find "th-aligned" in the metadata saved here
  // under the same session id, so this call must come first.
  ASSERT_EQ(board.call_text("cmd_task_write_alignment_metadata",
                            R"({"alignmentSessionId":"align-1","workspaceId":"ws-1",)"
                            R"("workspacePath":"/work/ws-1","sourceThoughtId":"th-aligned"})"),
            "null");
  auto const answer = board.call_text(
      "cmd_task_create_from_alignment",
      R"({"input":{"name":"Aligned","executor":"agent","alignmentSessionId":"align-1","executionMode":"once"}})");
  ASSERT_FALSE(answer.starts_with("error")) << answer;
  auto const id = id_of(answer);
  auto const stored = board.get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->source_thought_id, std::optional<std::string>("th-aligned"));
  EXPECT_EQ(listed_ids("th-aligned"), std::vector<std::string>{id});
}

TEST_F(ThoughtBookkeeping, deleting_takes_every_occurrence_of_the_task_off_its_thought) {
  // Three links that do not match up neatly: a thought that lists its task twice, a thought that
  // does not exist, and a thought that does not list the task.
  auto twice = board_task("t-twice");
  twice.source_thought_id = "th-twice";
  auto orphan = board_task("t-orphan");
  orphan.source_thought_id = "th-gone";
  auto unlisted = board_task("t-unlisted");
  unlisted.source_thought_id = "th-other";
  board.write_tasks({twice, orphan, unlisted});
  board.write_thought("th-twice", {"t-twice", "t-keep", "t-twice"});
  board.write_thought("th-other", {"t-keep"});
  board.open();
  test_support::LogCapture logs;
  auto const other_before = thought_text("th-other");

  EXPECT_EQ(board.call_text("cmd_task_delete", R"({"id":"t-twice"})"), "null");
  EXPECT_TRUE(board.get("t-twice")->deleted);
  // The list goes from t-twice, t-keep, t-twice to just t-keep, so removal does not stop at the
  // first match and leaves other tasks alone.
  EXPECT_EQ(listed_ids("th-twice"), std::vector<std::string>{"t-keep"});
  EXPECT_NE(thought_text("th-twice").find("convertedTaskIds: [\"t-keep\"]\n"), std::string::npos);
  // A deleted task passes the gate again.
  EXPECT_EQ(board.call_text("cmd_task_delete", R"({"id":"t-twice"})"), "null");

  EXPECT_EQ(board.call_text("cmd_task_delete", R"({"id":"t-orphan"})"), "null");
  EXPECT_EQ(board.call_text("cmd_task_delete", R"({"id":"t-unlisted"})"), "null");
  EXPECT_EQ(thought_text("th-other"), other_before);
  // A missing thought or an unlisted task leaves nothing to take off, and deletion passes over it
  // in silence. Creation differs: there a missing thought is logged as a warning.
  EXPECT_FALSE(logs.contains("unlink_task failed"));
}

TEST_F(ThoughtBookkeeping, a_thought_file_that_cannot_be_rewritten_keeps_listing_the_deleted_task) {
  auto task = board_task("t-stuck");
  task.source_thought_id = "th-stuck";
  board.write_tasks({task});
  board.write_thought("th-stuck", {"t-stuck"});
  // A folder now stands under the name with ".tmp" added, so rewriting the thought fails there and
  // its present file stays whole.
  std::filesystem::create_directories(board.thought_file("th-stuck").string() + ".tmp");
  board.open();
  test_support::LogCapture logs;
  auto const before = thought_text("th-stuck");

  EXPECT_EQ(board.call_text("cmd_task_delete", R"({"id":"t-stuck"})"), "null");
  EXPECT_TRUE(board.get("t-stuck")->deleted);
  // The deletion is not rolled back when the thought cannot be updated. The task is gone while the
  // thought still lists it, and the single warning below is what reports the mismatch.
  EXPECT_EQ(listed_ids("th-stuck"), std::vector<std::string>{"t-stuck"});
  EXPECT_EQ(thought_text("th-stuck"), before);
  auto const warnings =
      logs.starting_with("[task] deleted t-stuck but thought unlink_task failed: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(logs.level_of(warnings[0]), log::LogLevel::warn);
}

}  // namespace
}  // namespace quillop::task_board

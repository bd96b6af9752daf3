/*
 * Checks the cron task manager over a fake task center that records its calls, and the reading of
 * the legacy store that the manager keeps beside it. The store tests write a JSON file, read it,
 * and compare the rows, the error text and the log. Listing and lookup tests fill the fake link,
 * install it in the handle and then ask the manager. Start and stop run through tables that give
 * the expected link calls in order and the status left in the store. The last tests cover when a
 * task has taken over a legacy row and how concurrent callers share one manager.
 */
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cron_task/fake_task_center_link.hpp"
#include "cron_task/manager.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

namespace quillop::cron_task {
namespace {

using task_center::Task;
using task_center::TaskStatus;
using test_support::LogCapture;
using test_support::ScratchDir;
using test_support::write_file;
using testing::FakeTaskCenterLink;

// How the logged line for an invalid store begins. The tests append the store's error text and
// expect the exact result.
constexpr std::string_view legacy_log_prefix =
    "[legacy-cron] store is invalid and will remain read-only: ";

// A legacy row with the seven required keys; `extra` is spliced in before the closing brace.
std::string row_text(std::string const& id_json, std::string const& extra = "") {
  return R"({"id":)" + id_json +
         R"(,"workspacePath":"/w","sessionId":"s","prompt":"p","intervalMinutes":30,"status":"stopped",)"
         R"("createdAt":"2025-03-01T00:00:00Z")" +
         extra + "}";
}

// Joins row texts into a store, with commas between rows, so an empty list gives an empty tasks
// array. Rows are pasted in without a check, which lets a case pass a broken one such as 3.
std::string store_text(std::vector<std::string> const& rows) {
  std::string out = R"({"version":1,"tasks":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i == 0 ? "" : ",") + rows[i];
  return out + "]}";
}

// Lists the ids in the map's key order, so expected lists are written sorted whatever the order in
// the file.
std::vector<std::string> ids_of(std::map<std::string, CronTask> const& rows) {
  std::vector<std::string> out;
  for (auto const& [id, row] : rows) out.push_back(id);
  return out;
}

// A store is taken whole or not at all: one bad row or a repeated id leaves rows empty and sets
// error, even if the other rows are fine. A missing file is no error, just an empty store. Rows
// with a goalStatus or goal_status key are skipped before their other fields are checked, even
// when the value is null. That is why a goal row with the number 5 as its id does no harm, while
// an ordinary row with id 7 fails the store.
TEST(LegacyStore, reads_rows_or_records_why_the_store_is_invalid) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> error;    // "{path}" stands for the file's path
    std::vector<std::string> ids;
  };
  // A complete byte-order mark of three bytes is dropped before parsing. Error texts name a bad
  // row by its id if that is a string, and as unknown otherwise.
  std::vector<Case> const cases = {
      {"missing file", std::nullopt, std::nullopt, {}},
      {"plain store",
       store_text({row_text(R"("a")"), row_text(R"("b")")}),
       std::nullopt,
       {"a", "b"}},
      {"byte-order mark", "\xEF\xBB\xBF" + store_text({row_text(R"("a")")}), std::nullopt, {"a"}},
      {"tasks is an object", R"({"tasks": {}})", "{path} has no tasks array", {}},
      {"top level is an array", "[]", "{path} has no tasks array", {}},
      {"no tasks key", R"({"rows": []})", "{path} has no tasks array", {}},
      {"two bytes of a mark are not dropped", "\xEF\xBB", std::nullopt, {}},
      {"rows of goals are skipped",
       store_text({row_text(R"("a")"), R"({"goalStatus":null,"id":5})",
                   R"({"goal_status":"active"})", row_text(R"("b")", R"(,"goalStatus":"x")"),
                   row_text(R"("c")")}),
       std::nullopt,
       {"a", "c"}},
      {"duplicate ids",
       store_text({row_text(R"("a")"), row_text(R"("b")"), row_text(R"("a")")}),
       "{path} contains duplicate cron ids",
       {}},
      {"row without createdAt",
       store_text(
           {row_text(R"("a")"),
            R"({"id":"r1","workspacePath":"/w","sessionId":"s","prompt":"p","intervalMinutes":30,"status":"stopped"})"}),
       "{path} contains invalid row id=r1: missing field `createdAt`",
       {}},
      {"row whose id is a number",
       store_text({row_text("7")}),
       "{path} contains invalid row id=unknown: invalid type: integer `7`, expected a string",
       {}},
      {"row that is not an object",
       store_text({"3"}),
       "{path} contains invalid row id=unknown: invalid type: integer `3`, expected struct "
       "CronTask",
       {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    auto const path = scratch.path() / "cron_tasks.json";
    if (c.content) write_file(path, *c.content);
    // Started before the read so that the line logged during it is caught.
    LogCapture log;
    LegacyStore const store = read_legacy_store(path);
    std::optional<std::string> expected_error;
    if (c.error) {
      expected_error = *c.error;
      // Puts the real path in place of the six characters of the placeholder, as the scratch
      // folder does not exist yet when the table is built.
      expected_error->replace(expected_error->find("{path}"), 6, path.string());
    }
    // The table gives this case no error because the parser's wording is not pinned here. It needs
    // its own branch, since the comparison below would take the empty column to mean a valid
    // store.
    if (c.name == "two bytes of a mark are not dropped") {
      // The two bytes stay in the text, so the parser sees them.
      ASSERT_TRUE(store.error.has_value());
      EXPECT_TRUE(store.error->starts_with("parse " + path.string() + ": ")) << *store.error;
    } else {
      EXPECT_EQ(store.error, expected_error);
    }
    EXPECT_EQ(ids_of(store.rows), c.ids);
    // An invalid store is logged once, with the same text that error holds. A valid or missing one
    // leaves no line under this tag.
    if (store.error) {
      EXPECT_EQ(log.count(log::LogLevel::error, std::string(legacy_log_prefix) + *store.error), 1u);
    } else {
      EXPECT_EQ(log.count("[legacy-cron]"), 0u);
    }
  }
}

// A file of zero bytes is a broken store, unlike a missing file. The wording after the path
// belongs to the parser, so the test checks the prefix and that something follows it.
TEST(LegacyStore, an_empty_file_fails_with_the_readers_message_after_the_path) {
  ScratchDir scratch;
  auto const path = scratch.path() / "cron_tasks.json";
  write_file(path, "");
  LegacyStore const store = read_legacy_store(path);
  ASSERT_TRUE(store.error.has_value());
  std::string const prefix = "parse " + path.string() + ": ";
  ASSERT_TRUE(store.error->starts_with(prefix)) << *store.error;
  EXPECT_GT(store.error->size(), prefix.size());
  EXPECT_TRUE(store.rows.empty());
}

TEST(LegacyStore, a_read_failure_carries_the_system_error_text) {
  ScratchDir scratch;
  auto const path = scratch.path() / "cron_tasks.json";
  // A directory under the file's name exists but cannot be read as a file, which sets this failure
  // apart from a missing store. The expected text comes from the standard error code, so it
  // follows the platform's wording.
  std::filesystem::create_directory(path);
  LegacyStore const store = read_legacy_store(path);
  EXPECT_EQ(store.error, "read " + path.string() + ": " +
                             std::make_error_code(std::errc::is_a_directory).message());
}

// row_text already writes a prompt of p, so the spliced one is a second key in the same object,
// and name comes twice within the splice. Inside a row the last value wins, whereas an id repeated
// across rows makes the whole store invalid.
TEST(LegacyStore, a_key_repeated_in_a_row_keeps_its_last_value) {
  ScratchDir scratch;
  auto const path = scratch.path() / "cron_tasks.json";
  write_file(path,
             store_text({row_text(R"("a")", R"(,"prompt":"second","name":"one","name":"two")")}));
  LegacyStore const store = read_legacy_store(path);
  ASSERT_FALSE(store.error.has_value()) << *store.error;
  ASSERT_EQ(store.rows.size(), 1u);
  EXPECT_EQ(store.rows.at("a").prompt, "second");
  EXPECT_EQ(store.rows.at("a").name, "two");
}

// A recurring task that tests adjust further before adding it to the link. The times are
// milliseconds: 1740790800000 is 01:00 UTC on 2025-03-01.
Task make_task(std::string id, TaskStatus status) {
  Task task;
  task.id = std::move(id);
  task.name = "task " + task.id;
  task.workspace_path = "/work/space";
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 15;
  task.status = status;
  task.created_at = 1740790800000;
  task.updated_at = 1740790800000;
  return task;
}

// The link exists from the start, but the handle stays empty until install(), so a test that
// leaves that call out sees the manager without a store.
class CronManagerTest : public ::testing::Test {
 protected:
  CronManagerTest() { link_->docs_root = scratch_.path() / "tasks"; }

  // Makes the manager on first use and then keeps it. The legacy path names a file that is not
  // there, so no legacy rows or errors come into these tests.
  CronTaskManager& manager() {
    if (!manager_) {
      manager_ = std::make_unique<CronTaskManager>(runtime_, handle_, task_control_,
                                                   scratch_.path() / "none.json");
    }
    return *manager_;
  }
  void install() { handle_.install(link_); }

  // Drives a manager coroutine to its end on the fixture's runtime, blocking the test thread until
  // the result is there.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  ScratchDir scratch_;
  runtime::Runtime runtime_{
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "qcronmgr"}};
  TaskCenterHandle handle_;
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry task_control_;
  std::shared_ptr<FakeTaskCenterLink> link_ = std::make_shared<FakeTaskCenterLink>();
  // Declared last and so destroyed first, before the runtime, handle and lock registry it was
  // built with.
  std::unique_ptr<CronTaskManager> manager_;
};

// Reads and control differ when no link is installed: lists and lookups answer as if there were no
// tasks, while start and stop answer with an error.
TEST_F(CronManagerTest, without_a_link_it_answers_as_for_a_store_not_set) {
  EXPECT_TRUE(run(manager().get_all_tasks()).empty());
  EXPECT_TRUE(run(manager().get_tasks_for_workspace("/work/space")).empty());
  EXPECT_FALSE(run(manager().get_task("t1")).has_value());
  EXPECT_EQ(test_support::error_of(run(manager().start_task("t1"))), "task store not initialized");
  EXPECT_EQ(test_support::error_of(run(manager().stop_task("t1", std::nullopt))),
            "task store not initialized");
}

// The manager makes one listing call, with managed tasks included and deleted ones left out, and
// keeps the link's order: b, a, m and not sorted by id. The task that runs once is listed like the
// recurring ones.
TEST_F(CronManagerTest, lists_every_task_but_the_deleted_in_store_order) {
  link_->tasks.push_back(make_task("b", TaskStatus::running));
  Task once = make_task("a", TaskStatus::todo);
  once.execution_mode = task_center::TaskExecutionMode::once;
  link_->tasks.push_back(once);
  Task managed = make_task("m", TaskStatus::running);
  managed.managed_kind = "memory_gardener";
  link_->tasks.push_back(managed);
  Task deleted = make_task("d", TaskStatus::deleted);
  deleted.deleted = true;
  link_->tasks.push_back(deleted);
  install();

  auto const all = run(manager().get_all_tasks());
  std::vector<std::string> ids;
  for (auto const& row : all) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "m"}));
  ASSERT_EQ(link_->filters.size(), 1u);
  EXPECT_EQ(link_->filters[0], (task_center::TaskListFilter{.workspace_id = std::nullopt,
                                                            .status = std::nullopt,
                                                            .tag = std::nullopt,
                                                            .include_deleted = false,
                                                            .include_managed = true}));
  EXPECT_EQ(all[0].status, cron_task::TaskStatus::running);
  EXPECT_EQ(all[1].status, cron_task::TaskStatus::stopped);
}

// Slashes and backslashes count as equal and a trailing one is ignored, so the backslash spelling
// finds w. The folder itself has to match: the task in its sub folder is left out.
TEST_F(CronManagerTest, a_workspace_matches_by_its_identity) {
  Task windows = make_task("w", TaskStatus::running);
  windows.workspace_path = "C:/Users/Me/Project";
  link_->tasks.push_back(windows);
  link_->tasks.push_back(make_task("other", TaskStatus::running));
  Task nested = make_task("n", TaskStatus::running);
  nested.workspace_path = "C:/Users/Me/Project/sub";
  link_->tasks.push_back(nested);
  install();

  auto const rows = run(manager().get_tasks_for_workspace("C:\\Users\\Me\\Project\\"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "w");
  EXPECT_TRUE(run(manager().get_tasks_for_workspace("/nowhere")).empty());
}

// For a lookup, a deleted task and an unknown id give the same empty answer.
TEST_F(CronManagerTest, get_task_leaves_out_missing_and_deleted_tasks) {
  link_->tasks.push_back(make_task("t1", TaskStatus::stopped));
  Task deleted = make_task("gone", TaskStatus::deleted);
  deleted.deleted = true;
  link_->tasks.push_back(deleted);
  install();

  auto const found = run(manager().get_task("t1"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "t1");
  EXPECT_EQ(found->name, "task t1");
  EXPECT_FALSE(run(manager().get_task("gone")).has_value());
  EXPECT_FALSE(run(manager().get_task("nope")).has_value());
  // A deleted task is still a task for start: the store's refusal is the answer.
  EXPECT_EQ(test_support::error_of(run(manager().start_task("gone"))), "task is deleted: gone");
}

// One row of the start and stop tables. A case fills either error or projected, depending on
// whether the operation is expected to be refused.
struct ControlCase {
  std::string name;
  TaskStatus status;
  // Runs before the task is put into the store, so it can change the task as well as the link's
  // refusals. The type is std::function because one of the lambdas captures another.
  std::function<void(FakeTaskCenterLink&, Task&)> arrange;
  // Handed to stop; start takes no reason, so its cases leave this empty.
  std::optional<std::string> exit_reason;
  std::optional<std::string> error;                // the expected refusal
  std::optional<cron_task::TaskStatus> projected;  // the status of the answer when there is none
  std::vector<std::string> calls;
  TaskStatus stored;  // the task's status in the store afterwards
};

// Stands in where a case needs no setup, since calling an empty std::function would throw.
void nothing(FakeTaskCenterLink&, Task&) {}

// Runs one start or stop of t1 with a runtime, link, handle and lock registry of its own, so
// nothing has to be reset between cases. The answer is compared first, then the recorded calls,
// the stored status and the handling of the lock.
void check_control(ControlCase const& c, bool starting) {
  SCOPED_TRACE(c.name);
  runtime::Runtime runtime(
      runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "qcronctl"});
  ScratchDir scratch;
  TaskCenterHandle handle;
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry task_control;
  auto link = std::make_shared<FakeTaskCenterLink>();
  Task task = make_task("t1", c.status);
  // A task has a deletion flag beside its status; the two are set to agree.
  task.deleted = c.status == TaskStatus::deleted;
  // Has to come before push_back, which copies the task: a change made afterwards would miss the
  // stored one.
  c.arrange(*link, task);
  link->tasks.push_back(task);
  handle.install(link);
  CronTaskManager manager(runtime, handle, task_control, scratch.path() / "cron_tasks.json");

  auto const result = starting ? runtime.block_on(manager.start_task("t1"))
                               : runtime.block_on(manager.stop_task("t1", c.exit_reason));
  if (c.error) {
    EXPECT_EQ(test_support::error_of(result), *c.error);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->id, "t1");
    // A status does not equal an empty optional, so a case that expects success has to fill
    // projected.
    EXPECT_EQ(result->status, c.projected);
  }
  EXPECT_EQ(link->calls, c.calls);
  EXPECT_EQ(link->task("t1").status, c.stored);
  // Every call that needs the task-control lock was handed the one held for the task.
  for (std::size_t size : link->guard_sizes) EXPECT_EQ(size, 1u);
  // The lock is free again once the operation has answered.
  EXPECT_EQ(runtime.block_on(task_control.acquire({"t1"})).size(), 1u);
}

TEST(CronManagerControl, start_follows_the_task_status) {
  using cron_task::TaskStatus::running;
  // The move that comes before a dispatch, in the form the link records: id, new status, actor,
  // source and then the message.
  std::string const restart = "update t1 todo system scheduler scheduled task restarted";
  std::vector<ControlCase> const cases = {
      {"todo dispatches",
       TaskStatus::todo,
       nothing,
       {},
       {},
       running,
       {"get t1", "run t1"},
       TaskStatus::running},
      {"todo whose dispatch refuses",
       TaskStatus::todo,
       [](FakeTaskCenterLink& link, Task&) { link.run_error = "schedule does not validate"; },
       {},
       "schedule does not validate",
       {},
       {"get t1", "run t1"},
       TaskStatus::todo},
      {"stopped moves to todo and dispatches",
       TaskStatus::stopped,
       nothing,
       {},
       {},
       running,
       {"get t1", restart, "run t1"},
       TaskStatus::running},
      {"verifying moves to todo and dispatches",
       TaskStatus::verifying,
       nothing,
       {},
       {},
       running,
       {"get t1", restart, "run t1"},
       TaskStatus::running},
      {"stopped whose dispatch refuses stays todo",
       TaskStatus::stopped,
       [](FakeTaskCenterLink& link, Task&) { link.run_error = "busy"; },
       {},
       "busy",
       {},
       {"get t1", restart, "run t1"},
       TaskStatus::todo},
      {"done whose move refuses",
       TaskStatus::done,
       [](FakeTaskCenterLink& link, Task&) {
         link.refused_moves[TaskStatus::todo] = "illegal move";
       },
       {},
       "illegal move",
       {},
       {"get t1", restart},
       TaskStatus::done},
      {"running is armed",
       TaskStatus::running,
       nothing,
       {},
       {},
       running,
       {"get t1", "start t1"},
       TaskStatus::running},
      {"running whose arming fails is blocked",
       TaskStatus::running,
       [](FakeTaskCenterLink& link, Task&) { link.start_error = "no loop"; },
       {},
       "no loop",
       {},
       {"get t1", "start t1", "update t1 blocked system scheduler scheduler start failed: no loop"},
       TaskStatus::blocked},
      {"the refused move to blocked is not looked at",
       TaskStatus::running,
       [](FakeTaskCenterLink& link, Task&) {
         // Both steps fail. The caller gets the first error, and the task is still running in the
         // store because the move to blocked did not take place.
         link.start_error = "no loop";
         link.refused_moves[TaskStatus::blocked] = "store down";
       },
       {},
       "no loop",
       {},
       {"get t1", "start t1", "update t1 blocked system scheduler scheduler start failed: no loop"},
       TaskStatus::running},
      {"a deleted task asks the store",
       TaskStatus::deleted,
       nothing,
       {},
       "task is deleted: t1",
       {},
       {"get t1", restart},
       TaskStatus::deleted},
  };
  for (auto const& c : cases) check_control(c, true);
}

TEST(CronManagerControl, stop_follows_the_task_status) {
  using cron_task::TaskStatus::running;
  using cron_task::TaskStatus::stopped;
  // Makes the is_executing question come out true, after which stop has a run to end.
  auto executing = [](FakeTaskCenterLink& link, Task&) { link.executing = true; };
  auto with_detector = [](FakeTaskCenterLink&, Task& task) {
    task.trigger = task_center::TaskTrigger{
        .source = task_center::TaskTriggerSource::time,
        .detector = task_center::CommandDetector{
            .command = {.executable = "check", .args = {}, .cwd = {}}, .timeout_ms = {}}};
  };
  std::vector<ControlCase> const cases = {
      {"running is stopped by the user",
       TaskStatus::running,
       nothing,
       "enough",
       {},
       stopped,
       {"get t1", "update t1 stopped user ui enough"},
       TaskStatus::stopped},
      {"running without a reason",
       TaskStatus::running,
       nothing,
       {},
       {},
       stopped,
       {"get t1", "update t1 stopped user ui <none>"},
       TaskStatus::stopped},
      {"running whose move refuses",
       TaskStatus::running,
       [](FakeTaskCenterLink& link, Task&) {
         // The refused move is the answer, and the task goes on running in the store.
         link.refused_moves[TaskStatus::stopped] = "store down";
       },
       "x",
       "store down",
       {},
       {"get t1", "update t1 stopped user ui x"},
       TaskStatus::running},
      {"blocked with a run in progress",
       TaskStatus::blocked,
       executing,
       {},
       {},
       stopped,
       {"get t1", "is_executing t1", "stop t1"},
       TaskStatus::blocked},
      {"blocked whose run does not stop",
       TaskStatus::blocked,
       [](FakeTaskCenterLink& link, Task&) {
         // The error from ending the run is the answer; the task stays blocked, as no move was
         // made.
         link.executing = true;
         link.stop_error = "stuck";
       },
       {},
       "stuck",
       {},
       {"get t1", "is_executing t1", "stop t1"},
       TaskStatus::blocked},
      {"stopped with a detector command",
       TaskStatus::stopped,
       with_detector,
       {},
       {},
       stopped,
       {"get t1", "is_executing t1", "cancel t1"},
       TaskStatus::stopped},
      {"stopped whose activation does not cancel",
       TaskStatus::stopped,
       [&](FakeTaskCenterLink& link, Task& task) {
         // Reuses the lambda above, which this one captures by reference. That holds because the
         // table is used within the same function, while with_detector still exists.
         with_detector(link, task);
         link.cancel_error = "state file unreadable";
       },
       {},
       "state file unreadable",
       {},
       {"get t1", "is_executing t1", "cancel t1"},
       TaskStatus::stopped},
      {"todo idle with the always detector",
       TaskStatus::todo,
       nothing,
       {},
       {},
       stopped,
       {"get t1", "is_executing t1"},
       TaskStatus::todo},
  };
  for (auto const& c : cases) check_control(c, false);
}

// The reason given to stop goes out as the message of the move to stopped and comes back as
// exit_reason of the answer.
TEST_F(CronManagerTest, stop_reports_the_reason_as_exit_reason) {
  link_->tasks.push_back(make_task("t1", TaskStatus::running));
  install();
  auto const stopped = run(manager().stop_task("t1", std::string("done for today")));
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(stopped->status, cron_task::TaskStatus::stopped);
  EXPECT_EQ(stopped->exit_reason, "done for today");
}

TEST_F(CronManagerTest, a_missing_task_is_not_found) {
  install();
  EXPECT_EQ(test_support::error_of(run(manager().start_task("ghost"))), "Task not found: ghost");
  EXPECT_EQ(test_support::error_of(run(manager().stop_task("ghost", std::nullopt))),
            "Task not found: ghost");
  // Both operations end after the lookup: no move, run or stop is tried for an unknown id.
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"get ghost", "get ghost"}));
}

// There are two ways for a task to have taken over a legacy row. If the row names a task_id,
// finding that task decides, even when it is deleted or in another workspace, and a miss is final:
// the row's own id is not tried instead. Without a task_id the task must have the row's id, an
// entry from the migration in its history, and the same workspace.
TEST(LegacyAuthority, decides_by_task_id_or_by_migration_and_workspace) {
  // The history begins with an ordinary entry, so a migration entry is the second of two and a
  // look at the first alone would miss it.
  auto task_with = [](std::string id, std::string workspace, bool migrated, bool deleted) {
    Task task = make_task(std::move(id), TaskStatus::stopped);
    task.workspace_path = std::move(workspace);
    task.deleted = deleted;
    task.status_history.push_back({.from = std::nullopt,
                                   .to = TaskStatus::todo,
                                   .at = 1,
                                   .actor = task_center::TransitionActor::system,
                                   .message = std::nullopt,
                                   .source = task_center::TransitionSource::ui});
    if (migrated) {
      task.status_history.push_back({.from = TaskStatus::todo,
                                     .to = TaskStatus::stopped,
                                     .at = 2,
                                     .actor = task_center::TransitionActor::system,
                                     .message = "migrated from legacy cron (stopped)",
                                     .source = task_center::TransitionSource::migration});
    }
    return task;
  };
  struct Case {
    std::string name;
    std::optional<std::string> task_id;
    // Compared by identity and not by spelling: the form with backslashes, a trailing one and
    // capitals matches c:/work.
    std::string row_workspace;
    std::vector<Task> tasks;
    bool taken_over;
  };
  std::vector<Case> const cases = {
      {"task id of a deleted task",
       "new1",
       "/a",
       {task_with("new1", "/elsewhere", false, true)},
       true},
      {"task id unknown, though the row id matches",
       "new1",
       "/a",
       {task_with("row1", "/a", true, false)},
       false},
      {"same id, migrated, same workspace",
       {},
       "C:\\Work\\",
       {task_with("row1", "c:/work", true, false)},
       true},
      {"same id, not migrated", {}, "/a", {task_with("row1", "/a", false, false)}, false},
      {"same id, migrated, other workspace",
       {},
       "/a",
       {task_with("row1", "/b", true, false)},
       false},
      {"no task at all", {}, "/a", {}, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    CronTask row;
    row.id = "row1";
    row.task_id = c.task_id;
    row.workspace_path = c.row_workspace;
    // Keyed by task id, so a row's task_id or id can be looked up directly.
    std::map<std::string, Task> tasks;
    for (auto const& task : c.tasks) tasks.emplace(task.id, task);
    EXPECT_EQ(legacy_row_has_task_authority(row, tasks), c.taken_over);
  }
}

// Four threads ask for the manager at once and have to be given the same object, although none
// exists before the first of them arrives.
TEST(CronManagerCell, makes_one_manager_for_every_caller) {
  runtime::Runtime runtime(
      runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "qcroncell"});
  ScratchDir scratch;
  auto const path = scratch.path() / "cron_tasks.json";
  // An array at the top level is an invalid store. Its error line makes the reads countable, which
  // a valid store would not, as it logs nothing.
  write_file(path, "[]");
  TaskCenterHandle handle;
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry task_control;
  CronTaskManagerCell cell(runtime, handle, task_control, path);
  // In place before the first get(), because that is when the store is read and the line is
  // logged.
  LogCapture log;

  // Sized in advance, so a thread writes to its own element and the vector does not change shape
  // while they run; no lock is needed.
  std::vector<CronTaskManager*> seen(4, nullptr);
  {
    // The threads are joined when this block ends, so seen is complete before it is read below.
    std::vector<std::jthread> callers;
    // The index is captured by value because the loop goes on changing it while the threads start.
    for (std::size_t i = 0; i < seen.size(); ++i)
      callers.emplace_back([&, i] { seen[i] = &cell.get(); });
  }
  for (auto* manager : seen) EXPECT_EQ(manager, seen[0]);
  EXPECT_EQ(seen[0]->legacy_error(), path.string() + " has no tasks array");
  // The store was read once: one log line however many callers came.
  EXPECT_EQ(log.count("[legacy-cron]"), 1u);
  // A store changed afterwards is not read again.
  write_file(path, store_text({row_text(R"("a")")}));
  EXPECT_TRUE(cell.get().legacy_rows().empty());
}

}  // namespace
}  // namespace quillop::cron_task

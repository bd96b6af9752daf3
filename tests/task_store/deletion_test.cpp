/*
 * Exercises soft deletion through the store's remove(): a task is seeded on disk, the store is
 * opened over it, and the outcome is checked in memory, in the tasks file and in the calls the
 * harness's neighbours recorded. Together the tests pin an order: ask for the stop, write the
 * deleted record, then clean up the trigger state. A failure in either of the first two steps
 * fails the deletion and keeps the old record, while a failed cleanup only logs a warning. Seeding
 * comes before open(), and obstacles to writing are put in place after it.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/store_support.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {
namespace {

using task_center::StatusTransition;
using task_center::Task;
using task_center::TaskOpError;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;
using test_support::LogCapture;
using testing::make_task;
using testing::StoreHarness;

// The stop request and the history entry are expected whatever status the task had, so a waiting
// and an archived task go through the same checks as a running one.
TEST(TaskDeletion, marks_the_task_deleted_in_one_write_and_keeps_its_documents) {
  struct Case {
    std::string name;
    TaskStatus status;
  };
  std::vector<Case> const cases = {
      {"todo", TaskStatus::todo},
      {"running", TaskStatus::running},
      {"archived", TaskStatus::archived},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    StoreHarness harness;
    Task stored = make_task("del-marks");
    stored.status = c.status;
    // A recurring task keeps its running status through the start-up recovery.
    stored.execution_mode = task_center::TaskExecutionMode::recurring;
    stored.session_ids = {"s1"};
    stored.preselected_session_id = "s1";
    harness.write_tasks({stored});
    harness.open();
    auto const folder = *task_docs_dir(stored.id);
    std::filesystem::create_directories(folder);
    test_support::write_file(folder / "task.md", "keep me");

    auto result = harness.run(harness.store().remove(stored.id));
    ASSERT_TRUE(result.has_value()) << result.error();

    // Starting from a full copy of the stored task makes the comparison fail if deletion alters a
    // field not set here, such as the session ids. In the running case the history gains one
    // entry, running to deleted, stamped with the same time as the two date fields.
    Task expected = stored;
    expected.status = TaskStatus::deleted;
    expected.deleted = true;
    expected.deleted_at = harness.now();
    expected.updated_at = harness.now();
    expected.status_history.push_back(StatusTransition{.from = c.status,
                                                       .to = TaskStatus::deleted,
                                                       .at = harness.now(),
                                                       .actor = TransitionActor::user,
                                                       .message = "deleted",
                                                       .source = TransitionSource::ui});
    EXPECT_EQ(harness.get(stored.id), expected);
    EXPECT_EQ(harness.read_tasks(), std::vector<Task>{expected});
    // The raw text is searched because a parsed comparison could not show how the two keys are
    // spelled or that they stand side by side.
    EXPECT_NE(harness.read_tasks_file().find(R"("deleted":true,"deletedAt":)"), std::string::npos);
    EXPECT_EQ(test_support::read_file(folder / "task.md"), "keep me");
    EXPECT_EQ(harness.neighbours().stopped(), std::vector<std::string>{stored.id});
    EXPECT_TRUE(harness.neighbours().last_control_held());
    EXPECT_TRUE(harness.neighbours().started().empty());
    EXPECT_TRUE(harness.neighbours().events().empty());
    EXPECT_EQ(log.count(log::LogLevel::info, "[task] soft-deleted id=del-marks"), 1u);
    // The cases share one id and therefore one folder, so it is removed to let the next case start
    // without it.
    std::filesystem::remove_all(folder);
  }
}

// Repeating a deletion succeeds, so a caller can use it to finish a cleanup left over from the
// first. The second pass skips the write and the log line but still asks for the stop.
TEST(TaskDeletion, a_second_deletion_writes_nothing_but_stops_and_cleans_up_again) {
  LogCapture log;
  StoreHarness harness;
  harness.write_tasks({make_task("del-twice")});
  harness.open();
  ASSERT_TRUE(harness.run(harness.store().remove("del-twice")).has_value());
  std::string const written = harness.read_tasks_file();
  // The state file is created after the first deletion, so only the second one can account for its
  // absence at the end.
  auto const state_file = *harness.store().trigger_state_path("del-twice");
  std::filesystem::create_directories(state_file.parent_path());
  test_support::write_file(state_file, "{}");
  // Any rewrite would now fail; a second deletion must not need one.
  std::filesystem::create_directories(harness.temporary_path() / "blocker");

  // With the clock five seconds on, a second deletion stamp would differ from the first and show
  // up in the file comparison.
  harness.clock().advance(std::chrono::seconds(5));
  auto again = harness.run(harness.store().remove("del-twice"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(harness.read_tasks_file(), written);
  EXPECT_EQ(harness.get("del-twice")->status_history.size(), 1u);
  EXPECT_EQ(harness.neighbours().stopped(), (std::vector<std::string>{"del-twice", "del-twice"}));
  EXPECT_FALSE(std::filesystem::exists(state_file));
  EXPECT_EQ(log.count("[task] soft-deleted id=del-twice"), 1u);
}

struct RefusalCase {
  std::string name;
  std::function<void(StoreHarness&)> setup;  // before the store opens
  std::string id;
  std::string error;
  // Set when the error ends in a detail this test does not fix; only the start of the text is then
  // compared.
  bool prefix = false;
  // Tells whether the refusal comes after the stop request has gone out. An unwritable store and
  // an unknown id must be caught before it, or a refused deletion would still halt a schedule.
  bool stop_asked = false;
};

TEST(TaskDeletion, refusals_leave_the_task_as_it_was) {
  auto const one_task = [](StoreHarness& h) { h.write_tasks({make_task("del-refused")}); };
  std::vector<RefusalCase> const cases = {
      {"a read-only store stops nothing", [](StoreHarness& h) { h.write_tasks_file("{broken\n"); },
       "del-refused", "Task store is read-only because startup validation failed: ", true, false},
      {"an unknown id stops nothing", one_task, "never-created",
       TaskOpError::not_found("never-created").to_text()},
      {"a stop that is not confirmed",
       [&](StoreHarness& h) {
         one_task(h);
         h.neighbours().set_stop_result(
             std::unexpected(std::string("Task schedule is stopped, but the current turn could not "
                                         "be confirmed stopped: timeout")));
       },
       "del-refused",
       "Task schedule is stopped, but the current turn could not be confirmed stopped: timeout",
       false, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    c.setup(harness);
    // Read before open(), so the comparison also covers opening: the broken file has to survive it
    // unchanged.
    std::string const before = harness.read_tasks_file();
    harness.open();

    auto result = harness.run(harness.store().remove(c.id));
    ASSERT_FALSE(result.has_value());
    if (c.prefix) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(harness.read_tasks_file(), before);
    EXPECT_EQ(harness.neighbours().stopped().empty(), !c.stop_asked);
    // Even the unconfirmed stop is not followed by a new start; the caller gets the error and the
    // schedule stays as the stop left it.
    EXPECT_TRUE(harness.neighbours().started().empty());
  }
}

TEST(TaskDeletion, a_failed_write_rearms_only_a_task_that_was_running) {
  struct Case {
    std::string name;
    TaskStatus status;
    bool rearmed;
  };
  std::vector<Case> const cases = {
      {"running", TaskStatus::running, true},
      {"stopped", TaskStatus::stopped, false},
      {"todo", TaskStatus::todo, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    Task stored = make_task("del-write-fails");
    stored.status = c.status;
    stored.execution_mode = task_center::TaskExecutionMode::recurring;
    harness.write_tasks({stored});
    harness.open();
    // A folder standing at the temporary file's path cannot be opened as a file, so the rewrite
    // fails at its first step. It is made after open() so that it affects only the deletion.
    std::filesystem::create_directories(harness.temporary_path() / "blocker");
    // Arming again may fail too; the write's error is what the caller hears.
    harness.neighbours().set_start_result(std::unexpected(std::string("cannot arm")));

    auto result = harness.run(harness.store().remove(stored.id));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Failed to open tasks tmp: ")) << result.error();
    // Memory and disk must both still hold the original task; a change published before the write
    // succeeded would show here.
    EXPECT_EQ(harness.get(stored.id), stored);
    EXPECT_EQ(harness.read_tasks(), std::vector<Task>{stored});
    EXPECT_EQ(harness.neighbours().stopped(), std::vector<std::string>{stored.id});
    auto const expected_started =
        c.rearmed ? std::vector<std::string>{stored.id} : std::vector<std::string>{};
    EXPECT_EQ(harness.neighbours().started(), expected_started);
  }
}

// Once the deleted record is written, the deletion counts as done. A trigger state that resists
// removal produces a warning, not an error to the caller.
TEST(TaskDeletion, a_trigger_state_that_cannot_be_removed_is_left_for_startup) {
  LogCapture log;
  StoreHarness harness;
  harness.write_tasks({make_task("del-state-stuck")});
  harness.open();
  auto const state_file = *harness.store().trigger_state_path("del-state-stuck");
  // A folder with something in it takes the place of the state file, because a plain single-entry
  // removal fails on a folder that is not empty.
  std::filesystem::create_directories(state_file / "inside");

  auto result = harness.run(harness.store().remove("del-state-stuck"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(harness.get("del-state-stuck")->deleted);
  EXPECT_EQ(
      log.count(
          log::LogLevel::warn,
          "[task] deleted Trigger state cleanup deferred to startup retry task=del-state-stuck: "),
      1u);
  EXPECT_EQ(log.count("[task] soft-deleted id=del-state-stuck"), 1u);
}

}  // namespace
}  // namespace quillop::task_store

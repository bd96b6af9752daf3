/*
 * Writes a tasks file, opens a store on it through StoreHarness and checks what opening did to the
 * tasks, the file and the log. Opening settles tasks left running or verifying, fills in a missing
 * last_scheduled_at and removes trigger state files that are no longer needed. The tests prepare
 * the disk first, then start the log capture and only then open, because all of this work happens
 * during the open. Results are read both from the store and from disk, since the two differ when
 * the rewrite fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "task_store/recovery.hpp"
#include "task_store/store_support.hpp"

namespace quillop::task_store {
namespace {

using task_center::StatusTransition;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;
using test_support::LogCapture;
using testing::make_task;
using testing::StoreHarness;

// Expected once when changed tasks reached the disk and not at all when the rewrite failed.
constexpr std::string_view kPersisted = "[task] startup recovery updates persisted";

// The command detector is what matters: it keeps a running once or scheduled task running, and
// keeps a live task's trigger state file in place.
task_center::TaskTrigger command_trigger() {
  return task_center::TaskTrigger{
      .source = task_center::TaskTriggerSource::time,
      .detector = task_center::CommandDetector{
          .command = {.executable = "check", .args = {}, .cwd = std::nullopt},
          .timeout_ms = 5'000}};
}

TEST(StartupRecovery, settles_what_a_crash_left_running_or_verifying) {
  // "always" stands for a default-built TaskTrigger, which recovery treats like having no trigger;
  // only "command" changes an outcome.
  enum class Trigger { none, always, command };
  struct Case {
    std::string id;
    TaskStatus status;
    TaskExecutionMode mode;
    Trigger trigger;
    std::uint32_t runs;
    TaskStatus after;
    std::optional<TransitionSource> source;  // the new history entry's, none: no entry
  };
  auto const crash = TransitionSource::crash;
  // Verifying ends as blocked whatever the mode or trigger. For running tasks the loop mode is
  // decided first, so "loop-command" stops despite its command. Next, a command trigger keeps the
  // task running, even for "scheduled-command" with 3 runs. Without one, recurring tasks and
  // scheduled tasks with 0 runs keep running, while a scheduled task with 3 runs and any once task
  // become blocked. Other statuses are left alone.
  std::vector<Case> const cases = {
      {"verifying-recurring", TaskStatus::verifying, TaskExecutionMode::recurring, Trigger::none, 0,
       TaskStatus::blocked, crash},
      {"verifying-command", TaskStatus::verifying, TaskExecutionMode::once, Trigger::command, 0,
       TaskStatus::blocked, crash},
      {"loop", TaskStatus::running, TaskExecutionMode::loop, Trigger::none, 0, TaskStatus::stopped,
       TransitionSource::migration},
      {"loop-command", TaskStatus::running, TaskExecutionMode::loop, Trigger::command, 2,
       TaskStatus::stopped, TransitionSource::migration},
      {"once-command", TaskStatus::running, TaskExecutionMode::once, Trigger::command, 1,
       TaskStatus::running, std::nullopt},
      {"scheduled-command", TaskStatus::running, TaskExecutionMode::scheduled, Trigger::command, 3,
       TaskStatus::running, std::nullopt},
      {"recurring", TaskStatus::running, TaskExecutionMode::recurring, Trigger::none, 5,
       TaskStatus::running, std::nullopt},
      {"scheduled-never-ran", TaskStatus::running, TaskExecutionMode::scheduled, Trigger::always, 0,
       TaskStatus::running, std::nullopt},
      {"scheduled-ran", TaskStatus::running, TaskExecutionMode::scheduled, Trigger::none, 3,
       TaskStatus::blocked, crash},
      {"once", TaskStatus::running, TaskExecutionMode::once, Trigger::none, 0, TaskStatus::blocked,
       crash},
      {"once-always", TaskStatus::running, TaskExecutionMode::once, Trigger::always, 0,
       TaskStatus::blocked, crash},
      {"todo", TaskStatus::todo, TaskExecutionMode::once, Trigger::none, 0, TaskStatus::todo,
       std::nullopt},
      {"done-loop", TaskStatus::done, TaskExecutionMode::loop, Trigger::none, 1, TaskStatus::done,
       std::nullopt},
      {"stopped", TaskStatus::stopped, TaskExecutionMode::scheduled, Trigger::none, 4,
       TaskStatus::stopped, std::nullopt},
  };
  StoreHarness harness;
  std::vector<Task> stored;
  for (auto const& c : cases) {
    auto task = make_task(c.id, 100, 200);
    task.status = c.status;
    task.execution_mode = c.mode;
    task.execution_count = c.runs;
    if (c.trigger == Trigger::always) task.trigger = task_center::TaskTrigger{};
    if (c.trigger == Trigger::command) task.trigger = command_trigger();
    // One earlier entry is seeded so that a size of 2 later proves recovery appended exactly one
    // and kept the old one.
    task.status_history.push_back(StatusTransition{.from = std::nullopt,
                                                   .to = c.status,
                                                   .at = 100,
                                                   .actor = TransitionActor::user,
                                                   .message = std::nullopt,
                                                   .source = TransitionSource::ui});
    stored.push_back(task);
  }
  harness.write_tasks(stored);
  LogCapture log;
  harness.open();
  // Seven of the fourteen tasks change, yet the message appears once: the rewrite covers the whole
  // batch.
  EXPECT_EQ(log.count(kPersisted), 1U);
  // Read after opening, so the equality checks below depend on the harness clock not moving in
  // between.
  auto const now = harness.now();
  auto const on_disk = harness.read_tasks();
  ASSERT_EQ(on_disk.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto const& c = cases[i];
    SCOPED_TRACE(c.id);
    auto const task = harness.get(c.id);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->status, c.after);
    // Looked up by id, so the order of tasks in the file is not part of the check.
    auto const written = std::ranges::find(on_disk, c.id, &Task::id);
    ASSERT_NE(written, on_disk.end());
    EXPECT_EQ(*written, *task);
    if (!c.source) {
      // Compares the whole task, so an untouched task must also keep its updated_at and its
      // history.
      EXPECT_EQ(*task, stored[i]);
      continue;
    }
    ASSERT_EQ(task->status_history.size(), 2U);
    auto const& entry = task->status_history.back();
    EXPECT_EQ(entry.from, c.status);
    EXPECT_EQ(entry.to, c.after);
    EXPECT_EQ(entry.at, now);
    EXPECT_EQ(entry.actor, TransitionActor::system);
    EXPECT_EQ(entry.source, c.source);
    // The source picks the text: crash goes with the interrupted run message, migration with the
    // retired loop message. Dereferencing the source is fine here because cases without one were
    // skipped above.
    EXPECT_EQ(entry.message,
              std::string(*c.source == TransitionSource::crash ? kInterruptedRunMessage
                                                               : kLoopRetiredMessage));
    EXPECT_EQ(task->updated_at, now);
  }
}

TEST(StartupRecovery, the_interrupted_run_message_is_exact) {
  // The size counts bytes, and the search below needs an ASCII comma, so swapping in a full-width
  // comma would fail the test.
  EXPECT_EQ(kInterruptedRunMessage.size(), 58U);
  EXPECT_NE(kInterruptedRunMessage.find(','), std::string_view::npos);
}

// Filling in the field is not treated as a change to the task: updated_at stays and no history
// entry is added. The rewrite still happens for it alone, as no task here is running or verifying.
TEST(StartupRecovery, fills_last_scheduled_at_from_last_executed_at_without_touching_updated_at) {
  StoreHarness harness;
  auto done = make_task("done", 100, 200);
  done.status = TaskStatus::done;
  done.last_executed_at = 1'000;
  auto deleted = make_task("gone", 100, 300);
  // Deleted tasks are filled in as well, and they stay in the file.
  deleted.deleted = true;
  deleted.last_executed_at = 2'000;
  auto kept = make_task("kept", 100, 400);
  kept.last_executed_at = 3'000;
  // A value already present wins: 2'500 is kept although last_executed_at is 3'000.
  kept.last_scheduled_at = 2'500;
  harness.write_tasks({done, deleted, kept});
  LogCapture log;
  harness.open();
  EXPECT_EQ(log.count(kPersisted), 1U);
  for (auto [id, scheduled, updated] :
       {std::tuple{"done", 1'000, 200}, {"gone", 2'000, 300}, {"kept", 2'500, 400}}) {
    SCOPED_TRACE(id);
    auto const task = harness.get(id);
    EXPECT_EQ(task->last_scheduled_at, scheduled);
    EXPECT_EQ(task->updated_at, updated);
    EXPECT_TRUE(task->status_history.empty());
  }
  EXPECT_EQ(harness.read_tasks().size(), 3U);
  // Checks the raw text too, which fixes the key's spelling and the plain number on disk.
  EXPECT_EQ(harness.read_tasks_file().find(R"("lastScheduledAt":1000)") != std::string::npos, true);
}

TEST(StartupRecovery, a_failed_rewrite_is_logged_and_the_settled_tasks_stay_in_memory) {
  StoreHarness harness;
  auto running = make_task("r");
  running.status = TaskStatus::running;
  harness.write_tasks({running});
  auto const before = harness.read_tasks_file();
  // A folder with content now sits where the rewrite wants to create its temporary file, so
  // opening that file fails.
  std::filesystem::create_directories(harness.temporary_path() / "x");
  LogCapture log;
  auto& store = harness.open();
  EXPECT_EQ(log.count(log::LogLevel::warn,
                      "[task] crash-recovery persist failed: Failed to open tasks tmp: "),
            1U);
  EXPECT_EQ(log.count(kPersisted), 0U);
  // A failed rewrite does not turn the store read-only.
  EXPECT_TRUE(store.ensure_writable().has_value());
  EXPECT_EQ(harness.get("r")->status, TaskStatus::blocked);
  // The file still says running while memory says blocked, so the old contents survive the failure
  // whole.
  EXPECT_EQ(harness.read_tasks_file(), before);
}

// A state file is needed only by a live task with a command trigger. "deleted" loses its file
// despite its command trigger, and "always" loses its file although the task is live.
TEST(TriggerStateCleanup, removes_the_files_no_task_needs) {
  StoreHarness harness;
  auto deleted = make_task("deleted");
  deleted.deleted = true;
  deleted.trigger = command_trigger();
  auto deleted_without_file = make_task("deleted-nofile");
  deleted_without_file.deleted = true;
  auto always = make_task("always");
  auto command = make_task("command");
  command.trigger = command_trigger();
  // The space makes the id unusable as a path part. No file is created for this task, yet it is
  // reported, so the id is checked before the disk.
  auto unsafe = make_task("bad id");
  auto stuck = make_task("stuck");
  harness.write_tasks({deleted, deleted_without_file, always, command, unsafe, stuck});
  auto const state = [&](std::string const& id) {
    return harness.data_folder() / "tasks" / id / "trigger-state.json";
  };
  for (auto id : {"deleted", "always", "command"}) testing::put_file(state(id), "{}");
  // A folder with content in the file's place cannot be deleted.
  std::filesystem::create_directories(state("stuck"));
  testing::put_file(state("stuck") / "inner", "x");

  LogCapture log;
  harness.open();
  EXPECT_FALSE(std::filesystem::exists(state("deleted")));
  EXPECT_FALSE(std::filesystem::exists(state("always")));
  EXPECT_TRUE(std::filesystem::exists(state("command")));
  EXPECT_EQ(log.count(log::LogLevel::info, "[task] Trigger state cleanup recovered task=deleted"),
            1U);
  EXPECT_EQ(log.count(log::LogLevel::info, "[task] Trigger state cleanup recovered task=always"),
            1U);
  EXPECT_EQ(log.count("task=deleted-nofile"), 0U);
  EXPECT_EQ(log.count("task=command"), 0U);
  EXPECT_EQ(log.count(log::LogLevel::warn,
                      "[task] Trigger state cleanup path rejected task=bad id: taskId contains "
                      "invalid character ' '"),
            1U);
  EXPECT_EQ(log.count(log::LogLevel::warn,
                      "[task] Trigger state cleanup will retry on next startup task=stuck: "),
            1U);
  // Two removals and two warnings make four; a task with nothing to remove and a task whose file
  // is kept log nothing.
  EXPECT_EQ(log.count("[task] Trigger state cleanup"), 4U);
}

TEST(TriggerStateCleanup, a_read_only_store_removes_nothing) {
  StoreHarness harness;
  auto deleted = make_task("deleted");
  deleted.deleted = true;
  // The second line does not parse as a task, which makes the store open read-only. The deleted
  // task's file would otherwise be removed, as in the test above.
  harness.write_tasks_file(testing::task_line(deleted) + "\nnot a task\n");
  auto const state = harness.data_folder() / "tasks" / "deleted" / "trigger-state.json";
  testing::put_file(state, "{}");
  harness.open();
  EXPECT_TRUE(harness.store().read_only_reason().has_value());
  EXPECT_TRUE(std::filesystem::exists(state));
}

}  // namespace
}  // namespace quillop::task_store

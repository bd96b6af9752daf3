/*
 * Checks how a task becomes the prompt that starts a session, which trigger applies to it, and how
 * a scheduled check is stamped. Prompt composition branches on the task's dispatch origin, and
 * only the direct origin depends on a document on disk. The scheduled-check tests share a fixture
 * with three seeded tasks and compare the returned task, the store's memory and the tasks file.
 * The stamp is conditional: it happens only if the task still has the status the caller expects.
 */
#include "task_store/dispatch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/store_support.hpp"
#include "time/uuid.hpp"

namespace quillop::task_store {
namespace {

using task_center::Task;
using task_center::TaskDispatchOrigin;
using task_center::TaskStatus;
using test_support::error_of;
using testing::make_task;
using testing::StoreHarness;

// Builds the path by hand instead of asking the store's own helper, so a change of location there
// makes these tests fail. HOME must be set, since a path cannot be built from a null pointer.
std::filesystem::path docs_of(std::string const& id) {
  return std::filesystem::path(std::getenv("HOME")) / ".quillop" / "tasks" / id;
}

// A random id gives each task a document folder that no other test has filled, which the
// missing-file cases rely on.
Task fresh_task(TaskDispatchOrigin origin) {
  auto task = make_task(time::Uuid::random_v4().to_string());
  task.dispatch_origin = origin;
  return task;
}

// Outer white space goes and inner line breaks stay: " a\n\nb " yields the prefix followed by
// "a\n\nb". The blank case contains U+3000, the ideographic space, so trimming that knew only
// ASCII blanks would return a prompt there instead of the error.
TEST(DispatchPrompt, a_direct_task_sends_its_trimmed_task_md) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no task.md
    std::string expected;                // "{id}" and "{path}" are filled in
    enum { prompt, error, error_prefix } kind;
  };
  std::vector<Case> const cases = {
      {"text between blanks", "\n\n   Ship the report  \n\t\n", "执行任务：Ship the report",
       Case::prompt},
      {"inner lines stay", " a\n\nb ", "执行任务：a\n\nb", Case::prompt},
      {"only white space", " \n\t\u3000\n", "task.md is empty for direct-dispatch task {id}",
       Case::error},
      {"missing file", std::nullopt,
       "Failed to read task.md for {id} ({path}): ", Case::error_prefix},
      {"not UTF-8", "ok \xff", "Failed to read task.md for {id} ({path}): ", Case::error_prefix},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const task = fresh_task(TaskDispatchOrigin::direct);
    auto const path = docs_of(task.id) / "task.md";
    if (c.content) testing::put_file(path, *c.content);
    auto expected = c.expected;
    // The counts 4 and 6 are the lengths of "{id}" and "{path}". The path is looked up after the
    // id has been filled in, because that replacement shifts its position.
    if (auto at = expected.find("{id}"); at != std::string::npos) expected.replace(at, 4, task.id);
    if (auto at = expected.find("{path}"); at != std::string::npos)
      expected.replace(at, 6, path.string());
    auto prompt = compose_dispatch_prompt(task);
    if (c.kind == Case::prompt) {
      EXPECT_EQ(prompt, expected);
    } else if (c.kind == Case::error) {
      EXPECT_EQ(error_of(prompt), expected);
    } else {
      EXPECT_TRUE(error_of(prompt).starts_with(expected)) << error_of(prompt);
      // The text must go on after the fixed prefix, so an error that gives no reason for the
      // failed read is caught.
      EXPECT_GT(error_of(prompt).size(), expected.size());
    }
  }
}

// An aligned task gets its command although its folder does not exist. The attached task is given
// a readable task.md, so its refusal can only come from the origin.
TEST(DispatchPrompt, the_other_origins_read_no_file) {
  auto aligned = fresh_task(TaskDispatchOrigin::ai_aligned);
  EXPECT_FALSE(std::filesystem::exists(docs_of(aligned.id)));
  EXPECT_EQ(compose_dispatch_prompt(aligned), "/task-implement " + aligned.id);

  auto attached = fresh_task(TaskDispatchOrigin::attached_session);
  testing::put_file(docs_of(attached.id) / "task.md", "would be a prompt");
  EXPECT_EQ(error_of(compose_dispatch_prompt(attached)),
            "attached-session task " + attached.id +
                " is already bound to a live session and cannot be dispatched");

  // The id is checked as well: the space in "bad id" is reported by name in the error.
  auto unsafe = make_task("bad id");
  EXPECT_EQ(error_of(compose_dispatch_prompt(unsafe)), "taskId contains invalid character ' '");
}

// The result has two layers. The outer optional is empty when there is no store or no such task,
// and the inner expected carries the prompt or the reason it could not be composed. A deleted task
// still gets its prompt.
TEST(DispatchPrompt, build_reads_the_stored_task) {
  StoreHarness harness;
  auto deleted = fresh_task(TaskDispatchOrigin::ai_aligned);
  deleted.deleted = true;
  harness.write_tasks({deleted});
  harness.open();
  EXPECT_EQ(
      harness.run(build_dispatch_prompt(harness.store_ptr(), deleted.id)),
      std::optional(std::expected<std::string, std::string>("/task-implement " + deleted.id)));
  EXPECT_FALSE(harness.run(build_dispatch_prompt(harness.store_ptr(), "absent")).has_value());
  EXPECT_FALSE(harness.run(build_dispatch_prompt(nullptr, deleted.id)).has_value());
}

TEST(EffectiveTrigger, is_the_stored_trigger_or_always) {
  auto task = make_task("t");
  EXPECT_EQ(effective_trigger(task), task_center::TaskTrigger{});
  EXPECT_TRUE(
      std::holds_alternative<task_center::AlwaysDetector>(effective_trigger(task).detector));
  EXPECT_FALSE(has_command_detector(task));
  // The blanks around the executable and the other settings must come back untouched, since the
  // stored trigger is returned as it is.
  task.trigger = task_center::TaskTrigger{
      .source = task_center::TaskTriggerSource::time,
      .detector = task_center::CommandDetector{
          .command = {.executable = " probe ", .args = {"-q", "x"}, .cwd = "/tmp"},
          .timeout_ms = 1'500}};
  EXPECT_EQ(effective_trigger(task), *task.trigger);
  EXPECT_TRUE(has_command_detector(task));
}

// Seeds one task that may be stamped and two that may not: one has another status, the other is
// running but deleted. The first two start with last_scheduled_at at 5, a value that shows whether
// a stamp took place.
class ScheduledCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = make_task("running", 10, 20);
    // Recurring: start-up leaves a running recurring task running.
    running.status = TaskStatus::running;
    running.execution_mode = task_center::TaskExecutionMode::recurring;
    running.last_scheduled_at = 5;
    auto stopped = make_task("stopped", 10, 20);
    stopped.status = TaskStatus::stopped;
    stopped.last_scheduled_at = 5;
    auto deleted = make_task("deleted", 10, 20);
    deleted.status = TaskStatus::running;
    deleted.execution_mode = task_center::TaskExecutionMode::recurring;
    deleted.deleted = true;
    harness.write_tasks({running, stopped, deleted});
    harness.open();
    // Moves the clock away from the opening time, so a stamp must come from the check itself.
    harness.clock().advance(std::chrono::milliseconds(77));
  }

  // An error means the check could not be carried out; a value holding an empty optional means the
  // task was found but did not qualify.
  std::expected<std::optional<Task>, std::string> record(std::string id, TaskStatus expected) {
    return harness.run(harness.store().record_scheduled_check_if_status(std::move(id), expected));
  }

  StoreHarness harness;
};

TEST_F(ScheduledCheck, stamps_a_task_still_in_the_expected_status) {
  auto const before = harness.read_tasks_file();
  auto recorded = record("running", TaskStatus::running);
  ASSERT_TRUE(recorded.has_value()) << recorded.error();
  ASSERT_TRUE(recorded->has_value());
  EXPECT_EQ((*recorded)->last_scheduled_at, harness.now());
  EXPECT_EQ((*recorded)->updated_at, harness.now());
  // The returned task, the one in memory and the one on disk must agree in full, not just in the
  // two stamped fields.
  EXPECT_EQ(harness.get("running"), **recorded);
  EXPECT_NE(harness.read_tasks_file(), before);
  auto const on_disk = harness.read_tasks();
  EXPECT_EQ(*std::ranges::find(on_disk, "running", &Task::id), **recorded);
}

TEST_F(ScheduledCheck, a_task_that_moved_on_or_went_is_left_alone) {
  auto const before = harness.read_tasks_file();
  // The first two pairs fail on status. The third matches on status, running against running, so
  // only the deleted flag can rule it out.
  for (auto [id, status] : {std::pair{"stopped", TaskStatus::running},
                            {"running", TaskStatus::verifying},
                            {"deleted", TaskStatus::running}}) {
    SCOPED_TRACE(id);
    auto recorded = record(id, status);
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    EXPECT_FALSE(recorded->has_value());
  }
  EXPECT_EQ(harness.get("stopped")->last_scheduled_at, 5);
  EXPECT_EQ(harness.get("running")->last_scheduled_at, 5);
  EXPECT_EQ(harness.read_tasks_file(), before);
  // An id that was never stored is an error, unlike a task that has merely moved on.
  EXPECT_EQ(error_of(record("absent", TaskStatus::running)),
            task_center::TaskOpError::not_found("absent").to_text());
}

TEST_F(ScheduledCheck, a_failed_write_leaves_the_task_as_it_was) {
  // The folder blocks the temporary file, so the stamp must not reach memory when it cannot reach
  // disk.
  std::filesystem::create_directories(harness.temporary_path() / "x");
  auto recorded = record("running", TaskStatus::running);
  EXPECT_TRUE(error_of(recorded).starts_with("Failed to open tasks tmp: ")) << error_of(recorded);
  EXPECT_EQ(harness.get("running")->last_scheduled_at, 5);
}

TEST(ScheduledCheckReadOnly, a_read_only_store_refuses) {
  StoreHarness harness;
  harness.write_tasks_file("{\n");
  harness.open();
  // The refusal is taken from the store itself and compared whole below, so both calls must give
  // the same text.
  auto const refusal = error_of(harness.store().ensure_writable());
  EXPECT_TRUE(refusal.starts_with("Task store is read-only because startup validation failed: "))
      << refusal;
  EXPECT_EQ(error_of(harness.run(
                harness.store().record_scheduled_check_if_status("a", TaskStatus::running))),
            refusal);
}

}  // namespace
}  // namespace quillop::task_store

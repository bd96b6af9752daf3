// The manager's edits over an in-memory task center: the field edit's restart under one
// control-lock hold (and the restart after a refused edit), the create's refusal order,
// the binding, the delete, and the trace of a compensating block that fails.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cron_task/fake_task_center_link.hpp"
#include "cron_task/manager.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

namespace quillop::cron_task {
namespace {

using task_center::Task;
using task_center::TaskStatus;
using test_support::LogCapture;
using testing::FakeTaskCenterLink;

// A recurring task with a 15-minute interval. The status is what the tests vary; workspace and
// times are fixed so that they play no part.
Task recurring(std::string id, TaskStatus status) {
  Task task;
  task.id = std::move(id);
  // Reads task.id because the parameter id has just been moved from.
  task.name = "task " + task.id;
  task.workspace_id = "agent-w";
  task.workspace_path = "/work/space";
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 15;
  task.status = status;
  task.created_at = 1740790800000;
  task.updated_at = 1740790800000;
  return task;
}

// Joins a real manager, runtime and lock registry to the fake link. The link records its calls as
// text, which the tests compare in order, and events sent through the harness's app end up in
// events_.
class ManagerEdits : public ::testing::Test {
 protected:
  ManagerEdits() {
    link_->docs_root = scratch_.path() / "tasks";
    // The handle is what gives the manager its store; tests that clear it later get the answer for
    // a store that is not initialized.
    handle_.install(link_);
    // Flattens an event to its name, a space and the payload's JSON, so that a test can compare it
    // as one string. The lock is needed because the runtime has threads of its own beside the
    // test's.
    harness_.app().events().add_sink([this](framework::EmittedEvent const& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event.name + " " + json::to_text(event.payload));
    });
  }

  // Runs one edit of t1 to its end on the runtime and gives back the updated task or the refusal
  // text.
  std::expected<CronTask, std::string> edit(boost::json::object patch) {
    return runtime_.block_on(manager_.update_task_fields(harness_.app(), "t1", std::move(patch)));
  }
  // Returns a copy made under the lock, so a caller can go through it without holding mutex_.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  test_support::ScratchDir scratch_;
  // Has to stand before the harness and the manager, which are built from it, since members are
  // initialized in the order of declaration.
  runtime::Runtime runtime_{
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "qcronedit"}};
  test_support::CommandHarness harness_{runtime_};
  TaskCenterHandle handle_;
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry task_control_;
  std::shared_ptr<FakeTaskCenterLink> link_ = std::make_shared<FakeTaskCenterLink>();
  // No test writes this legacy file, and a missing one counts as an empty store, so no legacy rows
  // get in.
  CronTaskManager manager_{runtime_, handle_, task_control_, scratch_.path() / "cron_tasks.json"};
  std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
};

TEST_F(ManagerEdits, the_field_edit_restarts_only_a_task_seen_running) {
  struct Case {
    std::string name;
    TaskStatus status;
    boost::json::object patch;
    // Sets the refusals of a case, and is applied after the link has been reset.
    std::function<void(FakeTaskCenterLink&)> arrange;
    std::optional<std::string> error;
    // The link calls in exact order. For the empty patch this is get t1 alone, which shows that a
    // patch is checked before the task is stopped, so a bad one does not interrupt the schedule.
    std::vector<std::string> calls;
    TaskStatus after;
    // A failed edit announces no update, even where the fields were saved and it was the restart
    // that was refused.
    std::size_t updated_events;
  };
  // An update is recorded as task id, new status, actor, source and message; here the message is
  // the part from "scheduled task" on.
  std::string const stop = "update t1 stopped system scheduler scheduled task settings changed";
  std::string const saved = "update t1 todo system scheduler scheduled task settings saved";
  std::string const restarted = "update t1 todo system scheduler scheduled task restarted";
  auto none = [](FakeTaskCenterLink&) {};
  std::vector<Case> const cases = {
      {"a stopped task is edited in place",
       TaskStatus::stopped,
       {{"notifyEnabled", false}},
       none,
       std::nullopt,
       {"get t1", "edit t1"},
       TaskStatus::stopped,
       1},
      {"a running task is stopped, edited, saved and dispatched",
       TaskStatus::running,
       {{"name", "renamed"}},
       none,
       std::nullopt,
       {"get t1", stop, "edit t1", saved, "run t1", "get t1"},
       TaskStatus::running,
       1},
      {"a patch the converter refuses changes nothing",
       TaskStatus::running,
       {},
       none,
       "patch must contain at least one supported update field",
       {"get t1"},
       TaskStatus::running,
       0},
      {"an edit refused after the stop returns the task to its schedule",
       TaskStatus::running,
       {{"name", "renamed"}},
       [](FakeTaskCenterLink& link) { link.edit_error = "invalid cron expression"; },
       "invalid cron expression",
       {"get t1", stop, "edit t1", restarted, "run t1"},
       TaskStatus::running,
       0},
      {"a refused edit of a stopped task leaves it stopped",
       TaskStatus::stopped,
       {{"name", "renamed"}},
       [](FakeTaskCenterLink& link) { link.edit_error = "invalid cron expression"; },
       "invalid cron expression",
       {"get t1", "edit t1"},
       TaskStatus::stopped,
       0},
      {"a refused restart answers its text",
       TaskStatus::running,
       {{"name", "renamed"}},
       [](FakeTaskCenterLink& link) { link.run_error = "schedule does not validate"; },
       "schedule does not validate",
       {"get t1", stop, "edit t1", saved, "run t1"},
       TaskStatus::todo,
       0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The cases share one fixture, so tasks, recorded calls and refusals are put back first. A
      // leftover edit_error would make the next case fail.
      std::lock_guard lock(link_->mutex);
      link_->tasks = {recurring("t1", c.status)};
      link_->calls.clear();
      link_->guard_sizes.clear();
      link_->edit_error.reset();
      link_->run_error.reset();
    }
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    c.arrange(*link_);
    auto const result = edit(c.patch);
    if (c.error) {
      EXPECT_EQ(test_support::error_of(result), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      // The answer and the table use different status enums, so the comparison comes down to
      // whether both say running.
      EXPECT_EQ(result->status == cron_task::TaskStatus::running, c.after == TaskStatus::running);
    }
    EXPECT_EQ(link_->calls, c.calls);
    EXPECT_EQ(link_->task("t1").status, c.after);
    // A size of 1 means the hold on t1 was passed along with the call; a call made without it
    // would show another number.
    for (auto size : link_->guard_sizes) EXPECT_EQ(size, 1u);
    // The payload is part of the compared text, so an update event for another task is not
    // counted.
    auto const updated =
        std::ranges::count(events(), std::string(R"(cron:task-updated {"taskId":"t1"})"));
    EXPECT_EQ(static_cast<std::size_t>(updated), c.updated_events);
    // The control lock is free once the edit has answered.
    EXPECT_EQ(runtime_.block_on(task_control_.acquire({"t1"})).size(), 1u);
  }
}

// Two failures meet here. The caller hears of the refused edit, and the restart that failed after
// it goes to the log as a warning, so it does not replace the first error.
TEST_F(ManagerEdits, a_restart_after_a_refused_edit_that_fails_is_a_warning) {
  link_->tasks = {recurring("t1", TaskStatus::running)};
  link_->edit_error = "invalid cron expression";
  link_->run_error = "task scheduler is shutting down";
  // Has to exist before the edit runs to catch what the edit logs.
  LogCapture logs;
  EXPECT_EQ(test_support::error_of(edit({{"name", "x"}})), "invalid cron expression");
  EXPECT_EQ(logs.count(log::LogLevel::warn,
                       "[CronTask] failed to restart task t1 after a refused edit: "
                       "task scheduler is shutting down"),
            1u);
}

// The fixture starts with no tasks, so the first edit finds no t1. Once the handle is cleared the
// same edit is refused for want of a store, and neither attempt announces an update.
TEST_F(ManagerEdits, a_vanished_task_or_no_store_is_refused_under_the_lock) {
  EXPECT_EQ(test_support::error_of(edit({{"name", "x"}})), "Task not found: t1");
  handle_.clear();
  EXPECT_EQ(test_support::error_of(edit({{"name", "x"}})), "task store not initialized");
  EXPECT_TRUE(events().empty());
}

// The first three configs are refused by the manager alone, so the link records no call; the
// managed kind need not be a known one for that. A kind of two blanks gets past this check and
// reaches the link, which refuses it, and the blanks show at the end of the recorded call.
TEST_F(ManagerEdits, create_refuses_in_its_order_before_the_store_is_asked) {
  // The extra text is spliced in after intervalMinutes, so it has to begin with a comma or be
  // empty.
  auto config = [](std::string const& extra) {
    auto read = json::from_text<CronTaskConfig>(
        R"({"workspacePath":"/work/space","sessionId":"","prompt":"Tidy","intervalMinutes":30)" +
        extra + "}");
    EXPECT_TRUE(read) << extra;
    return *read;
  };
  struct Case {
    std::string extra;
    std::string error;
    std::vector<std::string> calls;
  };
  std::vector<Case> const cases = {
      {R"(,"managedKind":"memory_molt")",
       "Managed scheduled jobs are internal and cannot be managed from ordinary CronTask surfaces",
       {}},
      {R"(,"managedKind":"anything")",
       "Managed scheduled jobs are internal and cannot be managed from ordinary CronTask surfaces",
       {}},
      {R"(,"schedule":{"kind":"loop"})",
       "Loop scheduling is retired; create a Session Goal for persistent work",
       {}},
      {R"(,"managedKind":"  ")",
       "system managed task requires a supported managedKind",
       {"create managed   "}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.extra);
    link_->calls.clear();
    EXPECT_EQ(test_support::error_of(runtime_.block_on(manager_.create_task(config(c.extra)))),
              c.error);
    EXPECT_EQ(link_->calls, c.calls);
  }
  link_->calls.clear();
  auto const created = runtime_.block_on(manager_.create_task(config(R"(,"name":"Tidy up")")));
  ASSERT_TRUE(created) << created.error();
  // Creating does not start the task: the answer is stopped, and the link saw one create and no
  // run.
  EXPECT_EQ(created->status, cron_task::TaskStatus::stopped);
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"create Tidy up"}));
  handle_.clear();
  EXPECT_EQ(test_support::error_of(runtime_.block_on(manager_.create_task(config("")))),
            "task store not initialized");
}

// Starting a task that is already running arms its schedule, and when that fails the manager tries
// to move the task to blocked. If the move is refused too, the answer is still the arming error
// and the second failure is left in the log.
TEST_F(ManagerEdits, a_compensating_block_that_fails_is_traced) {
  link_->tasks = {recurring("t1", TaskStatus::running)};
  link_->start_error = "no loop";
  link_->refused_moves[TaskStatus::blocked] = "store is read-only";
  LogCapture logs;
  EXPECT_EQ(test_support::error_of(runtime_.block_on(manager_.start_task("t1"))), "no loop");
  EXPECT_EQ(logs.count(log::LogLevel::error,
                       "[task-scheduler] failed to block task t1: store is read-only"),
            1u);
}

// Deleted tasks answer like unknown ones, while a managed one has a refusal of its own. The
// managed kind is trimmed before it is compared, so the padded memory_molt is caught, but case
// counts and Memory_Molt passes as ordinary.
TEST_F(ManagerEdits, the_ordinary_lookup_refuses_missing_deleted_and_managed_tasks) {
  Task deleted = recurring("gone", TaskStatus::deleted);
  deleted.deleted = true;
  Task managed = recurring("job", TaskStatus::running);
  managed.managed_kind = " memory_molt ";
  Task cased = recurring("cased", TaskStatus::todo);
  cased.managed_kind = "Memory_Molt";
  link_->tasks = {deleted, managed, cased};
  auto lookup = [&](std::string id) {
    return runtime_.block_on(manager_.get_ordinary_cron_task(std::move(id)));
  };
  EXPECT_EQ(test_support::error_of(lookup("none")), "Task not found: none");
  EXPECT_EQ(test_support::error_of(lookup("gone")), "Task not found: gone");
  EXPECT_EQ(test_support::error_of(lookup("job")), std::string(kManagedJobRefusal));
  EXPECT_TRUE(lookup("cased"));
}

}  // namespace
}  // namespace quillop::cron_task

// Starting a waiting task: the checks that leave it as it was, the start that arms its loop,
// and the move to blocked (and its trace) when the scheduler will not arm it.

#include "task_scheduler/run_by_id.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "task_center/task_op_error.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_scheduler/controller.hpp"

namespace quillop::task_scheduler {
namespace {

using control_testing::control_task;
using control_testing::ControlFixture;
using control_testing::run_entry;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;
using Started = std::expected<Task, std::string>;

// The tests count this text without a task id or a reason, so a count of 0 rules out the line for
// whatever task or cause.
constexpr std::string_view kBlockFailure = "[task-scheduler] failed to block task ";

// Each test opens its own tasks through the fixture, starts one, and then compares three things:
// the answer, the stored Task, and whether its loop is armed.
class RunByIdTest : public ::testing::Test, protected ControlFixture {
 protected:
  // The start under the control lock, taken here as a route would.
  Started start_held(std::string const& task_id) {
    // The lambda captures nothing and takes its arguments by value. They live in the coroutine
    // frame, so the body depends on neither the lambda object nor the caller's reference while it
    // is suspended.
    auto body = [](std::shared_ptr<TaskSchedulerController> scheduler,
                   std::string task_id) -> boost::asio::awaitable<Started> {
      // The guard is a local of the coroutine, so the lock stays held across the whole start below
      // and is released when the coroutine ends.
      auto control = co_await acquire_task_control(*scheduler->core(), task_id);
      co_return co_await run_task_by_id_with_control(*scheduler, task_id, control);
    };
    return run(body(scheduler_ptr(), task_id));
  }
  // The id must be in the store: the result is dereferenced without a check.
  Task stored(std::string const& id) { return *run(store().get(id)); }
  bool armed(std::string const& id) { return run(scheduler().is_armed(id)); }

  test_support::LogCapture log_;
};

// Both views of the start are checked, the returned Task and the stored one, because a caller acts
// on the first and the scheduler's later steps on the second.
TEST_F(RunByIdTest, a_waiting_task_is_moved_to_running_by_the_scheduler_and_armed) {
  open({control_task("t1", TaskStatus::todo)});
  auto started = start_held("t1");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, TaskStatus::running);
  ASSERT_FALSE(started->status_history.empty());
  auto const& last = started->status_history.back();
  EXPECT_EQ(last.from, TaskStatus::todo);
  EXPECT_EQ(last.to, TaskStatus::running);
  EXPECT_EQ(last.actor, TransitionActor::system);
  EXPECT_EQ(last.source, TransitionSource::scheduler);
  EXPECT_EQ(last.message, std::optional<std::string>("dispatched"));
  // Compares whole Tasks, so the answer has to be the Task as it stands after the move to running,
  // history included, and not the one read before it.
  EXPECT_EQ(stored("t1"), *started);
  EXPECT_TRUE(armed("t1"));
  EXPECT_EQ(log_.count(kBlockFailure), 0u);
}

TEST_F(RunByIdTest, a_task_that_cannot_start_is_left_exactly_as_it_was) {
  auto loop = control_task("t-loop", TaskStatus::todo);
  loop.execution_mode = TaskExecutionMode::loop;
  auto scheduled = control_task("t-scheduled", TaskStatus::todo);
  scheduled.execution_mode = TaskExecutionMode::scheduled;
  auto deleted = control_task("t-deleted", TaskStatus::todo);
  deleted.deleted = true;
  open({control_task("t-running", TaskStatus::running), control_task("t-done", TaskStatus::done),
        control_task("t-stuck", TaskStatus::todo), loop, scheduled, deleted});
  // The stored Task gives no hint of this one: only the scheduler's slot knows that an earlier
  // execution could not be stopped.
  auto stuck = run_entry("exec-1");
  stuck.state = TaskExecutionState::stop_failed;
  put_entry("t-stuck", stuck);

  struct Case {
    std::string id;
    std::string refusal;
  } const cases[] = {
      {"nobody", "task not found"},
      {"t-running",
       "task is in state 'running'; use 'quillop task rerun t-running' to re-dispatch it"},
      {"t-done", "task is in state 'done'; use 'quillop task rerun t-done' to re-dispatch it"},
      {"t-stuck",
       "task t-stuck still has an unresolved stop_failed execution; stop it before rerunning"},
      {"t-loop", "Legacy Loop tasks are retired"},
      {"t-scheduled", "Scheduled task requires dispatchAt"},
      {"t-deleted", task_center::TaskOpError::already_deleted().to_text()},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    // For "nobody" both reads find no task, so the comparison also shows that a refused start
    // creates none.
    auto before = run(store().get(c.id));
    // The helper already holds the control lock, so a busy lock cannot be the cause of these
    // refusals.
    EXPECT_EQ(start_held(c.id), std::unexpected(c.refusal));
    EXPECT_EQ(run(store().get(c.id)), before);
    EXPECT_FALSE(armed(c.id));
  }
}

TEST_F(RunByIdTest, without_a_store_nothing_is_started) {
  open({control_task("t1", TaskStatus::todo)});
  // A second scheduler over the same runtime, clock and locks, but with an empty store. The
  // fixture's own store still holds t1, which lets the last check show that it was not touched.
  auto bare =
      TaskSchedulerController::create(SchedulerContext{.runtime = &runtime(),
                                                       .clock = &clock(),
                                                       .timings = {},
                                                       .task_control = &task_control(),
                                                       .session_lifecycle = &session_lifecycle(),
                                                       .store = {},
                                                       .triggers = {},
                                                       .run_detector = {}});
  EXPECT_EQ(run(run_task_by_id(*bare, "t1")),
            std::unexpected(std::string("task store not initialized")));
  EXPECT_EQ(stored("t1").status, TaskStatus::todo);
}

TEST_F(RunByIdTest, a_refused_arming_blocks_the_task_and_answers_the_schedulers_reason) {
  open({control_task("t1", TaskStatus::todo)});
  // Has to come before the start: a scheduler that is shutting down still lets the task be
  // dispatched but refuses to arm it.
  run(scheduler().shutdown_all());

  EXPECT_EQ(start_held("t1"), std::unexpected(std::string("Task scheduler is shutting down")));
  auto const task = stored("t1");
  EXPECT_EQ(task.status, TaskStatus::blocked);
  // The index below subtracts 2 from an unsigned size, which would wrap round for a shorter
  // history, so the test stops here in that case.
  ASSERT_GE(task.status_history.size(), 2u);
  auto const& dispatched = task.status_history[task.status_history.size() - 2];
  EXPECT_EQ(dispatched.to, TaskStatus::running);
  auto const& blocked = task.status_history.back();
  EXPECT_EQ(blocked.from, TaskStatus::running);
  EXPECT_EQ(blocked.to, TaskStatus::blocked);
  EXPECT_EQ(blocked.actor, TransitionActor::system);
  EXPECT_EQ(blocked.source, TransitionSource::scheduler);
  EXPECT_EQ(blocked.message,
            std::optional<std::string>("scheduler start failed: Task scheduler is shutting down"));
  EXPECT_FALSE(armed("t1"));
  EXPECT_EQ(log_.count(kBlockFailure), 0u);
}

TEST_F(RunByIdTest,
       a_block_that_fails_after_a_refused_arming_is_logged_and_the_arming_reason_answered) {
  open({control_task("t1", TaskStatus::todo)});
  run(scheduler().shutdown_all());
  // Makes the move to blocked fail as well. The given text is the reason that should turn up at
  // the end of the log line.
  neighbours().refuse_stops("stop refused by the test");

  // The caller still gets the first failure; the second one, from the block, goes to the log
  // alone.
  EXPECT_EQ(start_held("t1"), std::unexpected(std::string("Task scheduler is shutting down")));
  auto const wanted =
      std::string(kBlockFailure) + "t1 after scheduler start failure: stop refused by the test";
  EXPECT_EQ(log_.count(log::LogLevel::error, wanted), 1u);
  // Counted again without level or reason: one line in total, so the failure is not reported a
  // second time in other words.
  EXPECT_EQ(log_.count(kBlockFailure), 1u);
  EXPECT_FALSE(armed("t1"));
}

TEST_F(RunByIdTest,
       the_lock_taking_form_refuses_at_once_while_the_lock_is_held_and_frees_it_after) {
  open({control_task("t1", TaskStatus::todo)});
  // Held by the test itself, so a call that waited for the lock would never return.
  auto held = run(acquire_task_control(*core(), "t1"));
  EXPECT_EQ(run(run_task_by_id(scheduler(), "t1")), std::unexpected(control_busy_text("t1")));
  EXPECT_EQ(control_busy_text("t1"),
            "task t1 is stopping or changing scheduler state; retry after it settles");
  EXPECT_EQ(stored("t1").status, TaskStatus::todo);
  // Assigning an empty guard drops the old one and frees the lock. Without this the second start
  // would be refused like the first.
  held = LifecycleGuard{};

  auto started = run(run_task_by_id(scheduler(), "t1"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, TaskStatus::running);
  // Released on return: a later lifecycle request gets the lock without waiting.
  EXPECT_TRUE(run(try_acquire_task_control(*core(), "t1")));
}

}  // namespace
}  // namespace quillop::task_scheduler

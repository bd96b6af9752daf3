/*
 * Tests how the scheduler controller arms a task's loop, refuses to, restores loops at startup and
 * is published to the program. The usual path is to write tasks, open the store, store the
 * application handle and call `start`, then judge the result by `is_armed`, the emitted events and
 * the captured log. Tasks must be written before the store opens, and the handle must be stored
 * before arming if the test expects events. Tests with several cases build a new harness for each,
 * so that loops, claims and the shutdown flag do not carry over.
 */
#include "task_scheduler/controller.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json/serialize.hpp>

#include "support/log_capture.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_scheduler/scheduler_support.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {
namespace {

using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using testing::running_task;
using testing::SchedulerHarness;

// With a handle stored, one such event goes out per loop spawned. Refused and repeated starts emit
// none, so the tests count these events to count armings.
constexpr std::string_view kStarted = "cron:scheduler-started";

class ControllerTest : public ::testing::Test {
 protected:
  // Takes the task control lock itself and blocks the test thread. Called while the test holds
  // that lock, it would not return; `start_with_control_held` is for that.
  std::expected<void, std::string> start(std::string const& id) {
    return harness.run(harness.controller().start(id));
  }
  bool armed(std::string const& id) { return harness.run(harness.controller().is_armed(id)); }

  // A task ahead of its due time, so that its loop stays asleep while the test looks.
  static Task waiting_task(std::string id) {
    auto task = running_task(std::move(id));
    task.execution_mode = TaskExecutionMode::scheduled;
    // One hour past the base time: 1'700'000'000'000 + 3'600'000 = 1'700'003'600'000 milliseconds.
    task.dispatch_at = 1'700'000'000'000 + 3'600'000;
    // The missing interval also matters to the test that expects "intervalMinutes":0 in the arming
    // event.
    task.interval_minutes.reset();
    return task;
  }

  void set_status(std::string const& id, TaskStatus status) {
    task_store::TaskUpdateStatusInput input;
    input.id = id;
    input.status = status;
    auto changed = harness.run(harness.store()->update_status(std::move(input)));
    // A fatal assertion leaves this helper but not the test that called it, which carries on with
    // the failure recorded.
    ASSERT_TRUE(changed.has_value()) << changed.error();
  }

  void put_entry(std::string const& id, TaskExecutionState state) {
    auto claimed = harness.run(claim_execution_if_open(*harness.core(), id));
    ASSERT_TRUE(claimed.has_value());
    harness.run(
        [](CoreRef core, std::string id, TaskExecutionState state) -> boost::asio::awaitable<void> {
          auto guard = co_await core->executions->lock.write();
          auto& entry = core->executions->entries.at(id);
          entry.state = state;
          entry.canceled =
              state == TaskExecutionState::stopping || state == TaskExecutionState::stop_failed;
        }(harness.core(), id, state));
  }

  // Declared before the harness and so destroyed after it, which keeps the capture in place for
  // lines logged while the harness shuts down.
  test_support::LogCapture logs;
  SchedulerHarness harness;
};

TEST_F(ControllerTest, ArmingARunningTaskSpawnsItsLoopAndAnnouncesIt) {
  auto task = running_task("t1");
  task.interval_minutes = 15;
  task.execution_count = 4;
  task.last_executed_at = 1'700'000'000'000;
  harness.write_tasks({task});
  harness.open_store();
  harness.store_app_handle();
  ASSERT_TRUE(start("t1").has_value());
  EXPECT_TRUE(armed("t1"));
  // The counters come from the stored task: four executions and 15 minutes go in above and come
  // out here.
  EXPECT_EQ(harness.events().payload_texts(kStarted),
            std::vector<std::string>{R"({"executionCount":4,"intervalMinutes":15,"taskId":"t1"})"});
  EXPECT_EQ(logs.count(log::LogLevel::info, "[task-scheduler] armed task=t1"), 1u);
  // An id the store does not know is simply not armed; the question itself does not fail.
  EXPECT_FALSE(armed("other"));
}

TEST_F(ControllerTest, ArmingAnArmedTaskChangesNothing) {
  harness.write_tasks({waiting_task("t1")});
  harness.open_store();
  harness.store_app_handle();
  ASSERT_TRUE(start("t1").has_value());
  // The first loop must be asleep before the second start, so that it is already counted in the
  // sleeper check at the end.
  ASSERT_TRUE(harness.wait_for_sleepers(1));
  // A repeated start reports success, not an error, and emits no second event.
  ASSERT_TRUE(start("t1").has_value());
  EXPECT_EQ(harness.events().named(kStarted).size(), 1u);
  EXPECT_EQ(logs.count("[task-scheduler] armed task=t1"), 1u);
  // Still the one loop: one sleeper on the clock.
  EXPECT_TRUE(armed("t1"));
  EXPECT_EQ(harness.clock().sleeper_count(), 1u);
}

TEST_F(ControllerTest, ArmingAfterTheLoopEndedReplacesTheStaleHandle) {
  auto task = running_task("t1");  // due two seconds after each evaluation
  harness.write_tasks({task});
  harness.open_store();
  harness.store_app_handle();
  ASSERT_TRUE(start("t1").has_value());
  // The loop must have begun its wait while the task was still running. Otherwise it could meet
  // the changed status on its first look, and the exit at the due time would go untested.
  ASSERT_FALSE(harness.wait_for_sleeps(1).empty());
  // The store's neighbours here do not stop the loop, so it finds the task stopped at its due time.
  set_status("t1", TaskStatus::verifying);
  harness.clock().advance(std::chrono::seconds(2));
  ASSERT_TRUE(logs.wait_for("[task-scheduler] loop exited task=t1"));
  // The loop's handle may still count as live for a moment after the exit line is logged, so the
  // answer is polled.
  ASSERT_TRUE(test_support::eventually([&] { return !armed("t1"); }));
  // Back to running first, because arming refuses a task in another status.
  set_status("t1", TaskStatus::running);
  ASSERT_TRUE(start("t1").has_value());
  EXPECT_TRUE(armed("t1"));
  // The second event shows that a new loop was spawned; a start that took the old handle for a
  // live one would have left the count at 1.
  EXPECT_EQ(harness.events().named(kStarted).size(), 2u);
  EXPECT_EQ(logs.count("[task-scheduler] armed task=t1"), 2u);
}

TEST_F(ControllerTest, ArmingRefusesWhatCannotRunAndLeavesNoLoop) {
  // `task` builds the stored task, `id` is what gets started, and the two differ in the "missing"
  // case alone. An empty `before` means there is nothing to prepare.
  struct Case {
    std::string name;
    std::function<Task()> task;
    std::function<void(SchedulerHarness&)> before;  // after the store is open
    std::string id;
    std::string error;
  };
  std::vector<Case> const cases{
      {"scheduled without dispatchAt",
       [] {
         auto t = running_task("t1");
         t.execution_mode = TaskExecutionMode::scheduled;
         return t;
       },
       {},
       "t1",
       "Scheduled task requires dispatchAt"},
      {"blank cron",
       [] {
         auto t = running_task("t1");
         t.execution_mode = TaskExecutionMode::recurring;
         t.cron_expression = "";
         return t;
       },
       {},
       "t1",
       "Invalid cron expression '': expected 5-7 fields, got 0"},
      {"not running",
       [] {
         auto t = running_task("t1");
         t.status = TaskStatus::stopped;
         return t;
       },
       {},
       "t1",
       "task t1 is not running"},
      {"deleted",
       [] {
         auto t = running_task("t1");
         // The status is not touched, so it is the deleted flag that brings the refusal, in the
         // same words as for a stopped task.
         t.deleted = true;
         t.deleted_at = 2'000;
         return t;
       },
       {},
       "t1",
       "task t1 is not running"},
      {"missing", [] { return running_task("t1"); }, {}, "nope", "task not found: nope"},
      {"run-now execution without a loop", [] { return running_task("t1"); },
       [](SchedulerHarness& h) {
         // Claims the execution slot without arming, which leaves a running execution that no loop
         // accounts for.
         auto claimed = h.run(claim_execution_if_open(*h.core(), "t1"));
         ASSERT_TRUE(claimed.has_value());
       },
       "t1", "task t1 has an unresolved running execution"},
      {"shutting down", [] { return running_task("t1"); },
       [](SchedulerHarness& h) { h.core()->shutting_down->store(true); }, "t1",
       std::string(kShuttingDown)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerHarness local;
    local.write_tasks({c.task()});
    local.open_store();
    // With a handle stored, the missing arming event below is due to the refusal and not to the
    // lack of an application.
    local.store_app_handle();
    if (c.before) c.before(local);
    auto started = local.run(local.controller().start(c.id));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_FALSE(local.run(local.controller().is_armed(c.id)));
    EXPECT_TRUE(local.events().named(kStarted).empty());
  }
}

TEST_F(ControllerTest, AStopUnderWayIsRefusedEvenWithALiveLoop) {
  // A live loop alone would make the second start succeed, as in the test of the armed task. The
  // stop state has to be checked ahead of that shortcut.
  for (auto state : {TaskExecutionState::stopping, TaskExecutionState::stop_failed}) {
    SchedulerHarness local;
    local.write_tasks({waiting_task("t1")});
    local.open_store();
    ASSERT_TRUE(local.run(local.controller().start("t1")).has_value());
    // The claim creates the entry that `at` needs below; without it `at` would throw. The entry is
    // then moved to the stop state by hand, under the write lock.
    auto claimed = local.run(claim_execution_if_open(*local.core(), "t1"));
    ASSERT_TRUE(claimed.has_value());
    local.run([](CoreRef core, TaskExecutionState state) -> boost::asio::awaitable<void> {
      auto guard = co_await core->executions->lock.write();
      core->executions->entries.at("t1").state = state;
    }(local.core(), state));
    auto started = local.run(local.controller().start("t1"));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "task t1 has an unresolved " +
                                   std::string(task_center::spelling(state)) + " execution");
    // The refusal leaves the existing loop as it was.
    EXPECT_TRUE(local.run(local.controller().is_armed("t1")));
  }
}

TEST_F(ControllerTest, ATaskWithoutAnIntervalIsAnnouncedWithZero) {
  harness.write_tasks({waiting_task("t1")});
  harness.open_store();
  harness.store_app_handle();
  ASSERT_TRUE(start("t1").has_value());
  EXPECT_EQ(harness.events().payload_texts(kStarted),
            std::vector<std::string>{R"({"executionCount":0,"intervalMinutes":0,"taskId":"t1"})"});
}

TEST_F(ControllerTest, WithoutAnApplicationHandleArmingLogsAndEmitsNothing) {
  harness.write_tasks({waiting_task("t1")});
  harness.open_store();
  // The application is needed for the announcement, not for arming, so the start succeeds and the
  // log line is still written.
  ASSERT_TRUE(start("t1").has_value());
  EXPECT_TRUE(armed("t1"));
  EXPECT_TRUE(harness.events().all().empty());
  EXPECT_EQ(logs.count("[task-scheduler] armed task=t1"), 1u);
}

TEST_F(ControllerTest, WithoutAStoreArmingFails) {
  // The store was not opened, and the failure comes back as an error value.
  auto started = start("t1");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "task store not initialized");
}

TEST_F(ControllerTest, StartWaitsForTheTaskControlLock) {
  harness.write_tasks({waiting_task("t1")});
  harness.open_store();
  // While this guard lives, the start spawned next has to wait, and the task stays unarmed.
  auto held = harness.run(acquire_task_control(*harness.core(), "t1"));
  auto starting = harness.runtime().spawn(harness.controller().start("t1"));
  EXPECT_FALSE(starting.is_finished());
  EXPECT_FALSE(armed("t1"));
  // The holder arms under its own hold without waiting.
  ASSERT_TRUE(harness.run(harness.controller().start_with_control_held("t1", held)).has_value());
  { auto released = std::move(held); }
  // Once the guard is released, the waiting start gets the lock, finds the task armed by the
  // holder and succeeds. The outer result is the join's and the inner one the start's, so both are
  // checked.
  auto joined = harness.run(starting.join());
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->has_value());
  // Two starts succeeded but one loop was armed.
  EXPECT_EQ(logs.count("[task-scheduler] armed task=t1"), 1u);
}

TEST_F(ControllerTest, InitializeRearmsRunningTasksAndBlocksThoseItCannot) {
  // A task with a managed kind is restored like a plain one.
  auto managed = waiting_task("managed");
  managed.managed_kind = "memory-auto-update";
  auto loop = running_task("loop");
  loop.execution_mode = TaskExecutionMode::scheduled;  // without dispatchAt
  auto stopped = waiting_task("stopped");
  stopped.status = TaskStatus::stopped;
  auto deleted = waiting_task("deleted");
  deleted.deleted = true;
  deleted.deleted_at = 2'000;
  harness.write_tasks({waiting_task("plain"), managed, loop, stopped, deleted});
  harness.open_store();
  // Of the five tasks, "plain" and "managed" are armed, "loop" fails and becomes blocked, and the
  // stopped and deleted ones are passed over.
  harness.run(harness.controller().initialize(harness.app()));

  EXPECT_TRUE(armed("plain"));
  EXPECT_TRUE(armed("managed"));
  EXPECT_FALSE(armed("stopped"));
  EXPECT_FALSE(armed("deleted"));
  EXPECT_FALSE(armed("loop"));
  EXPECT_EQ(logs.level_of(
                "[task-scheduler] failed to restore task loop: Scheduled task requires dispatchAt"),
            log::LogLevel::error);
  auto blocked = harness.get("loop");
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->status, TaskStatus::blocked);
  ASSERT_FALSE(blocked->status_history.empty());
  auto const& last = blocked->status_history.back();
  // The history message is the arming error behind a fixed prefix, so the reason is kept with the
  // task as well as in the log.
  EXPECT_EQ(last.message, "Task scheduler recovery failed: Scheduled task requires dispatchAt");
  EXPECT_EQ(last.actor, task_center::TransitionActor::system);
  EXPECT_EQ(last.source, task_center::TransitionSource::scheduler);

  // The handle was stored first, so the arming events went out; readiness comes last.
  auto events = harness.events().all();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "task:scheduler-ready");
  EXPECT_EQ(boost::json::serialize(events.back().payload), "{}");
  // Two events for "plain" and "managed"; the failed "loop" announced nothing.
  EXPECT_EQ(harness.events().named(kStarted).size(), 2u);
}

TEST_F(ControllerTest, InitializeArmsADetectorTaskOnlyAfterItsActivationIsRecovered) {
  struct Case {
    std::string name;
    std::expected<TriggerRuntimeState, std::string> state;
    bool armed;
  };
  std::vector<Case> const cases{
      {"nothing pending", TriggerRuntimeState{}, true},
      {"state unreadable", std::unexpected(std::string("parse trigger-state.json: bad")), false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerHarness local;
    auto triggers = std::make_shared<testing::TriggerScript>();
    triggers->set_state(c.state);
    // The scripted trigger states have to be in place before the store is opened and the
    // controller starts recovery.
    local.set_triggers(triggers);
    local.write_tasks({testing::with_command_detector(waiting_task("t1")), waiting_task("plain")});
    local.open_store();
    local.run(local.controller().initialize(local.app()));
    EXPECT_EQ(local.run(local.controller().is_armed("t1")), c.armed);
    // The task without a detector is armed in both cases: an unreadable trigger state holds back
    // its own task and not the others.
    EXPECT_TRUE(local.run(local.controller().is_armed("plain")));
    // Readiness is announced even when a task could not be recovered.
    EXPECT_EQ(local.events().named("task:scheduler-ready").size(), 1u);
    if (!c.armed) {
      // Recovery's own refusal, not the arming's.
      EXPECT_FALSE(logs.contains("[task-scheduler] failed to restore task t1"));
    }
  }
}

TEST_F(ControllerTest, InitializeWithoutAStoreOnlyStoresTheHandle) {
  // Initializing without a store logs an error and returns, and no readiness is announced.
  harness.run(harness.controller().initialize(harness.app()));
  EXPECT_EQ(logs.level_of("[task-scheduler] TaskStore is not initialized"), log::LogLevel::error);
  EXPECT_TRUE(harness.events().named("task:scheduler-ready").empty());
  // Later events go through the stored handle.
  harness.run(harness.controller().emit_execution_state("t1"));
  EXPECT_EQ(harness.events().named("cron:execution-state-changed").size(), 1u);
}

TEST(PublishedSchedulerTest, TheFirstPublishedSchedulerStays) {
  SchedulerHarness harness;
  auto first = TaskSchedulerController::create(harness.context());
  auto second = TaskSchedulerController::create(harness.context());
  // The published scheduler belongs to the whole process, so the result depends on which tests ran
  // before and is not asserted.
  bool const published = publish_task_scheduler(first);
  // Another test of this program may have published first; either way the first one stays.
  auto const winner = published_task_scheduler();
  ASSERT_NE(winner, nullptr);
  if (published) {
    EXPECT_EQ(winner, first);
  }
  // By now some scheduler is published in either case, so the second one is refused and the winner
  // stays.
  EXPECT_FALSE(publish_task_scheduler(second));
  EXPECT_EQ(published_task_scheduler(), winner);
}

}  // namespace
}  // namespace quillop::task_scheduler

/*
 * Runs the scheduler loop coroutine against a harness with a manual clock, a task store, scripted
 * trigger state and a scripted detector. A typical test writes its tasks, opens the store, spawns
 * the loop and then alternates between waiting for the loop to ask for a sleep and advancing the
 * clock by that much, so time moves only when the test says so. What the loop did is read back
 * from the stored task, the recorded sleeps, the detector requests, the emitted events and the
 * captured log. Tests that need a clean clock and sleep list for each table row build a local
 * harness; the rest share the one in the fixture. Since the loop runs on the harness runtime, a
 * test has to reach a known point, such as a counted sleep or a finished handle, before it checks
 * state.
 */
#include "task_scheduler/scheduler_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include <boost/json/serialize.hpp>

#include "support/log_capture.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_scheduler/scheduler_support.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler::scheduler_loop_tests {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using testing::running_task;
using testing::SchedulerHarness;
using testing::TriggerScript;
using testing::with_command_detector;

constexpr std::int64_t kStart = 1'700'000'000'000;  // the manual clock's wall time at the start
constexpr std::int64_t kFiveMinutes = 300'000;

// A recurring 5-minute task whose next run is `ahead` from the start.
Task due_in(milliseconds ahead, std::string id = "t1") {
  auto task = running_task(std::move(id));
  task.interval_minutes = 5;
  // The next run is one interval after the last one, so the last run is placed five minutes before
  // the wanted due time. With `ahead` at 2 s this gives kStart - 298'000, and adding 300'000 lands
  // on kStart + 2'000.
  task.last_executed_at = kStart - kFiveMinutes + ahead.count();
  return task;
}

// Holds the state that one test shares between its own body and the loop it spawns. GoogleTest
// builds a new fixture for each test, so sleeps, events and log lines do not carry over from one
// test to the next.
class SchedulerLoopTest : public ::testing::Test {
 protected:
  void open(std::vector<Task> const& tasks) {
    harness.write_tasks(tasks);
    harness.open_store();
  }

  // Hands the loop the fixture's own `wake`, so a test can interrupt a wait through that member.
  // The tests with a local harness pass a new Notify instead, which nothing signals.
  runtime::JoinHandle<void> spawn_loop(std::string id = "t1") {
    return harness.runtime().spawn(run_scheduler_loop(harness.core(), std::move(id), wake));
  }

  // Polls, because the loop finishes on the runtime some time after the clock was advanced.
  // Callers assert the result before they read the final state.
  bool ended(runtime::JoinHandle<void>& loop) {
    return test_support::eventually([&] { return loop.is_finished(); });
  }

  // Walks the loop through its wait: each expected slice is asked for in turn, and the task is
  // still untouched until the last one has passed.
  // `first`: how many sleeps came before.
  void expect_slices(std::vector<milliseconds> const& expected, std::size_t first = 0) {
    // Recorded sleeps pile up over the whole test, so slice i is entry first + i. With `first` at
    // 1, the opening round waits for two sleeps and reads sleeps[1]. Nothing is waited for after
    // the last advance, so the caller has to do that itself, with `ended` or another
    // `wait_for_sleeps`. The task is looked up as "t1", whatever id the loop was given.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("slice " + std::to_string(i));
      auto sleeps = harness.wait_for_sleeps(first + i + 1);
      // The count must match exactly: one entry more would mean that the loop slept again without
      // the clock having moved. A fatal failure here returns from this helper only; the calling
      // test carries on with its next line.
      ASSERT_EQ(sleeps.size(), first + i + 1);
      EXPECT_EQ(sleeps[first + i], expected[i]);
      auto task = harness.get("t1");
      ASSERT_TRUE(task.has_value());
      EXPECT_EQ(task->status, TaskStatus::running);
      EXPECT_FALSE(harness.run(is_executing(*harness.core(), "t1")));
      // Advancing comes last, because it releases the loop. The checks above are only steady while
      // the loop is parked in this slice.
      harness.clock().advance(expected[i]);
    }
  }

  static task_center::StatusTransition last_transition(Task const& task) {
    EXPECT_FALSE(task.status_history.empty());
    // `back()` on an empty vector is undefined, so an empty history records a test failure and
    // yields a default transition, which lets the caller go on.
    return task.status_history.empty() ? task_center::StatusTransition{}
                                       : task.status_history.back();
  }

  // Declared before the harness, so the capture is in place when the harness is built and is
  // destroyed after it.
  test_support::LogCapture logs;
  SchedulerHarness harness;
  // Shared ownership, as the spawned loop keeps its own pointer to the same object.
  std::shared_ptr<runtime::Notify> wake = std::make_shared<runtime::Notify>();
};

// What a due check of these tests ends with while start-up has not stored the handle yet.
constexpr std::string_view kDetectorFailure =
    "Task scheduler execution failed: task scheduler app handle is unavailable";
// Given to the detector as its scripted answer and then expected, word for word, as the message of
// the transition that blocks the task.
constexpr std::string_view kDetectorExit = "Detector exited unsuccessfully: exit status: 1";

// A trigger state two failures in: the next failure blocks a recurring task.
task_trigger::TaskTriggerRuntimeState two_failures_in() {
  task_trigger::TaskTriggerRuntimeState state;
  state.consecutive_failures = 2;
  return state;
}

TEST_F(SchedulerLoopTest, TheWaitGoesInWholeSecondSlicesOfOneToThirtySeconds) {
  struct Case {
    std::string name;
    milliseconds ahead;
    std::vector<milliseconds> slices;
  };
  // For 95.5 s, three slices of 30 s leave 5.5 s, which is cut to 5 s; the remaining 0.5 s is
  // raised to the minimum of one second. The slices add up to 96 s, so the check starts half a
  // second after the due time, never before it.
  std::vector<Case> const cases{
      {"95 s", seconds(95), {seconds(30), seconds(30), seconds(30), seconds(5)}},
      {"95.5 s: the fraction is dropped, then one second",
       milliseconds(95'500),
       {seconds(30), seconds(30), seconds(30), seconds(5), seconds(1)}},
      {"0.4 s sleeps one second", milliseconds(400), {seconds(1)}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A harness for each row, so that the clock is back at the start and sleeps[i] counts from
    // this row's first slice.
    SchedulerHarness local;
    local.write_tasks({with_command_detector(due_in(c.ahead))});
    // The app handle is left unstored on purpose: the due check then fails with kDetectorFailure,
    // which ends the loop and gives the test a visible end to the wait.
    local.open_store();
    auto loop = local.runtime().spawn(
        run_scheduler_loop(local.core(), "t1", std::make_shared<runtime::Notify>()));
    for (std::size_t i = 0; i < c.slices.size(); ++i) {
      auto sleeps = local.wait_for_sleeps(i + 1);
      ASSERT_EQ(sleeps.size(), i + 1);
      EXPECT_EQ(sleeps[i], c.slices[i]) << "slice " << i;
      EXPECT_EQ(local.get("t1")->status, TaskStatus::running);
      local.clock().advance(c.slices[i]);
    }
    // Due: the detector check ran (and, on the idle trigger states, failed).
    ASSERT_TRUE(test_support::eventually([&] { return loop.is_finished(); }));
    auto task = local.get("t1");
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->status, TaskStatus::blocked);
    EXPECT_EQ(last_transition(*task).message, std::string(kDetectorFailure));
  }
}

TEST_F(SchedulerLoopTest, AnIntervalOfFiveMinutesLastRunSixMinutesAgoIsDueFourMinutesLater) {
  auto task = with_command_detector(running_task("t1"));
  task.interval_minutes = 5;
  // The steps of the interval fall one minute before the start and four minutes after it. The
  // missed one is not made up, so the wait is 240 s, or eight slices of 30 s.
  task.last_executed_at = kStart - 6 * 60'000;
  open({task});
  auto loop = spawn_loop();
  expect_slices(std::vector<milliseconds>(8, seconds(30)));
  ASSERT_TRUE(ended(loop));
  EXPECT_EQ(harness.get("t1")->status, TaskStatus::blocked);
  // The clock moves only by the slices advanced above, so this confirms that they add up to the
  // due time exactly.
  EXPECT_EQ(harness.clock().system_now().count(), kStart + 4 * 60'000);
}

TEST_F(SchedulerLoopTest, AFailedDetectorCheckBlocksTheTaskAndFreesTheSlot) {
  auto triggers = std::make_shared<TriggerScript>();
  // Two failures are already on record, so the single scripted failure below becomes the third,
  // the count that blocks this recurring task.
  triggers->set_record(two_failures_in());
  harness.set_triggers(triggers);
  harness.detector().answer_failure("detector_nonzero_exit", std::string(kDetectorExit));
  open({with_command_detector(due_in(seconds(2)))});
  harness.store_app_handle();
  auto loop = spawn_loop();
  expect_slices({seconds(2)});
  ASSERT_TRUE(ended(loop));
  auto task = harness.get("t1");
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->status, TaskStatus::blocked);
  auto const last = last_transition(*task);
  EXPECT_EQ(last.message, std::string(kDetectorExit));
  EXPECT_EQ(last.actor, task_center::TransitionActor::system);
  EXPECT_EQ(last.source, task_center::TransitionSource::scheduler);
  EXPECT_EQ(triggers->record().consecutive_failures, 3u);
  EXPECT_FALSE(harness.run(is_executing(*harness.core(), "t1")));
  // The interface saw the check begin and its slot go.
  EXPECT_EQ(harness.events().payload_texts("cron:execution-state-changed"),
            (std::vector<std::string>{R"({"error":null,"state":"checking","taskId":"t1"})",
                                      R"({"error":null,"state":null,"taskId":"t1"})"}));
}

TEST_F(SchedulerLoopTest, ADetectorCheckGetsTheDueTimeAndAnAnswerToGoOnStartsTheNextPass) {
  auto triggers = std::make_shared<TriggerScript>();
  harness.set_triggers(triggers);
  open({with_command_detector(due_in(seconds(2)))});
  harness.store_app_handle();
  auto loop = spawn_loop();
  expect_slices({seconds(2)});
  // A quiet answer goes on: the next pass waits for the next step of the interval, five
  // minutes on, and checks again then.
  ASSERT_EQ(harness.wait_for_sleeps(2).size(), 2u);
  ASSERT_EQ(harness.detector().requests().size(), 1u);
  EXPECT_EQ(harness.detector().requests()[0].scheduled_at, kStart + 2'000);
  EXPECT_EQ(triggers->record().check_count, 1u);
  EXPECT_FALSE(loop.is_finished());
  // A third failure in a row ends the loop.
  triggers->set_record(two_failures_in());
  harness.detector().answer_failure("detector_nonzero_exit", std::string(kDetectorExit));
  // The 2 s sleep came before these, hence `first` at 1. Ten slices of 30 s lead from kStart +
  // 2'000 to kStart + 302'000, the due time of the second request.
  expect_slices(std::vector<milliseconds>(10, seconds(30)), 1);
  ASSERT_TRUE(ended(loop));
  auto const requests = harness.detector().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].scheduled_at, kStart + 302'000);
  EXPECT_EQ(harness.get("t1")->status, TaskStatus::blocked);
}

TEST_F(SchedulerLoopTest, ABackOffLaterThanTheDueTimeHoldsTheCheckBack) {
  auto triggers = std::make_shared<TriggerScript>();
  auto state = two_failures_in();
  // The interval alone would be due after 2 s. The later of the two times wins, so the loop waits
  // 95 s, cut into 30, 30, 30 and 5.
  state.backoff_until = kStart + 95'000;
  triggers->set_record(state);
  harness.set_triggers(triggers);
  harness.detector().answer_failure("detector_nonzero_exit", std::string(kDetectorExit));
  open({with_command_detector(due_in(seconds(2)))});
  harness.store_app_handle();
  auto loop = spawn_loop();
  expect_slices({seconds(30), seconds(30), seconds(30), seconds(5)});
  ASSERT_TRUE(ended(loop));
  auto const requests = harness.detector().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The check is given the time the back-off ended, not the interval's due time of kStart + 2'000.
  EXPECT_EQ(requests[0].scheduled_at, kStart + 95'000);
}

TEST_F(SchedulerLoopTest, AWakeUpAbandonsTheWaitAndStartsANewPass) {
  open({with_command_detector(due_in(seconds(95)))});
  auto loop = spawn_loop();
  // The loop must be asleep before the status changes. Otherwise its first pass could read the new
  // status and end by itself, and the wake-up would prove nothing.
  ASSERT_EQ(harness.wait_for_sleeps(1).size(), 1u);
  task_store::TaskUpdateStatusInput input;
  input.id = "t1";
  input.status = TaskStatus::verifying;
  ASSERT_TRUE(harness.run(harness.store()->update_status(std::move(input))).has_value());
  // Asleep, the loop has not seen the change; the wake-up makes it look at once.
  EXPECT_FALSE(loop.is_finished());
  wake->notify_one();
  ASSERT_TRUE(ended(loop));
  // The clock was never advanced, so only the wake-up can have ended the wait. A count of one
  // shows that the new pass saw a task no longer running and returned without sleeping again.
  EXPECT_EQ(harness.recording_clock().sleeps().size(), 1u);
  EXPECT_EQ(harness.get("t1")->status, TaskStatus::verifying);
}

TEST_F(SchedulerLoopTest, AnOverlapIsSkippedWithAPauseUnderTheControlLock) {
  struct Case {
    std::string name;
    Task task;
    std::string warning;
  };
  std::vector<Case> const cases{
      {"run", due_in(seconds(2)), "[task-scheduler] overlap skipped task=t1"},
      {"detector check", with_command_detector(due_in(seconds(2))),
       "[task-scheduler] detector overlap skipped task=t1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerHarness local;
    local.write_tasks({c.task});
    local.open_store();
    // A manual run holds the slot.
    auto manual = local.run(claim_execution_if_open(*local.core(), "t1"));
    ASSERT_TRUE(manual.has_value());
    auto loop = local.runtime().spawn(
        run_scheduler_loop(local.core(), "t1", std::make_shared<runtime::Notify>()));
    ASSERT_EQ(local.wait_for_sleeps(1).size(), 1u);
    local.clock().advance(seconds(2));
    auto sleeps = local.wait_for_sleeps(2);
    ASSERT_EQ(sleeps.size(), 2u);
    // The first sleep was the wait of 2 s until the due time; the second is the pause that follows
    // the skipped overlap.
    EXPECT_EQ(sleeps[1], local.context().timings.overlap_pause);
    EXPECT_EQ(logs.level_of(c.warning), log::LogLevel::warn);
    // The pause keeps the task's control lock, and the manual run keeps its slot.
    EXPECT_FALSE(local.run(try_acquire_task_control(*local.core(), "t1")).has_value());
    EXPECT_TRUE(local.run(execution_is_authorized(*local.core(), "t1", *manual)));
    local.clock().advance(sleeps[1]);
    // Then a new pass, towards the interval's next step (the skipped one is not made up), with
    // the lock free again.
    sleeps = local.wait_for_sleeps(3);
    ASSERT_EQ(sleeps.size(), 3u);
    // The next step is due at kStart + 302'000, so the wait left is well over 30 s and the slice
    // is capped.
    EXPECT_EQ(sleeps[2], seconds(30));
    EXPECT_TRUE(local.run(try_acquire_task_control(*local.core(), "t1")).has_value());
    // The log capture belongs to the fixture and gathers the lines of both rows. One match per row
    // still holds, since neither warning text is contained in the other.
    EXPECT_EQ(logs.count(c.warning), 1u);
    EXPECT_EQ(local.get("t1")->status, TaskStatus::running);
    // The loop is now parked in a 30 s slice and the clock will not move again, so it has to be
    // stopped before its harness goes away.
    loop.abort();
  }
}

TEST_F(SchedulerLoopTest, APassEndsOrBlocksTheTaskBeforeAnyWait) {
  struct Case {
    std::string name;
    std::function<Task()> task;
    std::function<void(TriggerScript&)> triggers;
    TaskStatus status;
    // Compared as a prefix, so the startAt row can leave out the detail that follows "invalid
    // startAt: ".
    std::string message;
    task_center::TransitionSource source;
  };
  auto ended_by = [](std::optional<std::int64_t> deadline, std::optional<std::uint32_t> max,
                     std::uint32_t count) {
    // Captures by value, because the returned function is called from the loop below, long after
    // the parameters of `ended_by` are gone.
    return [=] {
      auto task = running_task("t1");
      task_center::TaskEndConditions conditions;
      conditions.deadline = deadline;
      conditions.max_executions = max;
      task.end_conditions = conditions;
      task.execution_count = count;
      // A task with runs behind it also gets a last run, one minute ago; with a count of zero the
      // field keeps what `running_task` gave it. The first row meets its limit on equality: two
      // runs out of a maximum of two.
      if (count > 0) task.last_executed_at = kStart - 60'000;
      return task;
    };
  };
  std::vector<Case> const cases{
      {"maximum runs reached",
       ended_by(std::nullopt, 2, 2),
       {},
       TaskStatus::done,
       "Task end condition reached",
       task_center::TransitionSource::end_condition},
      {"deadline passed, never run",
       ended_by(kStart - 1, std::nullopt, 0),
       {},
       TaskStatus::done,
       "Task end condition reached",
       task_center::TransitionSource::end_condition},
      {"blank cron",
       [] {
         auto task = running_task("t1");
         task.cron_expression = "";
         return task;
       },
       {},
       TaskStatus::blocked,
       "Invalid cron expression '': expected 5-7 fields, got 0",
       task_center::TransitionSource::scheduler},
      {"startAt unreadable",
       [] {
         auto task = running_task("t1");
         task.start_at = "soon";
         return task;
       },
       {},
       TaskStatus::blocked,
       "invalid startAt: ",
       task_center::TransitionSource::scheduler},
      {"trigger state unreadable", [] { return with_command_detector(running_task("t1")); },
       [](TriggerScript& t) {
         t.set_state(std::unexpected(std::string("read trigger-state.json: denied")));
       },
       TaskStatus::blocked, "Trigger state recovery failed: read trigger-state.json: denied",
       task_center::TransitionSource::scheduler},
      {"test activation pending", [] { return with_command_detector(running_task("t1")); },
       [](TriggerScript& t) {
         TriggerRuntimeState state;
         state.pending_activation =
             PendingActivation{.event_id = "e1",
                               .invocation_cause = DetectorInvocationCause::test,
                               .queue_id = std::nullopt,
                               .payload = nullptr};
         t.set_state(state);
       },
       TaskStatus::blocked,
       "Trigger recovery state is invalid: test Detector invocation cannot own a pending "
       "Activation Event",
       task_center::TransitionSource::scheduler},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerHarness local;
    auto triggers = std::make_shared<TriggerScript>();
    // Rows without a trigger script leave this function empty, and calling an empty std::function
    // throws.
    if (c.triggers) c.triggers(*triggers);
    local.set_triggers(triggers);
    local.write_tasks({c.task()});
    local.open_store();
    // Run to its end instead of being spawned. Nothing here advances the clock, so the loop has to
    // return without needing any wait.
    local.run(run_scheduler_loop(local.core(), "t1", std::make_shared<runtime::Notify>()));
    auto task = local.get("t1");
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->status, c.status);
    auto const last = last_transition(*task);
    ASSERT_TRUE(last.message.has_value());
    EXPECT_TRUE(last.message->starts_with(c.message)) << *last.message;
    EXPECT_EQ(last.actor, task_center::TransitionActor::system);
    EXPECT_EQ(last.source, c.source);
    EXPECT_TRUE(local.recording_clock().sleeps().empty());
    EXPECT_TRUE(local.detector().requests().empty());
  }
}

TEST_F(SchedulerLoopTest, TheLoopEndsQuietlyWhenThereIsNothingToRun) {
  struct Case {
    std::string name;
    // Each row prepares its own harness, as the rows differ in whether a store exists at all and
    // in what is set before the loop starts.
    std::function<void(SchedulerHarness&)> setup;
    std::string id;
  };
  std::vector<Case> const cases{
      {"shutting down",
       [](SchedulerHarness& h) {
         h.write_tasks({due_in(seconds(2))});
         h.open_store();
         h.core()->shutting_down->store(true);
       },
       "t1"},
      {"no store", [](SchedulerHarness&) {}, "t1"},
      {"no such task",
       [](SchedulerHarness& h) {
         h.write_tasks({due_in(seconds(2))});
         h.open_store();
       },
       "other"},
      {"not running",
       [](SchedulerHarness& h) {
         auto task = due_in(seconds(2));
         task.status = TaskStatus::todo;
         h.write_tasks({task});
         h.open_store();
       },
       "t1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerHarness local;
    c.setup(local);
    local.run(run_scheduler_loop(local.core(), c.id, std::make_shared<runtime::Notify>()));
    EXPECT_TRUE(local.recording_clock().sleeps().empty());
    // The row without a store has no task to read back. In the others, including the one that asks
    // for the id "other", "t1" must have gained no new history entry.
    if (local.store()) {
      auto task = local.get("t1");
      ASSERT_TRUE(task.has_value());
      EXPECT_EQ(task->status_history.size(), due_in(seconds(2)).status_history.size());
    }
  }
}

TEST_F(SchedulerLoopTest, TheRetryDecisionGoesOnOnlyWhileTheTaskStillRuns) {
  // Of the three ids used below, "t1" is running, "idle" is stored but not running, and "gone" is
  // not in the store.
  open({due_in(seconds(95)), [] {
          auto task = due_in(seconds(95), "idle");
          task.status = TaskStatus::todo;
          return task;
        }()});
  auto& store = *harness.store();
  auto const& core = *harness.core();
  std::expected<void, std::string> const failed = std::unexpected(std::string("disk full"));

  // A change that succeeded ends the loop at once.
  EXPECT_FALSE(
      harness.run(retry_running_scheduler_after_transition_failure(core, {}, store, "t1", *wake)));
  // A failed change of a task that left "running" (or is gone) ends it too.
  EXPECT_FALSE(harness.run(
      retry_running_scheduler_after_transition_failure(core, failed, store, "idle", *wake)));
  EXPECT_FALSE(harness.run(
      retry_running_scheduler_after_transition_failure(core, failed, store, "gone", *wake)));
  EXPECT_TRUE(harness.recording_clock().sleeps().empty());
  EXPECT_EQ(logs.level_of("[task-scheduler] task=idle terminal transition failed: disk full"),
            log::LogLevel::error);

  // Still running: a pause, then another pass.
  auto paused = harness.runtime().spawn(
      retry_running_scheduler_after_transition_failure(core, failed, store, "t1", *wake));
  auto sleeps = harness.wait_for_sleeps(1);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], core.timings().transition_retry_pause);
  EXPECT_FALSE(paused.is_finished());
  harness.clock().advance(sleeps[0]);
  auto joined = harness.run(paused.join());
  ASSERT_TRUE(joined.has_value());
  // Two results are nested here: `joined` says whether the spawned task completed, and the bool
  // inside it is the decision to make another pass.
  EXPECT_TRUE(*joined);

  // A wake-up cuts the pause short.
  auto woken = harness.runtime().spawn(
      retry_running_scheduler_after_transition_failure(core, failed, store, "t1", *wake));
  // The sleep list still contains the first pause, so the second call is asleep once two entries
  // are there. The clock then stays put, which leaves the wake-up as the only way out of the
  // pause.
  ASSERT_EQ(harness.wait_for_sleeps(2).size(), 2u);
  wake->notify_one();
  joined = harness.run(woken.join());
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(*joined);
}

TEST_F(SchedulerLoopTest, StatusFunctionsUnderTheHeldLockEndTheTask) {
  open({due_in(seconds(95), "a"), due_in(seconds(95), "b")});
  auto& store = *harness.store();
  auto a = harness.get("a");
  auto b = harness.get("b");
  {
    // The guard lives until the end of this block, so the lock is held for the whole status change
    // and released before the next one.
    auto control = harness.run(acquire_task_control(*harness.core(), "a"));
    ASSERT_TRUE(harness.run(block_task_with_control_held("Stuck", store, *a, control)).has_value());
  }
  {
    auto control = harness.run(acquire_task_control(*harness.core(), "b"));
    ASSERT_TRUE(
        harness
            .run(finish_task_with_control_held("Task execution completed", store, *b, control,
                                               task_center::TransitionSource::end_condition))
            .has_value());
  }
  auto blocked = harness.get("a");
  EXPECT_EQ(blocked->status, TaskStatus::blocked);
  EXPECT_EQ(last_transition(*blocked).message, "Stuck");
  EXPECT_EQ(last_transition(*blocked).source, task_center::TransitionSource::scheduler);
  auto done = harness.get("b");
  EXPECT_EQ(done->status, TaskStatus::done);
  EXPECT_EQ(last_transition(*done).message, "Task execution completed");
  EXPECT_EQ(last_transition(*done).source, task_center::TransitionSource::end_condition);
  // An illegal change is the store's error, unchanged.
  auto again = harness.run(block_task("Stuck again", store, *done));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("invalid transition from done to blocked"), std::string::npos)
      << again.error();
}

}  // namespace
}  // namespace quillop::task_scheduler::scheduler_loop_tests

namespace quillop::task_scheduler::scheduler_loop_tests {
namespace {

TEST_F(SchedulerLoopTest, ADueRunIsClaimedReservedAndHandedToItsOwnTask) {
  // This task has no detector command, so reaching the due time leads to a run and not to a check.
  open({due_in(seconds(2))});
  harness.store_app_handle();
  auto loop = spawn_loop();
  expect_slices({seconds(2)});
  ASSERT_TRUE(ended(loop));
  auto events = harness.events().all();
  std::vector<std::string> names;
  for (auto const& event : events) names.push_back(event.name);
  // The loop's own event (the claimed, reserved run) comes before the run's; the run, without
  // sidecars here, fails its turn and settles its claim.
  EXPECT_EQ(names,
            (std::vector<std::string>{"cron:execution-state-changed", "cron:execution-starting",
                                      "cron:execution-complete", "cron:execution-error",
                                      "cron:execution-state-changed"}));
  // The comparison above does not stop the test when it fails, and `front()` and `back()` need at
  // least one event.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(boost::json::serialize(events.front().payload),
            R"({"error":null,"state":"running","taskId":"t1"})");
  EXPECT_EQ(boost::json::serialize(events.back().payload),
            R"({"error":null,"state":null,"taskId":"t1"})");
  EXPECT_FALSE(harness.run(is_executing(*harness.core(), "t1")));
  auto task = harness.get("t1");
  ASSERT_TRUE(task.has_value());
  // The reservation bound a session; the run was counted once and its failure blocked the task.
  EXPECT_EQ(task->session_ids.size(), 1u);
  EXPECT_EQ(task->execution_count, 1u);
  EXPECT_EQ(task->status, TaskStatus::blocked);
  EXPECT_EQ(last_transition(*task).message, "SidecarManager state not available");
}

}  // namespace
}  // namespace quillop::task_scheduler::scheduler_loop_tests

namespace quillop::task_scheduler::scheduler_loop_tests {
namespace {

TEST_F(SchedulerLoopTest, ALoopAbortedBeforeTheHandOffGivesItsClaimBack) {
  auto task = due_in(seconds(2));
  // Ties the run to the existing session "s1", so that its reservation needs exactly the session
  // that the test holds below.
  task.run_mode = task_center::TaskRunMode::single_session;
  task.preselected_session_id = "s1";
  task.session_ids = {"s1"};
  open({task});
  harness.store_app_handle();
  // The reservation of the run's session waits for this hold.
  auto hold = harness.run(harness.session_lifecycle().acquire({"s1"}));
  auto loop = spawn_loop();
  expect_slices({seconds(2)});
  // The abort has to come after the claim is taken; any earlier and there would be no claim to
  // give back.
  ASSERT_TRUE(
      test_support::eventually([&] { return harness.run(is_executing(*harness.core(), "t1")); }));
  EXPECT_FALSE(loop.is_finished());
  loop.abort();
  ASSERT_TRUE(ended(loop));
  // The claim goes, and the interface hears of it; nothing ran.
  ASSERT_TRUE(
      test_support::eventually([&] { return !harness.run(is_executing(*harness.core(), "t1")); }));
  // Polled, since the event may arrive after the slot is seen to be free.
  ASSERT_TRUE(test_support::eventually(
      [&] { return harness.events().named("cron:execution-state-changed").size() == 1; }));
  // The single event is the release. No "running" state was announced, because that event follows
  // the reservation, which never finished.
  EXPECT_EQ(harness.events().payload_texts("cron:execution-state-changed"),
            std::vector<std::string>{R"({"error":null,"state":null,"taskId":"t1"})"});
  EXPECT_TRUE(harness.events().named("cron:execution-starting").empty());
  // The task-control lock went with the loop.
  EXPECT_TRUE(harness.run(try_acquire_task_control(*harness.core(), "t1")).has_value());
  EXPECT_EQ(harness.get("t1")->execution_count, 0u);
}

}  // namespace
}  // namespace quillop::task_scheduler::scheduler_loop_tests

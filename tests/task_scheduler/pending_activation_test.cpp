// A stored activation becomes at most one run: counted ones are only settled, live ones waited
// for, others bound (reusing their queue id) and run; start-up reconciles them before arming.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_scheduler/pending_activation.hpp"

namespace quillop::task_scheduler {
namespace {

using namespace std::chrono_literals;
using control_testing::control_task;
using control_testing::ControlFixture;
using control_testing::pending_activation;
using control_testing::run_entry;
using control_testing::with_command_detector;
using task_center::Task;
using task_center::TaskStatus;

// Leaves the backoff value-initialized, so a seeded state differs from an empty one in its pending
// activation alone.
TriggerRuntimeState pending_state(PendingActivation activation) {
  return TriggerRuntimeState{.pending_activation = std::move(activation), .backoff_until = {}};
}

class PendingActivationTest : public ::testing::Test, protected ControlFixture {
 protected:
  Task detector_task(TaskStatus status) { return with_command_detector(control_task("t", status)); }
  // The coroutine lambda captures nothing and takes its inputs by value. Its parameters live in
  // the coroutine frame, whereas captures would die with the closure when this function returns
  // while the dispatch is still suspended. The task handed over is a bare running "t", whatever
  // status the test gave the stored one.
  std::future<RunResult> start_dispatch(PendingActivation activation, bool check_now) {
    auto body = [](CoreRef core, PendingActivation activation,
                   bool check_now) -> boost::asio::awaitable<RunResult> {
      auto task = control_task("t", TaskStatus::running);
      co_return co_await dispatch_pending_activation(core, task, std::move(activation), check_now);
    };
    return start(body(core(), std::move(activation), check_now));
  }
  // Blocks on real time for at most 20 seconds and turns a stuck dispatch into an ordinary error
  // text, so the caller's assertions fail with a message instead of the test waiting forever.
  RunResult dispatch(PendingActivation activation, bool check_now) {
    auto future = start_dispatch(std::move(activation), check_now);
    if (future.wait_for(20s) != std::future_status::ready)
      return std::unexpected(std::string("dispatch hung"));
    return future.get();
  }
  // True means start-up reconciled the activation, or found nothing in its way; false means its
  // state could not be read or settled.
  bool recover(Task const& task) { return run(recover_activation_at_startup(core(), task)); }
  // Picks the bindings out of the recorded trigger calls, in call order. An item reads "bind",
  // task id, event id, queue id, as in "bind t e1 q9", so a test can check which queue id was
  // used.
  std::vector<std::string> binds() {
    std::vector<std::string> out;
    for (auto const& call : triggers().calls())
      if (call.starts_with("bind ")) out.push_back(call);
    return out;
  }

  test_support::LogCapture log_;
};

// The task's last_activation_event_id equals the pending event id "e1", which marks the run as
// already counted. Dispatching must then clear the stored activation without claiming or binding
// anything, even for a stopped task on check-now.
TEST_F(PendingActivationTest, an_activation_whose_run_already_counted_is_only_settled) {
  struct Case {
    std::string name;
    TaskStatus status;
    bool check_now;
    // The expected stop flag of the result: settling for a running task lets its loop go on, while
    // a stopped task's result still says stop.
    bool stop;
  } const cases[] = {
      {"running task", TaskStatus::running, false, false},
      {"stopped task, check now", TaskStatus::stopped, true, true},
  };
  for (auto const& c : cases) {
    // A new fixture for each case, because the recorded calls, trigger state and executions
    // entries would otherwise carry over and spoil the exact call list below.
    ControlFixture fixture;
    auto task = with_command_detector(control_task("t", c.status));
    task.last_activation_event_id = "e1";
    fixture.open({task});
    fixture.triggers().set_state("t", pending_state(pending_activation("e1")));
    auto body = [](CoreRef core, Task task, bool check_now) -> boost::asio::awaitable<RunResult> {
      co_return co_await dispatch_pending_activation(core, task, pending_activation("e1"),
                                                     check_now);
    };
    auto result = fixture.run(body(fixture.core(), task, c.check_now));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(result->stop, c.stop) << c.name;
    // The whole list is compared, so a stray bind or a second read fails here as well as a missing
    // settle.
    EXPECT_EQ(fixture.triggers().calls(), (std::vector<std::string>{"read t", "settle t e1"}))
        << c.name;
    EXPECT_FALSE(fixture.triggers().pending("t")) << c.name;
    EXPECT_FALSE(fixture.entry("t")) << c.name;
  }
}

// The settle error comes back unchanged as the dispatch's error, and the activation stays stored,
// so a later attempt still finds it and can settle it.
TEST_F(PendingActivationTest, a_failed_settlement_of_a_counted_activation_keeps_it) {
  auto task = detector_task(TaskStatus::running);
  task.last_activation_event_id = "e1";
  open({task});
  triggers().set_state("t", pending_state(pending_activation("e1")));
  triggers().fail_settle("write trigger-state.json: disk full");
  auto result = dispatch(pending_activation("e1"), false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "write trigger-state.json: disk full");
  EXPECT_TRUE(triggers().pending("t"));
}

// The stored activation is "other" in all four cases and has to survive. The first three cases are
// decided from the task store before the trigger state is touched, hence their empty call lists;
// the fourth reads the state, finds a different event id and does nothing, without asking the loop
// to stop.
TEST_F(PendingActivationTest, nothing_is_dispatched_for_a_gone_task_or_another_activation) {
  auto deleted = detector_task(TaskStatus::running);
  // The status stays running, so the deleted flag alone has to be enough to stop the dispatch.
  deleted.deleted = true;
  struct Case {
    std::string name;
    std::vector<Task> tasks;
    bool stop;
    std::vector<std::string> calls;
  } const cases[] = {
      {"no such task", {}, true, {}},
      {"deleted task", {deleted}, true, {}},
      {"stopped task, scheduled", {detector_task(TaskStatus::stopped)}, true, {}},
      {"another activation pending", {detector_task(TaskStatus::running)}, false, {"read t"}},
  };
  for (auto const& c : cases) {
    ControlFixture fixture;
    fixture.open(c.tasks);
    fixture.triggers().set_state("t", pending_state(pending_activation("other")));
    auto body = [](CoreRef core) -> boost::asio::awaitable<RunResult> {
      // The caller's copy says running even where the stored task is stopped, deleted or absent. A
      // stop result therefore shows that the dispatch looked the task up again and did not rely on
      // its argument.
      auto task = control_task("t", TaskStatus::running);
      co_return co_await dispatch_pending_activation(core, task, pending_activation("e1"), false);
    };
    auto result = fixture.run(body(fixture.core()));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(result->stop, c.stop) << c.name;
    EXPECT_EQ(fixture.triggers().calls(), c.calls) << c.name;
    EXPECT_EQ(fixture.triggers().pending("t")->event_id, "other") << c.name;
    EXPECT_FALSE(fixture.entry("t")) << c.name;
  }
}

// Two refusals of the claim, one after the other on the same fixture. The stored activation is
// bound to "q1" while the entry runs as "manual-run", so the entry is not this activation's own
// execution and must be neither waited for nor replaced.
TEST_F(PendingActivationTest, the_claim_refuses_an_unrelated_execution_and_a_closing_scheduler) {
  open({detector_task(TaskStatus::running)});
  triggers().set_state("t", pending_state(pending_activation("e1", "q1")));
  put_entry("t", run_entry("manual-run"));
  auto taken = dispatch(pending_activation("e1"), false);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "task t is already executing");
  EXPECT_EQ(entry("t")->execution_id, "manual-run");

  // With the foreign entry gone, the shutdown flag is the one remaining reason to refuse the
  // second dispatch.
  remove_entry("t");
  core()->shutting_down->store(true);
  auto closing = dispatch(pending_activation("e1"), false);
  ASSERT_FALSE(closing.has_value());
  EXPECT_EQ(closing.error(), std::string(kShuttingDown));
  // Covers both dispatches: a refused claim comes before binding, so the stored queue id is not
  // touched.
  EXPECT_TRUE(binds().empty());
  EXPECT_FALSE(entry("t"));
}

// The entry's execution id "q1" equals the queue id stored with the activation, so the run is
// already under way. The dispatch polls the entry every 100 ms of manual time until it is gone or
// shutdown begins, and binds nothing.
TEST_F(PendingActivationTest, an_activation_bound_to_a_live_execution_is_waited_for_not_run_again) {
  struct Case {
    std::string name;
    bool shutdown_first;
  } const cases[] = {{"the execution ends", false}, {"shutdown begins", true}};
  for (auto const& c : cases) {
    ControlFixture fixture;
    fixture.open({with_command_detector(control_task("t", TaskStatus::running))});
    // The queue id is in the stored state alone; the activation passed to the dispatch has none.
    // The match with the live entry must therefore come from the state that was read.
    fixture.triggers().set_state("t", pending_state(pending_activation("e1", "q1")));
    fixture.put_entry("t", run_entry("q1"));
    auto body = [](CoreRef core) -> boost::asio::awaitable<RunResult> {
      auto task = control_task("t", TaskStatus::running);
      co_return co_await dispatch_pending_activation(core, task, pending_activation("e1"), false);
    };
    auto waiting = fixture.start(body(fixture.core()));
    for (int poll = 0; poll < 3; ++poll) {
      // The dispatch has to be asleep before the clock moves, or its sleep would start after the
      // advance and the 100 ms count would be off.
      ASSERT_TRUE(fixture.wait_for_sleeper()) << c.name;
      fixture.clock().advance(99ms);
      // At 99 ms the poll is not yet due. The 5 ms of real time give a dispatch that ended too
      // early a chance to show it.
      EXPECT_NE(waiting.wait_for(5ms), std::future_status::ready) << c.name;
      fixture.clock().advance(1ms);
    }
    // Asleep again before the change, so the change is seen at the next poll. The wait holds
    // no control lock.
    ASSERT_TRUE(fixture.wait_for_sleeper()) << c.name;
    auto control = fixture.run(try_acquire_task_control(*fixture.core(), "t"));
    EXPECT_TRUE(control.has_value()) << c.name;
    // The probe's own hold is let go before time moves on, so it cannot influence the poll that
    // follows.
    control.reset();
    if (c.shutdown_first)
      fixture.core()->shutting_down->store(true);
    else
      fixture.remove_entry("t");
    fixture.clock().advance(100ms);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << c.name;
    auto result = waiting.get();
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    // An execution that ended lets the loop go on; a shutdown seen while waiting tells it to stop.
    EXPECT_EQ(result->stop, c.shutdown_first) << c.name;
    auto const calls = fixture.triggers().calls();
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](std::string const& call) {
      return call.starts_with("bind ");
    })) << c.name;
  }
}

// The claim is registered before the binding is written, so a refused binding has to remove the
// entry again; otherwise the task would look as if it were executing for good.
TEST_F(PendingActivationTest, a_refused_binding_gives_the_new_claim_back) {
  open({detector_task(TaskStatus::running)});
  triggers().set_state("t", pending_state(pending_activation("e1")));
  triggers().fail_bind("Task store is read-only because startup validation failed: bad line");
  auto result = dispatch(pending_activation("e1"), false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Task store is read-only because startup validation failed: bad line");
  EXPECT_FALSE(entry("t"));
  // The attempt is recorded although it failed. "bind t e1 " is 10 characters and a hyphenated
  // UUID 36, so the recorded text is 46 long.
  ASSERT_EQ(binds().size(), 1u);
  // A fresh execution id when the activation carries none.
  EXPECT_EQ(binds()[0].size(), std::string("bind t e1 ").size() + 36);
}

// Follows the order claim, bind, reserve. Cancelling during the reservation removes the claim but
// leaves the binding to "q9" in the trigger state, so the next dispatch continues under the same
// queue id and does not make up a new one.
TEST_F(PendingActivationTest,
       a_refused_reservation_keeps_the_binding_and_the_next_dispatch_reuses_its_id) {
  auto task = detector_task(TaskStatus::running);
  // A single-session task with a preselected session makes the reserved session known in advance,
  // so the test can lock it first and park the reservation there.
  task.run_mode = task_center::TaskRunMode::single_session;
  task.preselected_session_id = "held-session";
  open({task});
  // After a restart the activation is still bound to the queue id of its interrupted run.
  triggers().set_state("t", pending_state(pending_activation("e1", "q9")));
  auto hold =
      [](LifecycleRegistry* registry) -> boost::asio::awaitable<std::optional<LifecycleGuard>> {
    std::vector<std::string> keys{"held-session"};
    co_return co_await registry->acquire(std::move(keys));
  };
  auto held = run(hold(&session_lifecycle()));
  auto first = start_dispatch(pending_activation("e1"), false);
  // Once the binding is recorded the claim is in place too, because binding follows it. The
  // reservation cannot finish while "held-session" is locked.
  ASSERT_TRUE(test_support::eventually([&] { return !binds().empty(); }));
  EXPECT_EQ(binds(), std::vector<std::string>{"bind t e1 q9"});
  auto claimed = entry("t");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->execution_id, "q9");
  // A stop withdraws the claim while the reservation waits for the session.
  claimed->canceled = true;
  put_entry("t", *claimed);
  // Frees the session, so the reservation goes on and finds its claim canceled. Doing this before
  // the entry is written back would let the run start.
  held.reset();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  auto refused = first.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::string(kCanceledBeforeDispatch));
  EXPECT_FALSE(entry("t"));
  EXPECT_EQ(triggers().pending("t")->queue_id, "q9");

  auto second = start_dispatch(pending_activation("e1"), false);
  ASSERT_TRUE(test_support::eventually([&] { return binds().size() == 2; }));
  EXPECT_EQ(binds()[1], "bind t e1 q9");
  // With the session free the second dispatch can run to its end; what matters here is that it
  // finishes, not what it returns.
  EXPECT_EQ(second.wait_for(20s), std::future_status::ready);
}

// An unreadable state gives false and one error line for both statuses, but the stored status
// changes only for the running task; a stopped one has nothing to block.
TEST_F(PendingActivationTest, start_up_blocks_a_running_task_whose_trigger_state_cannot_be_read) {
  struct Case {
    std::string name;
    TaskStatus status;
    TaskStatus after;
  } const cases[] = {{"running", TaskStatus::running, TaskStatus::blocked},
                     {"stopped", TaskStatus::stopped, TaskStatus::stopped}};
  for (auto const& c : cases) {
    ControlFixture fixture;
    // A capture per case keeps the expected count of one from including the other case's line.
    test_support::LogCapture log;
    auto task = with_command_detector(control_task("t", c.status));
    fixture.open({task});
    fixture.triggers().set_state("t",
                                 std::unexpected(std::string("parse trigger-state.json: bad")));
    EXPECT_FALSE(fixture.run(recover_activation_at_startup(fixture.core(), task))) << c.name;
    EXPECT_EQ(log.count(log::LogLevel::error,
                        "[task-scheduler] failed to read trigger recovery state task=t: parse "
                        "trigger-state.json: bad"),
              1u)
        << c.name;
    auto stored = fixture.run(fixture.store().get("t"));
    EXPECT_EQ(stored->status, c.after) << c.name;
    if (c.after == TaskStatus::blocked && !stored->status_history.empty()) {
      EXPECT_EQ(stored->status_history.back().message,
                "Trigger recovery state is unreadable: parse trigger-state.json: bad")
          << c.name;
    }
  }
}

// First half: the receipt cannot be written, so the running task is blocked with the reason in its
// history and the activation is kept for a retry. Second half: the same task on a new fixture
// without the failure settles and returns true.
TEST_F(PendingActivationTest, start_up_settles_a_counted_activation_and_blocks_when_it_cannot) {
  auto task = detector_task(TaskStatus::running);
  task.last_activation_event_id = "e1";
  open({task});
  triggers().set_state("t", pending_state(pending_activation("e1")));
  triggers().fail_settle("write trigger-state.json: disk full");
  EXPECT_FALSE(recover(task));
  EXPECT_TRUE(
      log_.contains("[task-scheduler] failed to reconcile activation receipt task=t: write "
                    "trigger-state.json: disk full"));
  auto stored = run(store().get("t"));
  EXPECT_EQ(stored->status, TaskStatus::blocked);
  ASSERT_FALSE(stored->status_history.empty());
  EXPECT_EQ(
      stored->status_history.back().message,
      "Activation Event recovery failed; retry required: write trigger-state.json: disk full");
  EXPECT_TRUE(triggers().pending("t"));

  ControlFixture settling;
  settling.open({task});
  settling.triggers().set_state("t", pending_state(pending_activation("e1")));
  EXPECT_TRUE(settling.run(recover_activation_at_startup(settling.core(), task)));
  EXPECT_FALSE(settling.triggers().pending("t"));
}

// Start-up dispatches check-now activations of stopped and blocked tasks itself. A scheduled one
// of a stopped task is left alone, and a running task's is left to its loop. Recovery returns true
// in all four cases, so the return value does not tell whether a run was started.
TEST_F(PendingActivationTest, start_up_runs_only_a_check_now_activation_of_an_idle_task) {
  struct Case {
    std::string name;
    TaskStatus status;
    DetectorInvocationCause cause;
    bool dispatched;
  } const cases[] = {
      {"stopped, check now", TaskStatus::stopped, DetectorInvocationCause::check_now, true},
      {"blocked, check now", TaskStatus::blocked, DetectorInvocationCause::check_now, true},
      {"stopped, scheduled", TaskStatus::stopped, DetectorInvocationCause::scheduled, false},
      {"running, check now (its loop's)", TaskStatus::running, DetectorInvocationCause::check_now,
       false},
  };
  for (auto const& c : cases) {
    ControlFixture fixture;
    auto task = with_command_detector(control_task("t", c.status));
    fixture.open({task});
    fixture.triggers().set_state("t",
                                 pending_state(pending_activation("e1", std::nullopt, c.cause)));
    EXPECT_TRUE(fixture.run(recover_activation_at_startup(fixture.core(), task))) << c.name;
    // Takes a new copy of the calls each time it is asked, because the run goes on after recovery
    // has returned and its binding may appear later. The prefix leaves out the queue id, which is
    // generated for an activation that has none.
    auto bound = [&] {
      auto const calls = fixture.triggers().calls();
      return std::any_of(calls.begin(), calls.end(),
                         [](std::string const& call) { return call.starts_with("bind t e1 "); });
    };
    if (c.dispatched) {
      EXPECT_TRUE(test_support::eventually(bound)) << c.name;
    } else {
      EXPECT_EQ(fixture.triggers().calls(), std::vector<std::string>{"read t"}) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillop::task_scheduler

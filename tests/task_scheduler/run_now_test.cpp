// Run now: every refusal leaves the slot as it was, an accepted call holds the slot and its
// session when it answers, and an abandoned call gives the slot back.

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/command_harness.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_scheduler/commands.hpp"
#include "task_scheduler/control_fixture.hpp"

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

using RunNow = std::expected<TaskRunNowResult, std::string>;

// Calls trigger_now on the fixture's scheduler and then looks at the slot through entry(), which
// is empty when no execution holds the task.
class RunNowTest : public ::testing::Test, protected ControlFixture {
 protected:
  RunNow run_now(std::string const& task_id) { return run(scheduler().trigger_now(task_id)); }
};

// The deleted task is running and the one with a pending activation is stopped, both statuses that
// run now accepts, so neither can be refused for its status. The other five cases are refused for
// their status alone.
TEST_F(RunNowTest, refusals_before_the_claim_change_nothing) {
  struct Case {
    std::string name;
    Task task;
    std::string want;
  };
  auto deleted = control_task("t", TaskStatus::running);
  deleted.deleted = true;
  std::vector<Case> cases = {
      {"deleted", deleted, "task t is deleted"},
      {"pending activation", with_command_detector(control_task("t", TaskStatus::stopped)),
       "run-now is unavailable while an Activation Event is pending; wait for it to settle or stop "
       "the Task"},
  };
  // The wanted text is built from the status, so blocked gives "task t is blocked; run-now only
  // supports running or stopped tasks".
  for (auto status : {TaskStatus::todo, TaskStatus::verifying, TaskStatus::done,
                      TaskStatus::blocked, TaskStatus::archived})
    cases.push_back({std::string(task_center::spelling(status)), control_task("t", status),
                     "task t is " + std::string(task_center::spelling(status)) +
                         "; run-now only supports running or stopped tasks"});
  for (auto const& c : cases) {
    // A fresh fixture per case, because each one uses the id "t" and expects an empty slot and an
    // empty event list.
    ControlFixture fixture;
    // The store blocks a task it finds verifying when it opens, so that one gets there later.
    bool const verifying = c.task.status == TaskStatus::verifying;
    auto stored = c.task;
    if (verifying) stored.status = TaskStatus::running;
    fixture.open({stored});
    if (verifying) {
      auto moved =
          fixture.run(fixture.store().update_status({.id = "t",
                                                     .status = TaskStatus::verifying,
                                                     .actor = task_center::TransitionActor::agent,
                                                     .source = task_center::TransitionSource::cli,
                                                     .message = {}}));
      // Stops the test if the move fails; the case would otherwise run against a running task,
      // which is not refused for its status.
      ASSERT_TRUE(moved.has_value()) << moved.error();
    }
    // With the handle in place, its absence cannot be what refuses the call.
    fixture.give_app_handle();
    // Set for every case, though only the one with the command detector is refused for it. The
    // others show that deletion and status are answered first.
    fixture.triggers().set_state(
        "t",
        TriggerRuntimeState{.pending_activation = pending_activation("e1"), .backoff_until = {}});
    auto result = fixture.run(fixture.scheduler().trigger_now("t"));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.want) << c.name;
    // No claim was made, and the next check adds that no state change was announced either.
    EXPECT_FALSE(fixture.entry("t")) << c.name;
    EXPECT_TRUE(fixture.events().empty()) << c.name;
  }
}

// The app handle is left out on purpose. "unreadable" still answers with its trigger state error,
// so that state is read before the handle is looked for; "plain" has no command detector and gets
// as far as the handle.
TEST_F(RunNowTest, a_missing_task_an_unreadable_trigger_state_and_a_missing_handle_are_refused) {
  open({with_command_detector(control_task("unreadable", TaskStatus::stopped)),
        control_task("plain", TaskStatus::stopped)});
  // The error text has to reach the caller unchanged, with nothing put in front of it.
  triggers().set_state("unreadable",
                       std::unexpected(std::string("read /x/trigger-state.json: denied")));
  EXPECT_EQ(run_now("ghost").error(), "task not found: ghost");
  EXPECT_EQ(run_now("unreadable").error(), "read /x/trigger-state.json: denied");
  EXPECT_EQ(run_now("plain").error(), "task scheduler app handle is unavailable");
  EXPECT_FALSE(entry("plain"));
}

TEST_F(RunNowTest, a_held_control_lock_refuses_at_once) {
  open({control_task("t", TaskStatus::stopped)});
  give_app_handle();
  auto body = [](ControlFixture* fixture) -> boost::asio::awaitable<RunNow> {
    // Held until the coroutine ends, thus during the call below. If trigger_now waited for this
    // lock, the two would wait for each other for ever.
    auto control = co_await acquire_task_control(*fixture->core(), "t");
    co_return co_await fixture->scheduler().trigger_now("t");
  };
  auto result = run(body(this));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "task t is stopping or changing scheduler state; retry after it settles");
  EXPECT_FALSE(entry("t"));
}

TEST_F(RunNowTest, the_claim_refuses_a_taken_slot_and_a_closing_scheduler) {
  open({control_task("busy", TaskStatus::running), control_task("t", TaskStatus::stopped)});
  give_app_handle();
  // Occupies the slot under another execution id, so that a claim which overwrote it would be
  // noticed.
  put_entry("busy", run_entry("other"));
  auto taken = run_now("busy");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "task busy is already executing");
  // The refused call must leave the slot to its holder, not clear it or put its own id there.
  EXPECT_EQ(entry("busy")->execution_id, "other");

  // "t" is stopped and its slot is free, so the shutdown is the only thing in the way of this
  // claim.
  run(scheduler().shutdown_all());
  auto closing = run_now("t");
  ASSERT_FALSE(closing.has_value());
  EXPECT_EQ(closing.error(), std::string(kShuttingDown));
  EXPECT_FALSE(entry("t"));
}

TEST_F(RunNowTest, without_a_published_store_run_now_is_refused) {
  ControlFixture fixture;
  fixture.open({});
  // The scheduler without a store is created inside the coroutine and owned by its frame, so it
  // lives until the awaited call has answered.
  auto body = [](ControlFixture* fixture) -> boost::asio::awaitable<RunNow> {
    SchedulerContext context{.runtime = &fixture->runtime(),
                             .clock = &fixture->clock(),
                             .timings = {},
                             .task_control = &fixture->task_control(),
                             .session_lifecycle = &fixture->session_lifecycle(),
                             .store = {},
                             .triggers = idle_trigger_states(),
                             .run_detector = {}};
    auto bare = TaskSchedulerController::create(context);
    co_return co_await bare->trigger_now("t");
  };
  auto result = fixture.run(body(&fixture));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::string(kStoreNotInitialized));
}

TEST_F(RunNowTest, a_stopped_task_is_run_once_and_stays_stopped) {
  auto task = control_task("t", TaskStatus::stopped);
  // The answer numbers the attempt one above the stored count: 4 gives 5.
  task.execution_count = 4;
  open({task});
  give_app_handle();
  // An "always" detector never reads the trigger state, pending activation or not.
  triggers().set_state("t", TriggerRuntimeState{.pending_activation = pending_activation("e1"),
                                                .backoff_until = {}});
  auto answer = run_now("t");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_FALSE(answer->session_id.empty());
  EXPECT_EQ(answer->attempt_ordinal, 5u);
  EXPECT_TRUE(triggers().calls().empty());
  // Read straight after the answer, without polling: the running state must have been announced by
  // the time the caller hears back.
  auto const announced = events();
  EXPECT_NE(
      std::find(announced.begin(), announced.end(),
                R"(cron:execution-state-changed {"error":null,"state":"running","taskId":"t"})"),
      announced.end());
  // The run goes on without the caller and settles its claim itself, whatever its outcome.
  EXPECT_TRUE(test_support::eventually([&] { return !entry("t").has_value(); }));
  auto stored = run(store().get("t"));
  // Run now starts one execution and does not resume the task, so the status stays stopped and, as
  // checked last, no loop is armed.
  EXPECT_EQ(stored->status, TaskStatus::stopped);
  // The session named in the answer must also be recorded on the Task, or the run could not be
  // found from it later.
  EXPECT_NE(std::find(stored->session_ids.begin(), stored->session_ids.end(), answer->session_id),
            stored->session_ids.end());
  EXPECT_FALSE(run(scheduler().is_armed("t")));
}

TEST_F(RunNowTest, the_ordinal_saturates_at_the_largest_count) {
  auto task = control_task("t", TaskStatus::running);
  // The largest 32-bit count. Adding one would wrap to 0, so the ordinal has to stay at
  // 4294967295.
  task.execution_count = 4294967295u;
  open({task});
  give_app_handle();
  auto answer = run_now("t");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->attempt_ordinal, 4294967295u);
}

// A managed task in running status passes the status check and is refused only because it has no
// Session to run in.
TEST_F(RunNowTest, the_hidden_memory_batch_is_claimed_and_given_back) {
  auto task = control_task("batch", TaskStatus::running);
  task.managed_kind = "memory_auto_update_batch";
  open({task});
  give_app_handle();
  auto result = run_now("batch");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "task batch does not execute in a Session");
  // No run was started that could settle the claim later, so the slot must be empty as soon as the
  // call answers; the test does not poll.
  EXPECT_FALSE(entry("batch"));
}

TEST_F(RunNowTest, an_abandoned_call_gives_the_claim_back) {
  auto task = control_task("t", TaskStatus::stopped);
  // A single session chosen in advance makes the call depend on the lifecycle lock of
  // "held-session", which gives the test a place to stop it.
  task.run_mode = task_center::TaskRunMode::single_session;
  task.preselected_session_id = "held-session";
  open({task});
  give_app_handle();
  // The reservation waits for the session's lifecycle lock, which the test holds.
  auto hold = [](LifecycleRegistry* registry) -> boost::asio::awaitable<LifecycleGuard> {
    std::vector<std::string> keys{"held-session"};
    co_return co_await registry->acquire(std::move(keys));
  };
  auto held = run(hold(&session_lifecycle()));
  // Spawned rather than run, because the call cannot finish while the test holds the session's
  // lock.
  auto call = runtime().spawn(scheduler().trigger_now("t"));
  // Waits until the slot is taken. Aborting sooner could find it empty only because nothing had
  // been claimed yet.
  ASSERT_TRUE(test_support::eventually([&] { return entry("t").has_value(); }));
  call.abort();
  // The session's lock is still held here, so giving the slot back must not depend on getting it.
  ASSERT_TRUE(test_support::eventually([&] { return !entry("t").has_value(); }));
}

// The store and the scheduler are handed to the app one after the other, so each call gets one
// check further than the last.
TEST_F(RunNowTest, the_command_looks_the_task_up_as_an_ordinary_task_first) {
  auto managed = control_task("managed", TaskStatus::stopped);
  managed.managed_kind = "memory_auto_update_batch";
  open({managed, control_task("t", TaskStatus::todo)});
  auto const table = commands::commands();
  auto call = [&](std::string const& id) {
    return harness().call(table, "cmd_task_run_now", boost::json::object{{"id", id}});
  };
  EXPECT_EQ(test_support::error_text(call("t")), "task store not initialized");
  app().manage(store_ptr());
  EXPECT_EQ(test_support::error_text(call("t")), "task scheduler not initialized");
  app().manage(scheduler_ptr());
  give_app_handle();
  EXPECT_EQ(test_support::error_text(call("ghost")),
            task_center::TaskOpError::not_found("ghost").to_text());
  // Called directly, trigger_now refuses such a task for having no Session, as the batch test
  // shows. Here the command's own lookup turns it away earlier with another text.
  EXPECT_EQ(
      test_support::error_text(call("managed")),
      "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces");
  // This task passes the lookup, so the answer is the scheduler's own refusal, passed on
  // unchanged.
  EXPECT_EQ(test_support::error_text(call("t")),
            "task t is todo; run-now only supports running or stopped tasks");
  EXPECT_FALSE(entry("managed"));
}

}  // namespace
}  // namespace quillop::task_scheduler

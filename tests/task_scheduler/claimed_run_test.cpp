/*
 * Follows a claimed run of a task from its execution claim to what it leaves in the store, the run
 * file, the events, the trigger states and the notifications. The first tests check single
 * decisions: provider error texts, the terminal transition and the marking of an unconfirmed end.
 * RunFixture then runs without a reserved session, so a turn step fails early, and TurnFixture
 * adds a fake sidecar that answers the turn. With both fixtures a task is written first, claimed
 * next and run under the claim's execution id.
 */
#include "task_scheduler/claimed_run.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fstream>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cron_task/run_records.hpp"
#include "framework/events.hpp"
#include "framework/recorded_plugins.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "session_sidecar/session_context.hpp"
#include "sidecar/manager.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_center/task.hpp"
#include "task_center/task_end_conditions.hpp"
#include "task_scheduler/neighbour_services.hpp"
#include "task_scheduler/scheduler_support.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_docs.hpp"

namespace quillop::task_scheduler {
namespace {

using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using task_center::TransitionSource;

// The text must begin with "Provider '", matched by case, and must contain "not found in config"
// or "has no API Key" after that. More text may follow the phrase, but nothing may stand before
// the prefix: the same message after "Error: " does not count.
TEST(ClaimedRunProviderErrors, only_a_provider_prefix_with_one_of_its_phrases_counts) {
  struct Case {
    std::string text;
    bool expected;
  };
  std::vector<Case> const cases = {
      {"Provider 'acme' not found in config", true},
      {"Provider 'acme' has no API Key", true},
      {"Provider 'acme' has no API Key; set one in Settings", true},
      // The phrase is looked for after the prefix, wherever it stands.
      {"Provider 'has no API Key", true},
      {"Provider 'acme' is unreachable", false},
      {"Provider '", false},
      {"Provider ", false},  // nine bytes never are
      {"provider 'acme' has no API Key", false},
      {"Error: Provider 'acme' not found in config", false},
      {"", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_provider_configuration_error(c.text), c.expected);
  }
}

// These tasks are never stored. The transition is worked out from the values handed in, so the id
// is there just to make the task complete.
Task task_in(TaskStatus status, TaskExecutionMode mode) {
  Task task;
  task.id = "t-transition";
  task.status = status;
  task.execution_mode = mode;
  return task;
}

// The turn counts as dispatched in each outcome, so the rows are about turns that did go out.
// Success and exit reason are independent: a failed outcome may carry a reason too.
TaskExecutionOutcome outcome_of(bool success, std::optional<std::string> error = std::nullopt,
                                std::optional<std::string> exit_reason = std::nullopt) {
  TaskExecutionOutcome outcome;
  outcome.success = success;
  outcome.error = std::move(error);
  outcome.exit_reason = std::move(exit_reason);
  outcome.turn_dispatched = true;
  return outcome;
}

// Each row hands in a task, the kind of run, the record and the outcome, and expects one complete
// transition or none. The manual rows show that such a run moves its task when a check-now failed
// on a running task, but not for a scheduled cause, even with a provider error, and not for a task
// in verifying.
TEST(ClaimedRunTerminalTransition, the_first_matching_row_decides) {
  using Cause = DetectorInvocationCause;
  // Target and source go together: blocked comes from the scheduler, done from an end condition.
  // The message is all that differs between rows with the same target.
  auto const blocked = [](std::string message) {
    return TerminalTransition{.message = std::move(message),
                              .to = TaskStatus::blocked,
                              .source = TransitionSource::scheduler};
  };
  auto const done = [](std::string message) {
    return TerminalTransition{.message = std::move(message),
                              .to = TaskStatus::done,
                              .source = TransitionSource::end_condition};
  };
  // The time is an argument, so the deadline rows can sit right at the edge: a deadline of 5000
  // has been reached at 5000, one of 5001 has not.
  std::chrono::milliseconds const now{5'000};
  // The task is taken by value, so the shared running_recurring stays without end conditions for
  // the other rows. The count is the one before this run, which is added in the decision: with 2
  // runs done, a maximum of 3 is reached and a maximum of 4 is not.
  auto const with_ends = [](Task task, std::optional<std::int64_t> deadline,
                            std::optional<std::uint32_t> max_executions, std::uint32_t count) {
    task.end_conditions = task_center::TaskEndConditions{
        .deadline = deadline, .max_executions = max_executions, .ai_can_exit = true};
    task.execution_count = count;
    return task;
  };
  auto const running_once = task_in(TaskStatus::running, TaskExecutionMode::once);
  auto const running_recurring = task_in(TaskStatus::running, TaskExecutionMode::recurring);
  std::string const provider_error = "Provider 'acme' not found in config";

  struct Case {
    char const* name;
    Task task;
    bool manual;
    Cause cause;
    // The provider check reads this text and not the outcome's error. One row shows it: the
    // outcome is a success without an error, the record holds the provider text, and the task is
    // blocked.
    std::optional<std::string> record_error;
    TaskExecutionOutcome outcome;
    // None means that the task keeps its status.
    std::optional<TerminalTransition> expected;
  };
  // Failure weighs differently by mode. A once or scheduled task is blocked with the error text,
  // or with "Task execution failed" when there is none, while a recurring or loop task stays as it
  // is. A recurring task that failed can still end as done, through an exit reason or by reaching
  // its count. In the saturated row, adding one to the largest count must not wrap to 0, which
  // would fall below the maximum and keep the task going.
  std::vector<Case> const cases = {
      {"manual check-now run of a running once task that failed", running_once, true,
       Cause::check_now, "boom", outcome_of(false, "boom"), blocked("boom")},
      {"manual run of a scheduled cause", running_once, true, Cause::scheduled, provider_error,
       outcome_of(false, provider_error), std::nullopt},
      {"manual check-now run of a task not running",
       task_in(TaskStatus::verifying, TaskExecutionMode::once), true, Cause::check_now,
       std::nullopt, outcome_of(true, std::nullopt, "bye"), std::nullopt},
      {"provider error on a successful recurring run", running_recurring, false, Cause::scheduled,
       provider_error, outcome_of(true), blocked(provider_error)},
      {"provider prefix without its phrases", running_recurring, false, Cause::scheduled,
       "Provider 'acme' is down", outcome_of(true), std::nullopt},
      {"failed once task", running_once, false, Cause::scheduled, "bad", outcome_of(false, "bad"),
       blocked("bad")},
      {"failed scheduled task without error",
       task_in(TaskStatus::running, TaskExecutionMode::scheduled), false, Cause::scheduled,
       std::nullopt, outcome_of(false), blocked("Task execution failed")},
      {"once task with an exit reason", running_once, false, Cause::scheduled, std::nullopt,
       outcome_of(true, std::nullopt, "goal met"), done("goal met")},
      {"failed recurring task with an exit reason", running_recurring, false, Cause::scheduled, "x",
       outcome_of(false, "x", "stop now"), done("stop now")},
      {"successful once task", running_once, false, Cause::scheduled, std::nullopt,
       outcome_of(true), done("Task execution completed")},
      {"failed recurring task reaching its count", with_ends(running_recurring, std::nullopt, 3, 2),
       false, Cause::scheduled, "x", outcome_of(false, "x"), done("Task execution completed")},
      {"recurring task short of its count", with_ends(running_recurring, std::nullopt, 4, 2), false,
       Cause::scheduled, std::nullopt, outcome_of(true), std::nullopt},
      {"recurring task at its deadline", with_ends(running_recurring, 5'000, std::nullopt, 0),
       false, Cause::scheduled, std::nullopt, outcome_of(true), done("Task execution completed")},
      {"recurring task before its deadline", with_ends(running_recurring, 5'001, std::nullopt, 0),
       false, Cause::scheduled, std::nullopt, outcome_of(true), std::nullopt},
      {"saturated count does not wrap below a maximum",
       with_ends(running_recurring, std::nullopt, std::numeric_limits<std::uint32_t>::max(),
                 std::numeric_limits<std::uint32_t>::max()),
       false, Cause::scheduled, std::nullopt, outcome_of(true), done("Task execution completed")},
      {"recurring task without end conditions", running_recurring, false, Cause::scheduled,
       std::nullopt, outcome_of(true), std::nullopt},
      {"failed loop task", task_in(TaskStatus::running, TaskExecutionMode::loop), false,
       Cause::scheduled, "x", outcome_of(false, "x"), std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The error is the one field of the record that is filled in; the others keep their defaults.
    cron_task::CronRunRecord record;
    record.error = c.record_error;
    EXPECT_EQ(activation_terminal_transition(c.task, c.manual, c.cause, record, c.outcome, now),
              c.expected);
  }
}

// A scheduler core over a manual clock, with nothing behind it but its executions map.
struct BareCore {
  // The core below receives the addresses of these members, so they must stay declared before it.
  // They are then built first and destroyed after it.
  runtime::ManualClock clock;
  runtime::Runtime runtime;
  LifecycleRegistry task_control;
  LifecycleRegistry session_lifecycle;
  // The store and the detector runner are left empty, which limits this core to operations that
  // need no more than the executions map.
  std::shared_ptr<SchedulerCore> core = std::make_shared<SchedulerCore>(SchedulerContext{
      .runtime = &runtime,
      .clock = &clock,
      .timings = {},
      .task_control = &task_control,
      .session_lifecycle = &session_lifecycle,
      .store = {},
      .triggers = idle_trigger_states(),
      .run_detector = {},
  });
};

// An entry is marked when both the task id and the execution id match. If another execution has
// taken the slot since, its entry must stay as it is, or a late report from an old run would
// cancel a new one. A marked entry is kept and not erased, so the failed stop remains visible.
TEST(ClaimedRunRetention, an_unconfirmed_end_marks_only_the_runs_own_entry) {
  struct Case {
    char const* name;
    std::optional<std::string> entry_execution;  // none: no entry
    bool marked;
  };
  std::vector<Case> const cases = {
      {"the run's entry", "exec-1", true},
      {"another execution's entry", "exec-2", false},
      {"no entry", std::nullopt, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    BareCore bare;
    // The map gets a copy, and this one stays behind as the baseline for the comparison.
    ActiveTaskExecution before;
    if (c.entry_execution) {
      before.execution_id = *c.entry_execution;
      before.error = "earlier";
      before.session_id = "s-1";
      bare.core->executions->entries.emplace("t-1", before);
    }
    // Blocks until the coroutine has ended, so the map can be read below without its lock.
    bare.runtime.block_on(
        retain_unconfirmed_execution(*bare.core, "t-1", "exec-1", "not confirmed"));
    auto const& entries = bare.core->executions->entries;
    // Without an entry there is nothing to mark, and none may be created.
    if (!c.entry_execution) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    auto const& entry = entries.at("t-1");
    // Marking changes three fields: the canceled flag, the state and the error. The session id
    // must survive it, and in an unmarked entry the error "earlier" must still be there.
    ActiveTaskExecution expected = before;
    if (c.marked) {
      expected.canceled = true;
      expected.state = TaskExecutionState::stop_failed;
      expected.error = "not confirmed";
    }
    EXPECT_EQ(entry.execution_id, expected.execution_id);
    EXPECT_EQ(entry.canceled, expected.canceled);
    EXPECT_EQ(entry.state, expected.state);
    EXPECT_EQ(entry.error, expected.error);
    EXPECT_EQ(entry.session_id, expected.session_id);
  }
}

namespace road {

using testing::SchedulerHarness;

// Trigger states of one task with a pending activation: settling answers as told and is
// recorded.
class StandInTriggerStates final : public TriggerStates {
 public:
  boost::asio::awaitable<std::expected<TriggerRuntimeState, std::string>> read(
      std::string) override {
    co_return TriggerRuntimeState{};
  }
  // The runs in these tests get their activation as an argument or have none, so nothing needs to
  // be bound. A run that did try would get this text as its error.
  boost::asio::awaitable<std::expected<PendingActivation, std::string>> bind_pending(
      std::string, std::string, std::string) override {
    co_return std::unexpected(std::string("not bound here"));
  }
  // The call is recorded before the answer is given, so a refused settlement shows up in settled()
  // as well. No co_await falls under the lock, so it is released on the thread that took it.
  boost::asio::awaitable<std::expected<void, std::string>> settle_pending(
      std::string task_id, std::string event_id) override {
    std::lock_guard lock(mutex_);
    settled_.push_back(task_id + " " + event_id);
    co_return settle_result_;
  }
  boost::asio::awaitable<std::expected<void, std::string>> cancel_pending(std::string) override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
  read_state(std::string) override {
    co_return task_trigger::TaskTriggerRuntimeState{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> write_state(
      std::string, task_trigger::TaskTriggerRuntimeState) override {
    co_return std::expected<void, std::string>{};
  }

  // The answer holds for all later settlements until it is set again. At the start it is a
  // success, the default of an expected without a value.
  void set_settle_result(std::expected<void, std::string> result) {
    std::lock_guard lock(mutex_);
    settle_result_ = std::move(result);
  }
  // Returns a copy made under the lock, so the caller's list does not change if a run settles
  // later.
  std::vector<std::string> settled() const {
    std::lock_guard lock(mutex_);
    return settled_;
  }

 private:
  // Guards the two members below, which the test reads or sets while a run may be settling. It is
  // mutable so that the const reader can lock it.
  mutable std::mutex mutex_;
  std::expected<void, std::string> settle_result_;
  std::vector<std::string> settled_;
};

// The harness's store and application under a core of the run's own, with the stand-in
// trigger states and the recorded notifications.
class RunFixture {
 public:
  // The order of steps matters. The tasks are written before the store opens, so that it starts
  // with them, and the trigger states are replaced in the context before the core is built from
  // it.
  explicit RunFixture(std::vector<Task> const& tasks, bool with_app_handle = true) {
    harness_.write_tasks(tasks);
    harness_.open_store();
    auto context = harness_.context();
    context.triggers = triggers_;
    core_ = std::make_shared<SchedulerCore>(std::move(context));
    auto app = harness_.app();
    // The application may already have its notifications. They are added when absent and then
    // fetched, so notifications() reads the same record the run writes to.
    if (!app.try_state<framework::Notifications>())
      app.manage(std::make_shared<framework::Notifications>());
    notifications_ = app.try_state<framework::Notifications>();
    // Without this step the core has no application, and a turn step answers with
    // kAppHandleUnavailable.
    if (with_app_handle) harness_.run(core_->app_handle->store(app));
    // Cases of one test reuse the same task id. A run file left by an earlier case would add its
    // lines to the next one's count.
    for (auto const& task : tasks) std::filesystem::remove(cron_task::run_record_path(task.id));
  }

  SchedulerHarness& harness() { return harness_; }
  CoreRef core() const { return core_; }
  StandInTriggerStates& triggers() { return *triggers_; }
  std::vector<framework::RecordedRequest> notifications() const {
    return notifications_->record().all();
  }

  // A refused claim is reported but does not end the test, and the empty id returned then stands
  // for no execution.
  std::string claim(std::string const& task_id) {
    auto claimed = harness_.run(claim_execution_if_open(*core_, task_id));
    EXPECT_TRUE(claimed.has_value()) << claimed.error();
    return claimed.value_or("");
  }

  // No reservation is handed over, so a run that gets as far as its turn step fails there. The
  // claim is not settled afterwards either, which lets a test see what the run itself does with
  // its slot.
  RunResult run(std::string const& task_id, std::string const& execution_id, bool manual,
                std::optional<PendingActivation> activation = std::nullopt) {
    return harness_.run(
        run_one_claimed(core_, std::move(activation), std::nullopt, task_id, execution_id, manual));
  }

  // The task's run file line by line ("" for none).
  static std::vector<std::string> run_lines(std::string const& task_id) {
    // A file that cannot be opened gives no lines, so an empty result is the same for a missing
    // file and an empty one.
    std::vector<std::string> lines;
    std::ifstream in(cron_task::run_record_path(task_id));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Name and payload are joined into one text per event, so a single comparison checks order,
  // names and payloads together.
  std::vector<std::string> event_texts() {
    std::vector<std::string> out;
    for (auto const& event : harness_.events().all())
      out.push_back(event.name + " " + boost::json::serialize(event.payload));
    return out;
  }

 private:
  // Declared first and so destroyed last, after the core that was built from its context.
  SchedulerHarness harness_;
  std::shared_ptr<StandInTriggerStates> triggers_ = std::make_shared<StandInTriggerStates>();
  std::shared_ptr<SchedulerCore> core_;
  std::shared_ptr<framework::Notifications> notifications_;
};

// A count of 2 and times of 100 make changes easy to see. A counted run shows 3, and a time other
// than 100 was written by the run.
Task recurring_task(std::string id) {
  Task task = testing::running_task(std::move(id));
  task.execution_mode = TaskExecutionMode::recurring;
  task.interval_minutes = 5;
  task.execution_count = 2;
  task.last_executed_at = 100;
  task.last_scheduled_at = 100;
  return task;
}

// Such a run is not an error. It answers with success and stop set, and it leaves no event, no
// change in the task and no run line.
TEST(ClaimedRunRoad, a_run_whose_claim_no_longer_stands_does_nothing) {
  struct Case {
    char const* name;
    // Prepares the executions map in its own way and returns the id that the run will then
    // present.
    std::function<std::string(RunFixture&, std::string const& task_id)>
        claim;  // the run's execution id
  };
  std::vector<Case> const cases = {
      {"never claimed", [](RunFixture&, std::string const&) { return std::string("exec-none"); }},
      {"claimed by another execution",
       [](RunFixture& f, std::string const& id) {
         // The slot is taken by a real claim, but the run comes with a different id, so having
         // some entry for the task is not enough.
         f.claim(id);
         return std::string("exec-other");
       }},
      {"canceled before it started",
       [](RunFixture& f, std::string const& id) {
         auto const execution = f.claim(id);
         // The entry may be changed only under the write lock, and the guard holds it until the
         // lambda returns. EXPECT is used since ASSERT cannot stand in a function that returns a
         // value.
         auto guard = f.core()->executions->lock.try_write();
         EXPECT_TRUE(guard.has_value());
         f.core()->executions->entries.at(id).canceled = true;
         return execution;
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Task const task = recurring_task("cr-unclaimed");
    RunFixture fixture({task});
    auto const execution = c.claim(fixture, task.id);
    auto result = fixture.run(task.id, execution, true);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->stop);
    EXPECT_TRUE(fixture.event_texts().empty());
    // Comparing whole tasks covers the count, the times, the status and the history at once.
    EXPECT_EQ(fixture.harness().get(task.id), task);
    EXPECT_TRUE(RunFixture::run_lines(task.id).empty());
  }
}

// The claim is checked again after the turn. The run announces its start while the claim still
// stands, the sink cancels the entry, and the result must then be dropped: no count, no run line
// and no complete event.
TEST(ClaimedRunRoad, a_stop_while_the_turn_runs_discards_its_result) {
  Task const task = recurring_task("cr-stopped-during-turn");
  RunFixture fixture({task});
  auto const execution = fixture.claim(task.id);
  // The stop lands between the start and the turn's end, as a stop during the turn does.
  // Held weakly: the application keeps its sinks, and the core keeps the application.
  std::weak_ptr<SchedulerCore const> weak = fixture.core();
  fixture.harness().app().events().add_sink(
      [weak, id = task.id](framework::EmittedEvent const& event) {
        auto core = weak.lock();
        if (!core || event.name != "cron:execution-starting") return;
        // A sink is a plain function and cannot await the lock, so it tries once. If that failed,
        // the run would not be canceled and the checks below would report it.
        auto guard = core->executions->lock.try_write();
        if (guard) core->executions->entries.at(id).canceled = true;
      });
  auto result = fixture.run(task.id, execution, true);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->stop);
  EXPECT_EQ(fixture.harness().get(task.id), task);
  EXPECT_TRUE(RunFixture::run_lines(task.id).empty());
  // One starting event proves that the run got past its first claim check, so the empty results
  // above come from the later one.
  EXPECT_EQ(fixture.harness().events().named("cron:execution-starting").size(), 1u);
  EXPECT_TRUE(fixture.harness().events().named("cron:execution-complete").empty());
}

// A turn step that failed with a text, on a manual run (no block follows): the commit, the
// run line and the events.
TEST(ClaimedRunRoad, a_failed_turn_step_is_committed_recorded_and_announced) {
  // The largest count is used both before and after the run in one row: the count stays there and
  // does not wrap to 0.
  auto const max = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    char const* name;
    TaskStatus status;
    std::optional<std::string> managed_kind;
    std::uint32_t count;
    bool app_handle;
    std::string error;
    std::uint32_t number;  // the starting event's and the committed count
    bool stop;
  };
  std::vector<Case> const cases = {
      {"no reservation", TaskStatus::running, std::nullopt, 2, true,
       "task cr-failed-turn requires a reserved execution Session", 3, false},
      {"another managed kind", TaskStatus::running, "memory_gardener", 2, true,
       "task cr-failed-turn requires a reserved execution Session", 3, false},
      {"the memory batch", TaskStatus::running, "memory_auto_update_batch", 2, true,
       std::string(kMemoryBatchUnavailable), 3, false},
      {"a todo task", TaskStatus::todo, std::nullopt, 2, true,
       "task cr-failed-turn requires a reserved execution Session", 3, true},
      {"a saturated count", TaskStatus::running, std::nullopt, max, true,
       "task cr-failed-turn requires a reserved execution Session", max, false},
      {"no application handle", TaskStatus::running, std::nullopt, 2, false,
       std::string(kAppHandleUnavailable), 3, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Task task = recurring_task("cr-failed-turn");
    task.status = c.status;
    task.managed_kind = c.managed_kind;
    task.execution_count = c.count;
    RunFixture fixture({task}, c.app_handle);
    auto const execution = fixture.claim(task.id);
    // The start is taken before the starting event: time that passes after it is the run's.
    fixture.harness().app().events().add_sink([&fixture](framework::EmittedEvent const& event) {
      if (event.name == "cron:execution-starting")
        fixture.harness().clock().advance(std::chrono::milliseconds(1'500));
    });
    auto result = fixture.run(task.id, execution, true);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->stop, c.stop);

    // Read after the run, so with an application it includes the 1500 ms added by the sink. The
    // commit and the run line carry this end time, and the duration is its distance from the
    // start.
    auto const now = fixture.harness().now_ms().count();
    // Built from the original task, so a change in another field fails the test. last_scheduled_at
    // must stay at 100, as a manual run does not move it.
    Task expected = task;
    expected.execution_count = c.number;
    expected.last_executed_at = now;
    expected.updated_at = now;
    EXPECT_EQ(fixture.harness().get(task.id), expected);

    // Without the handle nothing reaches the interface, and the clock is not moved.
    auto const duration = c.app_handle ? 1'500 : 0;
    // The doubled braces are format escapes for single ones. Content is null because the turn step
    // gave no output, and the error is the text of the failed step.
    EXPECT_EQ(RunFixture::run_lines(task.id),
              std::vector<std::string>{fmt::format(
                  R"({{"ts":{},"ok":false,"durationMs":{},"content":null,"error":"{}"}})", now,
                  duration, c.error)});
    std::vector<std::string> events;
    // The three events must come in this order, with the error event after the complete event.
    if (c.app_handle) {
      events = {
          fmt::format(
              R"(cron:execution-starting {{"executionNumber":{},"taskId":"{}","trigger":"manual"}})",
              c.number, task.id),
          fmt::format(
              R"(cron:execution-complete {{"executionCount":{},"success":false,"taskId":"{}"}})",
              c.number, task.id),
          fmt::format(R"(cron:execution-error {{"error":"{}","taskId":"{}"}})", c.error, task.id),
      };
    }
    EXPECT_EQ(fixture.event_texts(), events);
    // A failed turn step is no outcome: there is nothing to notify.
    EXPECT_TRUE(fixture.notifications().empty());
  }
}

// The commit looks at the task as it is stored then, not as it was read at the start. When the
// status has changed in between, the run answers with stop and adds no count, run line or complete
// event.
TEST(ClaimedRunRoad, a_task_moved_out_of_its_status_during_the_run_gets_nothing_recorded) {
  Task const task = recurring_task("cr-moved-during-run");
  RunFixture fixture({task});
  auto& harness = fixture.harness();
  auto const execution = fixture.claim(task.id);
  // Holding the task's control lock keeps the run from its commit while another actor moves
  // the task; the move waits until the run has read the task and announced its start.
  auto control = harness.run(acquire_task_control(*fixture.core(), task.id));
  // Spawned and not run to its end, because this thread still has to move the task and release the
  // lock the run waits for.
  auto running = harness.runtime().spawn(
      run_one_claimed(fixture.core(), std::nullopt, std::nullopt, task.id, execution, false));
  ASSERT_TRUE(test_support::eventually(
      [&] { return !harness.events().named("cron:execution-starting").empty(); }));
  task_store::TaskUpdateStatusInput stop{.id = task.id,
                                         .status = TaskStatus::stopped,
                                         .actor = task_center::TransitionActor::user,
                                         .source = TransitionSource::ui,
                                         .message = std::nullopt};
  // This variant takes the guard already held as proof of the lock, so the move needs no second
  // acquisition of it.
  auto moved = harness.run(harness.store()->update_status_with_task_control_held(stop, control));
  ASSERT_TRUE(moved.has_value()) << moved.error();
  // Replacing the guard with an empty one releases the lock. This must come before the join, or
  // the run would wait for the lock and the join for the run.
  control = LifecycleGuard{};
  auto result = harness.run(running.join());
  // There are two results to check: the outer one is that of the join, the inner one that of the
  // run itself.
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error();
  EXPECT_TRUE((*result)->stop);
  // The task must equal the one returned by the move, so the stop's history entry is there and the
  // run's count is not.
  EXPECT_EQ(harness.get(task.id), *moved);
  EXPECT_TRUE(RunFixture::run_lines(task.id).empty());
  EXPECT_TRUE(harness.events().named("cron:execution-complete").empty());
}

// The commit comes before the run line and the complete event. When it fails, its error is the
// run's answer and neither of them follows.
TEST(ClaimedRunRoad, a_commit_that_fails_records_nothing_more) {
  Task const task = recurring_task("cr-commit-fails");
  RunFixture fixture({task});
  auto const execution = fixture.claim(task.id);
  // A folder where the rewrite's temporary file must go makes the rewrite fail.
  std::filesystem::create_directories(fixture.harness().data_folder() / "tasks.jsonl.tmp" /
                                      "blocker");
  // The folder in the way has a folder inside it, so it cannot be removed as an empty one to make
  // room for the file.
  auto result = fixture.run(task.id, execution, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(
      result.error().starts_with("task execution commit failed: Failed to open tasks tmp: "))
      << result.error();
  // The task still reads as before the run, so a failed rewrite does not leave a changed task in
  // the store.
  EXPECT_EQ(fixture.harness().get(task.id), task);
  EXPECT_TRUE(RunFixture::run_lines(task.id).empty());
  EXPECT_TRUE(fixture.harness().events().named("cron:execution-complete").empty());
}

// The run line is written after the commit and is not needed for it. A failure there gives one
// warning, while the count and the complete event stand.
TEST(ClaimedRunRoad, a_run_line_that_cannot_be_written_is_logged_and_the_run_goes_on) {
  Task const task = recurring_task("cr-history-fails");
  RunFixture fixture({task});
  auto const execution = fixture.claim(task.id);
  // The run file's folder cannot be made where a file stands.
  auto const path = cron_task::run_record_path(task.id);
  auto const folder = path.parent_path();
  std::filesystem::path const moved = folder.string() + ".aside";
  bool const had_folder = std::filesystem::exists(folder);
  // The folder may hold files of other tasks, so it is moved aside and not deleted.
  if (had_folder) std::filesystem::rename(folder, moved);
  test_support::write_file(folder, "not a folder");
  // Opened before the run, as the warning is logged during it.
  test_support::LogCapture log;
  auto result = fixture.run(task.id, execution, true);
  // The folder is put back before the first assertion. A failing ASSERT returns at once and would
  // otherwise leave a plain file where later tests need the folder.
  std::filesystem::remove(folder);
  if (had_folder) std::filesystem::rename(moved, folder);

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(log.count(log::LogLevel::warn,
                      "[task-scheduler] run history write failed task=cr-history-fails: "),
            1u);
  EXPECT_EQ(fixture.harness().get(task.id)->execution_count, 3u);
  EXPECT_EQ(fixture.harness().events().named("cron:execution-complete").size(), 1u);
}

TEST(ClaimedRunRoad, the_run_file_keeps_its_newest_five_hundred_lines) {
  Task const task = recurring_task("cr-history-trim");
  RunFixture fixture({task});
  auto const path = cron_task::run_record_path(task.id);
  std::string old;
  for (int i = 0; i < 500; ++i)
    old += fmt::format(R"({{"ts":{},"ok":true,"durationMs":1,"content":null,"error":null}})", i) +
           "\n";
  // The old lines must be written after the fixture is built, since its constructor removes the
  // task's run file.
  std::filesystem::create_directories(path.parent_path());
  test_support::write_file(path, old);
  auto const execution = fixture.claim(task.id);
  auto result = fixture.run(task.id, execution, true);
  ASSERT_TRUE(result.has_value()) << result.error();
  auto const lines = RunFixture::run_lines(task.id);
  // Ends the test on a wrong count, as front() and back() below need at least one line.
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), R"({"ts":1,"ok":true,"durationMs":1,"content":null,"error":null})");
  EXPECT_TRUE(lines.back().find("requires a reserved execution Session") != std::string::npos)
      << lines.back();
}

// With an activation, a failed turn step means that the event was not admitted. The error is
// returned and nothing is committed, unlike a manual run without an activation, which counts the
// failure and writes a line. The event is not settled, so it can be delivered again.
TEST(ClaimedRunRoad, a_manual_activation_run_whose_turn_failed_is_not_admitted) {
  Task const task = recurring_task("cr-activation-refused");
  RunFixture fixture({task});
  auto const execution = fixture.claim(task.id);
  // The queue id is the execution id, which ties the event to the claim this run holds.
  PendingActivation activation{.event_id = "ev-1",
                               .invocation_cause = DetectorInvocationCause::check_now,
                               .queue_id = execution,
                               .payload = boost::json::object{}};
  auto result = fixture.run(task.id, execution, true, activation);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "task cr-activation-refused requires a reserved execution Session");
  EXPECT_EQ(fixture.harness().get(task.id), task);
  EXPECT_TRUE(fixture.triggers().settled().empty());
  EXPECT_TRUE(RunFixture::run_lines(task.id).empty());
  // A manual run leaves its claim to its caller.
  EXPECT_TRUE(fixture.harness().run(execution_is_authorized(*fixture.core(), task.id, execution)));
}

TEST(ClaimedRunRoad, a_task_that_cannot_run_now_ends_the_run_before_it_starts) {
  struct Case {
    char const* name;
    TaskStatus status;
    bool deleted;
    bool manual;
  };
  std::vector<Case> const cases = {
      {"a scheduled run of a stopped task", TaskStatus::stopped, false, false},
      {"a scheduled run of a todo task", TaskStatus::todo, false, false},
      {"a manual run of a deleted task", TaskStatus::deleted, true, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Task task = recurring_task("cr-not-now");
    task.status = c.status;
    // The deleted row sets the flag together with the status, so the task is consistent in both.
    task.deleted = c.deleted;
    RunFixture fixture({task});
    auto const execution = fixture.claim(task.id);
    auto result = fixture.run(task.id, execution, c.manual);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->stop);
    EXPECT_TRUE(fixture.event_texts().empty());
    EXPECT_EQ(fixture.harness().get(task.id), task);
    EXPECT_TRUE(RunFixture::run_lines(task.id).empty());
  }
}

// The failure is first committed and recorded like other failures, and then the task is blocked
// with the error text. A manual run stops after the first part and leaves the status alone.
TEST(ClaimedRunRoad, a_scheduled_run_whose_turn_step_failed_blocks_its_task_and_settles_its_claim) {
  struct Case {
    char const* name;
    TaskExecutionMode mode;
    bool app_handle;
    std::string error;
  };
  std::vector<Case> const cases = {
      {"no application handle", TaskExecutionMode::recurring, false,
       std::string(kAppHandleUnavailable)},
      // Even a recurring task: an error text is no ordinary failed outcome.
      {"no reservation, recurring", TaskExecutionMode::recurring, true,
       "task cr-scheduled-failure requires a reserved execution Session"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Task task = recurring_task("cr-scheduled-failure");
    task.execution_mode = c.mode;
    RunFixture fixture({task}, c.app_handle);
    auto const execution = fixture.claim(task.id);
    // run_one is called here in place of run_one_claimed. It also settles the claim, which the
    // last check of the loop relies on.
    auto result = fixture.harness().run(run_one(fixture.core(), task.id, execution, std::nullopt));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->stop);

    auto const stored = fixture.harness().get(task.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status, TaskStatus::blocked);
    EXPECT_EQ(stored->execution_count, 3u);
    // A scheduled run moves this time to now, where a manual run leaves it at 100.
    EXPECT_EQ(stored->last_scheduled_at, fixture.harness().now_ms().count());
    // Checked before back() is called, which needs at least one entry.
    ASSERT_FALSE(stored->status_history.empty());
    auto const& last = stored->status_history.back();
    // The newest history entry shows who moved the task and why: the system, for the scheduler,
    // with the run's error as its message.
    EXPECT_EQ(last.from, TaskStatus::running);
    EXPECT_EQ(last.actor, task_center::TransitionActor::system);
    EXPECT_EQ(last.source, TransitionSource::scheduler);
    EXPECT_EQ(last.message, c.error);
    EXPECT_EQ(RunFixture::run_lines(task.id).size(), 1u);
    // The slot must be free again, or the task would count as executing with no run behind it.
    EXPECT_FALSE(fixture.harness().run(is_executing(*fixture.core(), task.id)));
  }
}

// As with the manual activation run, nothing is counted, settled or recorded. Here no caller is
// left to deal with the refusal, so the run itself frees its slot and blocks the task, with a
// message that asks for a retry.
TEST(ClaimedRunRoad, a_scheduled_activation_run_not_admitted_frees_its_slot_and_blocks_its_task) {
  Task const task = recurring_task("cr-activation-blocked");
  RunFixture fixture({task});
  auto const execution = fixture.claim(task.id);
  PendingActivation activation{.event_id = "ev-2",
                               .invocation_cause = DetectorInvocationCause::scheduled,
                               .queue_id = execution,
                               .payload = boost::json::object{}};
  auto result = fixture.run(task.id, execution, false, activation);
  ASSERT_FALSE(result.has_value());
  std::string const message = "task cr-activation-blocked requires a reserved execution Session";
  EXPECT_EQ(result.error(), message);
  // The fixture does not settle claims, so the slot was freed by the run.
  EXPECT_FALSE(fixture.harness().run(is_executing(*fixture.core(), task.id)));
  auto const stored = fixture.harness().get(task.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, TaskStatus::blocked);
  EXPECT_EQ(stored->status_history.back().message,
            "Activation Event was not admitted; retry required: " + message);
  // The event must not be remembered as counted. If its id were stored, a retry of the same event
  // would be taken for a repeat and not be counted.
  EXPECT_EQ(stored->execution_count, task.execution_count);
  EXPECT_EQ(stored->last_activation_event_id, std::nullopt);
  EXPECT_TRUE(fixture.triggers().settled().empty());
  EXPECT_TRUE(RunFixture::run_lines(task.id).empty());
  // Freeing the slot is announced once.
  EXPECT_EQ(fixture.harness().events().payload_texts("cron:execution-state-changed").size(), 1u);
}

// Turns that reach a fake sidecar: the fake answers "/cron/execute-sync" as scripted.
class TurnFixture {
 public:
  // with_workspace runs while run_ is being initialised. It reads resources_ and fills tasks_, so
  // both must be declared before run_, and the loop in the body can then use tasks_.
  explicit TurnFixture(std::vector<Task> tasks)
      : run_(with_workspace(std::move(tasks), resources_.dir())) {
    for (auto const& task : tasks_) {
      // Each task gets a docs folder with a task.md in it before a turn is run.
      auto folder = task_store::task_docs_dir(task.id);
      EXPECT_TRUE(folder.has_value());
      if (folder) {
        std::filesystem::create_directories(*folder);
        test_support::write_file(*folder / "task.md", "do it");
      }
    }
    // This context leads the run to the registry and the host, and so to the fake sidecar.
    run_.harness().app().manage(std::make_shared<session_sidecar::SessionContext>(
        host_, registry_, &run_.harness().runtime()));
  }
  // The body of a destructor runs before the members are destroyed, so the sidecars are stopped
  // while the registry and the fake's files still exist.
  ~TurnFixture() {
    std::lock_guard lock(registry_->mutex);
    registry_->manager.stop_all();
  }

  RunFixture& run() { return run_; }
  // The fixture task `id` as written (in the fake's workspace).
  Task stored(std::string const& id) const {
    // An unknown id gives an empty task, which a comparison with a stored task would show.
    for (auto const& task : tasks_)
      if (task.id == id) return task;
    return {};
  }

  // Every turn is answered with `answer`.
  void answer_with(boost::json::object answer) const {
    resources_.configure(
        {{"routes", {{"POST /cron/execute-sync", boost::json::array{std::move(answer)}}}}});
  }

  // Does what a caller of run_one_claimed has to do: claim the task, hold the session's lifecycle
  // lock, hand both over and settle the claim at the end. A refused claim goes on with an empty
  // id.
  RunResult run_turn(std::string const& task_id, bool manual,
                     std::optional<PendingActivation> activation = {}) {
    auto const execution = run_.claim(task_id);
    // The execution id exists only after the claim, so activations are passed in without a queue
    // id and completed here.
    if (activation) activation->queue_id = execution;
    std::vector<std::string> keys{"s-turn"};
    // The lock on the session is taken before the run and then moved into the reservation, which
    // shares its ownership with the run.
    auto guard = run_.harness().run(run_.harness().session_lifecycle().acquire(std::move(keys)));
    ReservedExecutionSession reservation{
        .session_id = "s-turn",
        .lifecycle_hold = std::make_shared<LifecycleGuard>(std::move(guard)),
        .unborn = false};
    // Settled after the run, as the run's callers do.
    auto body = [&]() -> boost::asio::awaitable<RunResult> {
      ExecutionClaimGuard guard(run_.core(), task_id, execution);
      auto result = co_await run_one_claimed(run_.core(), std::move(activation),
                                             std::move(reservation), task_id, execution, manual);
      // Settling needs a co_await, which a destructor cannot do, so it is called here before the
      // guard goes out of scope.
      co_await guard.settle();
      co_return result;
    };
    return run_.harness().run(body());
  }

  // The fake's log can hold other requests as well, so both the method and the path are compared.
  std::size_t turns_posted() const {
    std::size_t count = 0;
    for (auto const& event : resources_.events("request"))
      if (event.at("method").as_string() == "POST" &&
          event.at("url").as_string() == "/cron/execute-sync")
        ++count;
    return count;
  }

 private:
  // Keeps a copy of the tasks with the workspace path filled in. Stored tasks must be compared
  // with that copy, as the task a test made itself lacks the path.
  std::vector<Task> with_workspace(std::vector<Task> tasks, std::filesystem::path const& folder) {
    for (auto& task : tasks) task.workspace_path = folder.string();
    tasks_ = tasks;
    return tasks;
  }

  // The first member is the last to be destroyed, after the run, the registry and the fake's files
  // are gone.
  test_support::SidecarSweep sweep_;
  test_support::FakeResources resources_;
  std::shared_ptr<test_support::TestHost> host_ =
      std::make_shared<test_support::TestHost>(resources_.dir());
  sidecar::SidecarRegistryHandle registry_ = sidecar::create_sidecar_state();
  std::vector<Task> tasks_;
  // Must stay last, since its initialiser uses members above it. It is also the first to be
  // destroyed, before the registry and the host that its application was given.
  RunFixture run_;
};

// The same answer ends differently by mode and by text. An ordinary failure leaves a recurring
// task running, a provider error blocks it, and a one-off task is blocked by either. The
// notification follows the outcome and not the new status, so the recurring task that goes on
// still reports its failure.
TEST(ClaimedRunTurns, an_outcome_is_recorded_notified_and_decides_a_scheduled_run) {
  struct Case {
    char const* name;
    TaskExecutionMode mode;
    bool desktop;
    char const* answer;
    bool stop;
    TaskStatus status;
    std::optional<std::string> status_message;  // of the last history entry, when the status moved
    std::optional<TransitionSource> source;
    std::optional<std::pair<std::string, std::string>> notification;  // title, body
    std::string run_line;  // with {ts} for the run's time
  };
  std::string const name = "Task cr-turn";
  // The Chinese titles say that a scheduled task failed or completed. The body is the output text
  // when there is one, or else a sentence with the task's name. A failure without a reason reads
  // differently in each place: "unknown error" in the notification, "Task execution failed" in the
  // history and null in the run line.
  std::vector<Case> const cases = {
      {"an ordinary failure of a recurring task", TaskExecutionMode::recurring, true,
       R"({"success":false,"error":"model refused","turnDispatched":true})", false,
       TaskStatus::running, std::nullopt, std::nullopt,
       std::pair<std::string, std::string>{"定时任务执行失败",
                                           "Task '" + name + "' failed: model refused"},
       R"({"ts":{ts},"ok":false,"durationMs":0,"content":null,"error":"model refused"})"},
      {"a provider error of a recurring task", TaskExecutionMode::recurring, true,
       R"({"success":false,"error":"Provider 'acme' has no API Key","turnDispatched":true})", true,
       TaskStatus::blocked, "Provider 'acme' has no API Key", TransitionSource::scheduler,
       std::pair<std::string, std::string>{
           "定时任务执行失败", "Task '" + name + "' failed: Provider 'acme' has no API Key"},
       R"({"ts":{ts},"ok":false,"durationMs":0,"content":null,"error":"Provider 'acme' has no API Key"})"},
      {"a one-off task the agent ended", TaskExecutionMode::scheduled, true,
       R"({"success":true,"aiRequestedExit":true,"exitReason":"all done","outputText":"report","turnDispatched":true})",
       true, TaskStatus::done, "all done", TransitionSource::end_condition,
       std::pair<std::string, std::string>{"定时任务执行完成", "report"},
       R"({"ts":{ts},"ok":true,"durationMs":0,"content":"report","error":null})"},
      {"a one-off task that succeeded", TaskExecutionMode::scheduled, true,
       R"({"success":true,"turnDispatched":true})", true, TaskStatus::done,
       "Task execution completed", TransitionSource::end_condition,
       std::pair<std::string, std::string>{"定时任务执行完成",
                                           "Task '" + name + "' completed successfully."},
       R"({"ts":{ts},"ok":true,"durationMs":0,"content":null,"error":null})"},
      {"a one-off task that failed without a reason", TaskExecutionMode::scheduled, true,
       R"({"success":false,"turnDispatched":true})", true, TaskStatus::blocked,
       "Task execution failed", TransitionSource::scheduler,
       std::pair<std::string, std::string>{"定时任务执行失败",
                                           "Task '" + name + "' failed: unknown error"},
       R"({"ts":{ts},"ok":false,"durationMs":0,"content":null,"error":null})"},
      {"desktop notifications off", TaskExecutionMode::recurring, false,
       R"({"success":true,"outputText":"quiet","turnDispatched":true})", false, TaskStatus::running,
       std::nullopt, std::nullopt, std::nullopt,
       R"({"ts":{ts},"ok":true,"durationMs":0,"content":"quiet","error":null})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Task task = recurring_task("cr-turn");
    task.execution_mode = c.mode;
    // A one-off task that never ran stays running across the store's start-up.
    if (c.mode == TaskExecutionMode::scheduled) task.execution_count = 0;
    // Turning the desktop off silences the notification alone; the run is still counted and its
    // line written.
    if (!c.desktop)
      task.notification = task_center::NotificationConfig{.desktop = false, .events = std::nullopt};
    TurnFixture fixture({task});
    fixture.answer_with({{"body", boost::json::parse(c.answer)}});
    auto result = fixture.run_turn(task.id, false);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->stop, c.stop);
    // The turn was posted once, so a failed answer is not tried again within the run.
    EXPECT_EQ(fixture.turns_posted(), 1u);

    auto const stored = fixture.run().harness().get(task.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status, c.status);
    // Relative to the task's own count, as recurring rows go from 2 to 3 and one-off rows from 0
    // to 1.
    EXPECT_EQ(stored->execution_count, task.execution_count + 1);
    if (c.status_message) {
      // Both fields are set in the same rows, those in which the status moved.
      EXPECT_EQ(stored->status_history.back().message, c.status_message);
      EXPECT_EQ(stored->status_history.back().source, c.source);
    }
    std::vector<framework::RecordedRequest> const shown = fixture.run().notifications();
    if (c.notification) {
      // Ends the test on another number, since the next lines read the first element.
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].what, c.notification->first);
      EXPECT_EQ(shown[0].detail, c.notification->second);
    } else {
      EXPECT_TRUE(shown.empty());
    }
    std::string line = c.run_line;
    // The clock is a manual one that nothing moves here, so the time read now is that of the run
    // and the duration is 0.
    line.replace(line.find("{ts}"), 4, std::to_string(fixture.run().harness().now_ms().count()));
    EXPECT_EQ(RunFixture::run_lines(task.id), std::vector<std::string>{line});
  }
}

// With the connection lost, nobody can tell whether the turn has ended. The run therefore commits
// nothing and keeps its entry as stop_failed, so the task does not look free for another
// execution.
TEST(ClaimedRunTurns, an_unconfirmed_end_retains_the_execution_and_commits_nothing) {
  Task const task = recurring_task("cr-unconfirmed");
  TurnFixture fixture({task});
  // The fake closes the connection without sending an answer.
  fixture.answer_with({{"close", true}});
  auto result = fixture.run_turn(task.id, false);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->stop);
  // The task is compared with the fixture's copy, which has the workspace path that was written to
  // the store.
  EXPECT_EQ(fixture.run().harness().get(task.id), fixture.stored(task.id));
  EXPECT_TRUE(RunFixture::run_lines(task.id).empty());
  auto projection =
      fixture.run().harness().run(execution_projection(*fixture.run().core(), task.id));
  // run_turn has already settled the claim at this point. The entry is still there, so settling
  // does not remove a retained execution.
  ASSERT_TRUE(projection.has_value());
  EXPECT_EQ(projection->state, TaskExecutionState::stop_failed);
  ASSERT_TRUE(projection->error.has_value());
  // The rest of the message comes from the failed connection and may vary, so only its beginning
  // is compared.
  EXPECT_TRUE(projection->error->starts_with("[sidecar] HTTP request failed: "))
      << *projection->error;
  EXPECT_TRUE(fixture.run().notifications().empty());
}

// The queue id stays empty until run_turn has made the claim.
PendingActivation activation_of(std::string event_id, DetectorInvocationCause cause) {
  return PendingActivation{
      .event_id = std::move(event_id),
      .invocation_cause = cause,
      .queue_id = std::nullopt,
      .payload = boost::json::parse(R"({"event":{"id":"ev"},"handoff":null})")};
}

// The request reaches the sidecar this time, but the answer says that no turn was dispatched. That
// counts as not admitted, just like a missing reservation, so the task is blocked and the event
// stays pending.
TEST(ClaimedRunTurns, a_scheduled_activation_turn_rejected_before_admission_blocks_its_task) {
  Task const task = recurring_task("cr-rejected");
  TurnFixture fixture({task});
  // The answer carries no error text, so the run supplies its own message.
  fixture.answer_with({{"body", {{"success", false}, {"turnDispatched", false}}}});
  auto result =
      fixture.run_turn(task.id, false, activation_of("ev-r", DetectorInvocationCause::scheduled));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Task turn was rejected before Runtime admission");
  auto const stored = fixture.run().harness().get(task.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, TaskStatus::blocked);
  EXPECT_EQ(stored->status_history.back().message,
            "Activation Event was not admitted; retry required: Task turn was rejected before "
            "Runtime admission");
  EXPECT_EQ(stored->execution_count, task.execution_count);
  EXPECT_TRUE(fixture.run().triggers().settled().empty());
  EXPECT_TRUE(RunFixture::run_lines(task.id).empty());
}

// Commit and settlement are two steps, and the second can fail after the first has succeeded. The
// commit stores the event id with the count, so a later delivery of the same event is recognised:
// it settles the event and writes the run line but does not count again.
TEST(ClaimedRunTurns, an_activation_is_counted_once_and_settled_before_its_run_line) {
  Task const task = recurring_task("cr-activation");
  TurnFixture fixture({task});
  fixture.answer_with(
      {{"body", {{"success", true}, {"outputText", "seen"}, {"turnDispatched", true}}}});

  // The first delivery commits but cannot settle: no run line, the task blocked.
  fixture.run().triggers().set_settle_result(std::unexpected(
      std::string("pending Activation Event id mismatch: expected ev-old, got ev-a")));
  auto first =
      fixture.run_turn(task.id, true, activation_of("ev-a", DetectorInvocationCause::check_now));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(),
            "Activation Event settlement failed: pending Activation Event id mismatch: expected "
            "ev-old, got ev-a");
  auto stored = fixture.run().harness().get(task.id);
  ASSERT_TRUE(stored.has_value());
  // The count went from 2 to 3 before the settlement failed, and it is not taken back.
  EXPECT_EQ(stored->execution_count, 3u);
  EXPECT_EQ(stored->last_activation_event_id, "ev-a");
  // The task is blocked even though the turn was a success, because its event is still pending.
  EXPECT_EQ(stored->status, TaskStatus::blocked);
  EXPECT_EQ(stored->status_history.back().message,
            "Activation Event settlement failed; retry required: pending Activation Event id "
            "mismatch: expected "
            "ev-old, got ev-a");
  // The run line and the complete event wait for the settlement, so a failed delivery leaves
  // neither and the next one cannot double them.
  EXPECT_TRUE(RunFixture::run_lines(task.id).empty());
  EXPECT_TRUE(fixture.run().harness().events().named("cron:execution-complete").empty());

  // The second delivery finds it counted, counts nothing, settles and writes the only line.
  fixture.run().triggers().set_settle_result({});
  // The event id is the same, but the claim and the execution id are new. The run goes ahead
  // although the task is now blocked, as it is a manual one.
  auto second =
      fixture.run_turn(task.id, true, activation_of("ev-a", DetectorInvocationCause::check_now));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->stop);  // the task is no longer running
  stored = fixture.run().harness().get(task.id);
  ASSERT_TRUE(stored.has_value());
  // Still 3, because the event id matches last_activation_event_id.
  EXPECT_EQ(stored->execution_count, 3u);
  EXPECT_EQ(fixture.run().triggers().settled(),
            (std::vector<std::string>{"cr-activation ev-a", "cr-activation ev-a"}));
  auto const lines = RunFixture::run_lines(task.id);
  // Two deliveries give one line, and it must exist before it is read below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find(R"("content":"seen")") != std::string::npos) << lines[0];
  EXPECT_EQ(
      fixture.run().harness().events().payload_texts("cron:execution-complete"),
      std::vector<std::string>{R"({"executionCount":3,"success":true,"taskId":"cr-activation"})"});
}

// For an activation the new status, the count and the event id are all in the stored task after
// the run. The second row shows a manual run that blocks its task, which takes a check-now cause.
TEST(ClaimedRunTurns, an_activation_commit_applies_its_terminal_transition) {
  struct Case {
    char const* name;
    TaskExecutionMode mode;
    bool manual;
    DetectorInvocationCause cause;
    char const* answer;
    TaskStatus status;
    std::optional<std::string> message;
    std::optional<TransitionSource> source;
    bool stop;
  };
  std::vector<Case> const cases = {
      {"a one-off task done", TaskExecutionMode::scheduled, false,
       DetectorInvocationCause::scheduled, R"({"success":true,"turnDispatched":true})",
       TaskStatus::done, "Task execution completed", TransitionSource::end_condition, true},
      {"a check-now run of a one-off task that failed", TaskExecutionMode::scheduled, true,
       DetectorInvocationCause::check_now,
       R"({"success":false,"error":"nope","turnDispatched":true})", TaskStatus::blocked, "nope",
       TransitionSource::scheduler, true},
      {"a recurring task goes on", TaskExecutionMode::recurring, false,
       DetectorInvocationCause::scheduled,
       R"({"success":false,"error":"nope","turnDispatched":true})", TaskStatus::running,
       std::nullopt, std::nullopt, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Task task = recurring_task("cr-terminal");
    task.execution_mode = c.mode;
    // Starts at 0 for the same reason as in the outcome test: a one-off task that has run would
    // not stay running when the store opens.
    if (c.mode == TaskExecutionMode::scheduled) task.execution_count = 0;
    TurnFixture fixture({task});
    fixture.answer_with({{"body", boost::json::parse(c.answer)}});
    auto result = fixture.run_turn(task.id, c.manual, activation_of("ev-t", c.cause));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->stop, c.stop);
    auto const stored = fixture.run().harness().get(task.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status, c.status);
    EXPECT_EQ(stored->last_activation_event_id, "ev-t");
    EXPECT_EQ(stored->execution_count, task.execution_count + 1);
    // A row has a message exactly when its status moves. Without one the whole history must be as
    // it was written, so an entry with no change of status would be noticed.
    if (c.message) {
      auto const& last = stored->status_history.back();
      EXPECT_EQ(last.from, TaskStatus::running);
      EXPECT_EQ(last.actor, task_center::TransitionActor::system);
      EXPECT_EQ(last.message, c.message);
      EXPECT_EQ(last.source, c.source);
    } else {
      EXPECT_EQ(stored->status_history, fixture.stored(task.id).status_history);
    }
    // The event is settled once, whether the turn succeeded or failed.
    EXPECT_EQ(fixture.run().triggers().settled(), std::vector<std::string>{"cr-terminal ev-t"});
    EXPECT_EQ(RunFixture::run_lines(task.id).size(), 1u);
  }
}

// The run works with two versions of the task: the one read at the start, whose name the
// notification shows, and the one stored at the commit, to which the count is added.
TEST(ClaimedRunTurns, a_rename_during_the_turn_is_kept_and_the_notification_uses_the_name_read) {
  Task const task = recurring_task("cr-renamed");
  TurnFixture fixture({task});
  fixture.answer_with({{"body", {{"success", true}, {"turnDispatched", true}}}});
  auto& harness = fixture.run().harness();
  auto const execution = fixture.run().claim(task.id);
  std::vector<std::string> keys{"s-turn"};
  // run_turn blocks until the run has ended, which would leave no moment for the rename. The claim
  // and the reservation are therefore made by hand here.
  auto session = harness.run(harness.session_lifecycle().acquire(std::move(keys)));
  ReservedExecutionSession reservation{
      .session_id = "s-turn",
      .lifecycle_hold = std::make_shared<LifecycleGuard>(std::move(session)),
      .unborn = false};
  // The control lock keeps the run from its commit until the rename is in.
  auto control = harness.run(acquire_task_control(*fixture.run().core(), task.id));
  // Spawned, so that this thread can rename the task while the run waits for the control lock.
  auto running = harness.runtime().spawn(run_one_claimed(
      fixture.run().core(), std::nullopt, std::move(reservation), task.id, execution, true));
  ASSERT_TRUE(test_support::eventually(
      [&] { return !harness.events().named("cron:execution-starting").empty(); }));
  // The change works on a copy of the task map. The task is copied out, altered and put back, so
  // the entry that others may be reading is not modified in place.
  task_store::TaskStore::Change<bool> rename =
      [&](task_store::TaskMap& copy) -> std::expected<bool, std::string> {
    Task renamed = *copy.at(task.id);
    renamed.name = "Renamed";
    task_store::put_task(copy, std::move(renamed));
    return true;
  };
  // The commit does not take the task's control lock, which this thread still holds.
  ASSERT_TRUE(harness.run(harness.store()->commit<bool>(rename)).has_value());
  // Releases the lock so that the run can commit; the join below would otherwise never return.
  control = LifecycleGuard{};
  auto result = harness.run(running.join());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error();

  auto const stored = harness.get(task.id);
  ASSERT_TRUE(stored.has_value());
  // If the run wrote back the task it had read at the start, the old name would return. The new
  // name together with a count of 3 shows that both changes are kept.
  EXPECT_EQ(stored->name, "Renamed");
  EXPECT_EQ(stored->execution_count, 3u);
  auto const shown = fixture.run().notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].detail, "Task 'Task cr-renamed' completed successfully.");
}

}  // namespace road

}  // namespace
}  // namespace quillop::task_scheduler

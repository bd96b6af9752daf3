#include "task_scheduler/claimed_run.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "task_center/task.hpp"
#include "task_center/task_end_conditions.hpp"

namespace quillop::task_scheduler {
namespace {

using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using task_center::TransitionSource;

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

Task task_in(TaskStatus status, TaskExecutionMode mode) {
  Task task;
  task.id = "t-transition";
  task.status = status;
  task.execution_mode = mode;
  return task;
}

TaskExecutionOutcome outcome_of(bool success, std::optional<std::string> error = std::nullopt,
                                std::optional<std::string> exit_reason = std::nullopt) {
  TaskExecutionOutcome outcome;
  outcome.success = success;
  outcome.error = std::move(error);
  outcome.exit_reason = std::move(exit_reason);
  outcome.turn_dispatched = true;
  return outcome;
}

TEST(ClaimedRunTerminalTransition, the_first_matching_row_decides) {
  using Cause = DetectorInvocationCause;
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
  std::chrono::milliseconds const now{5'000};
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
    std::optional<std::string> record_error;
    TaskExecutionOutcome outcome;
    std::optional<TerminalTransition> expected;
  };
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
    cron_task::CronRunRecord record;
    record.error = c.record_error;
    EXPECT_EQ(activation_terminal_transition(c.task, c.manual, c.cause, record, c.outcome, now),
              c.expected);
  }
}

// A scheduler core over a manual clock, with nothing behind it but its executions map.
struct BareCore {
  runtime::ManualClock clock;
  runtime::Runtime runtime;
  LifecycleRegistry task_control;
  LifecycleRegistry session_lifecycle;
  std::shared_ptr<SchedulerCore> core = std::make_shared<SchedulerCore>(SchedulerContext{
      .runtime = &runtime,
      .clock = &clock,
      .timings = {},
      .task_control = &task_control,
      .session_lifecycle = &session_lifecycle,
      .store = {},
      .triggers = idle_trigger_states(),
  });
};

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
    ActiveTaskExecution before;
    if (c.entry_execution) {
      before.execution_id = *c.entry_execution;
      before.error = "earlier";
      before.session_id = "s-1";
      bare.core->executions->entries.emplace("t-1", before);
    }
    bare.runtime.block_on(
        retain_unconfirmed_execution(*bare.core, "t-1", "exec-1", "not confirmed"));
    auto const& entries = bare.core->executions->entries;
    if (!c.entry_execution) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    auto const& entry = entries.at("t-1");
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

}  // namespace
}  // namespace quillop::task_scheduler

/*
 * Checks when a task is next due, whether its schedule can fire at all, and whether its end
 * conditions are met. Each table row builds a Task by adjusting a running one, and a loop passes
 * it to the function under test. The current time is an argument, mostly noon UTC on one fixed
 * day, so results do not depend on when the tests run. Errors are compared by their beginning,
 * which leaves the rest of a parser's message free to change.
 */
#include "task_scheduler/schedule.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "task_scheduler/scheduler_support.hpp"

namespace quillop::task_scheduler::schedule_tests {
namespace {

using std::chrono::milliseconds;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;

// 2024-01-01T00:00:00Z and times of that day.
constexpr std::int64_t kDay = 1'704'067'200'000;
// Works in seconds and then widens to milliseconds: at(12, 0, 2) is kDay + 43,202,000. Hour 24 is
// allowed and gives the next midnight.
constexpr std::int64_t at(int hour, int minute = 0, int second = 0) {
  return kDay + ((hour * 60 + minute) * 60 + second) * std::int64_t{1'000};
}
constexpr std::int64_t kMinute = 60'000;

// The adjustment runs last, so it can override the status as well as fill in fields. An empty one
// is skipped, since calling an empty std::function throws.
Task task_of(TaskExecutionMode mode, std::function<void(Task&)> const& adjust = {}) {
  auto task = testing::running_task("t1");
  task.execution_mode = mode;
  if (adjust) adjust(task);
  return task;
}

// No due time, the due time in epoch milliseconds, or the beginning of the error text.
using Outcome = std::variant<std::monostate, std::int64_t, std::string>;
// Stands for a successful answer with no due time, which is different from an error.
constexpr std::monostate kNone{};

// One evaluation: the task, the moment it is looked at in epoch milliseconds, and what should come
// out.
struct DueCase {
  std::string name;
  Task task;
  std::int64_t now;
  Outcome outcome;
};

// 2400-01-01T00:00:00Z: past what an instant can hold.
constexpr std::int64_t kYear2400 = 13'569'465'600'000;

// The result has two layers: an error when the schedule cannot be evaluated, otherwise an optional
// time that is empty when the task is not to run. Scheduled and first-run tasks show a lead of two
// seconds, so a due time that has passed or is nearer than that becomes now plus two seconds.
TEST(NextExecutionAtTest, DueTimesFollowTheModeAndTheFieldsOfTheTask) {
  std::vector<DueCase> const cases{
      {"once: two seconds after every evaluation", task_of(TaskExecutionMode::once), at(12),
       at(12, 0, 2)},
      {"scheduled in the past: two seconds after the evaluation",
       task_of(TaskExecutionMode::scheduled, [](Task& t) { t.dispatch_at = at(9); }), at(12),
       at(12, 0, 2)},
      {"scheduled an hour ahead: exactly then",
       task_of(TaskExecutionMode::scheduled, [](Task& t) { t.dispatch_at = at(13); }), at(12),
       at(13)},
      {"scheduled one second ahead: the lead time wins",
       task_of(TaskExecutionMode::scheduled, [](Task& t) { t.dispatch_at = at(12, 0, 1); }), at(12),
       at(12, 0, 2)},
      {"scheduled past the instants' range: still due then",
       task_of(TaskExecutionMode::scheduled, [](Task& t) { t.dispatch_at = kYear2400; }), at(12),
       kYear2400},
      {"scheduled without dispatchAt", task_of(TaskExecutionMode::scheduled), at(12),
       std::string("Scheduled task requires dispatchAt")},
      {"loop mode", task_of(TaskExecutionMode::loop), at(12),
       std::string("Legacy Loop tasks are retired")},
      {"cron in UTC",
       task_of(TaskExecutionMode::recurring, [](Task& t) { t.cron_expression = "30 14 * * *"; }),
       at(12), at(14, 30)},
      {"cron with white space around it",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) { t.cron_expression = "  30 14 * * *  "; }),
       at(12), at(14, 30)},
      {"cron in a zone",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) {
                 // Noon UTC is already 21:00 in Tokyo, so that day's 09:00 has passed and the next
                 // one falls on the following UTC midnight.
                 t.cron_expression = "0 9 * * *";
                 t.cron_timezone = "Asia/Tokyo";  // 09:00 in Tokyo is 00:00 UTC
               }),
       at(12), at(24)},
      {"blank cron: the parser's error",
       task_of(TaskExecutionMode::recurring, [](Task& t) { t.cron_expression = "   "; }), at(12),
       std::string("Invalid cron expression '   ': expected 5-7 fields, got 0")},
      {"cron with a bad zone",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) {
                 // The expression itself is valid, so the error can only come from the zone.
                 t.cron_expression = "0 9 * * *";
                 t.cron_timezone = "Mars/Olympus";
               }),
       at(12), std::string("Invalid timezone 'Mars/Olympus' for cron expression")},
      {"interval, never run, no start: two seconds",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) {
                 // Neither the interval nor the window delays the first run: noon lies outside
                 // 20:00 to 21:00, and the task is still due two seconds later.
                 t.interval_minutes = 30;
                 t.recurring_window = task_center::RecurringWindow{"UTC", "20:00", "21:00"};
               }),
       at(12), at(12, 0, 2)},
      {"interval 5, last run 6 minutes ago: due 4 minutes later",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) {
                 // Steps count from the last run and not from now: 11:54, 11:59, 12:04. The first
                 // one after noon is 12:04.
                 t.interval_minutes = 5;
                 t.last_executed_at = at(12) - 6 * kMinute;
               }),
       at(12), at(12) + 4 * kMinute},
      {"interval 3 runs every 5 minutes",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) {
                 // Intervals below five minutes are raised to five. From 11:59 that gives 12:04,
                 // where three minutes would have given 12:02.
                 t.interval_minutes = 3;
                 t.last_executed_at = at(12) - kMinute;
               }),
       at(12), at(12, 4)},
      {"interval 0 runs every 5 minutes",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) {
                 // Zero is raised in the same way, so the step never has zero length: 11:59 plus
                 // five minutes is 12:04.
                 t.interval_minutes = 0;
                 t.last_executed_at = at(12) - kMinute;
               }),
       at(12), at(12, 4)},
      {"no interval: 60 minutes",
       task_of(TaskExecutionMode::recurring, [](Task& t) { t.last_executed_at = at(11, 30); }),
       at(12), at(12, 30)},
      {"missed steps are not caught up",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) {
                 // The steps at 10:00, 11:00 and 12:00 were missed. They are skipped rather than
                 // run late, and the next one after 12:30 is 13:00.
                 t.interval_minutes = 60;
                 t.last_executed_at = at(9);
               }),
       at(12, 30), at(13)},
      {"exactly on a step: the next one",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) {
                 // The step at 10:00 equals the current time and does not count: the due time must
                 // be later than now, so 11:00 follows.
                 t.interval_minutes = 60;
                 t.last_executed_at = at(9);
               }),
       at(10), at(11)},
      {"a future startAt is the due time itself",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) {
                 // The offset is applied, making 15:00+02:00 equal to 13:00 UTC. No interval is
                 // added to a start that is still ahead.
                 t.interval_minutes = 60;
                 t.start_at = "2024-01-01T15:00:00+02:00";
               }),
       at(12), at(13)},
      {"a past startAt moves to its grid",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) {
                 // Steps of an hour from 10:15 give 11:15 and 12:15, and the latter is the first
                 // after noon. The minutes of the start are kept.
                 t.interval_minutes = 60;
                 t.start_at = "2024-01-01T10:15:00Z";
               }),
       at(12), at(12, 15)},
      {"a startAt that is not a date-time",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) {
                 t.interval_minutes = 60;
                 t.start_at = "tomorrow";
               }),
       at(12), std::string("invalid startAt: ")},
      {"startAt is not read once the task has run",
       task_of(TaskExecutionMode::recurring,
               [](Task& t) {
                 // The same unreadable text as in the case before, but now the last run decides:
                 // 11:30 plus 60 minutes is 12:30, and no error appears.
                 t.interval_minutes = 60;
                 t.start_at = "tomorrow";
                 t.last_executed_at = at(11, 30);
               }),
       at(12), at(12, 30)},
      {"a stopped task has no due time",
       task_of(TaskExecutionMode::once, [](Task& t) { t.status = TaskStatus::stopped; }), at(12),
       kNone},
      {"a deleted task has no due time",
       task_of(TaskExecutionMode::once, [](Task& t) { t.deleted = true; }), at(12), kNone},
      {"a stopped task with a broken schedule has no due time either",
       task_of(TaskExecutionMode::loop, [](Task& t) { t.status = TaskStatus::todo; }), at(12),
       kNone},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto due = next_execution_at(c.task, milliseconds(c.now));
    // A string in the outcome means an error is expected, and such a row ends here because there
    // is no due time to read.
    if (auto const* prefix = std::get_if<std::string>(&c.outcome)) {
      ASSERT_FALSE(due.has_value());
      EXPECT_TRUE(due.error().starts_with(*prefix)) << due.error();
      continue;
    }
    ASSERT_TRUE(due.has_value()) << due.error();
    if (auto const* at_ms = std::get_if<std::int64_t>(&c.outcome)) {
      ASSERT_TRUE(due->has_value());
      EXPECT_EQ(due->value().count(), *at_ms);
    } else {
      EXPECT_FALSE(due->has_value());
    }
  }
}

TEST(NextExecutionAtTest, AStartAtErrorNamesTheParserReason) {
  // The text has the form of a date-time, but February 2024 ends on the 29th, so the date itself
  // must be rejected.
  auto task =
      task_of(TaskExecutionMode::recurring, [](Task& t) { t.start_at = "2024-02-30T10:00:00Z"; });
  auto due = next_execution_at(task, milliseconds(at(12)));
  ASSERT_FALSE(due.has_value());
  // Longer than the bare prefix means that some reason follows it; the wording is left open.
  EXPECT_GT(due.error().size(), std::string_view("invalid startAt: ").size());
}

TEST(ValidateTaskScheduleTest, OnlyFireableSchedulesPass) {
  struct Case {
    std::string name;
    Task task;
    std::optional<std::string> error_prefix;  // none: valid
  };
  // An empty cron text is not the same as none: without one the task falls back to its interval
  // and passes, while "" is parsed and fails. "61 * * * *" has enough fields but a minute above
  // 59. A dispatchAt long past is still valid.
  std::vector<Case> const cases{
      {"once", task_of(TaskExecutionMode::once), std::nullopt},
      {"scheduled with dispatchAt",
       task_of(TaskExecutionMode::scheduled, [](Task& t) { t.dispatch_at = 1; }), std::nullopt},
      {"scheduled without", task_of(TaskExecutionMode::scheduled),
       "Scheduled task requires dispatchAt"},
      {"recurring interval", task_of(TaskExecutionMode::recurring), std::nullopt},
      {"recurring cron",
       task_of(TaskExecutionMode::recurring, [](Task& t) { t.cron_expression = "*/5 * * * *"; }),
       std::nullopt},
      {"recurring empty cron",
       task_of(TaskExecutionMode::recurring, [](Task& t) { t.cron_expression = ""; }),
       "Invalid cron expression '': expected 5-7 fields, got 0"},
      {"recurring bad cron",
       task_of(TaskExecutionMode::recurring, [](Task& t) { t.cron_expression = "61 * * * *"; }),
       "Failed to parse cron expression '61 * * * *'"},
      {"loop", task_of(TaskExecutionMode::loop), "Legacy Loop tasks are retired"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = validate_task_schedule(c.task, milliseconds(at(12)));
    if (!c.error_prefix) {
      // The streamed error is evaluated only when the check fails, so it is not read from a valid
      // result.
      EXPECT_TRUE(valid.has_value()) << valid.error();
      continue;
    }
    ASSERT_FALSE(valid.has_value());
    EXPECT_TRUE(valid.error().starts_with(*c.error_prefix)) << valid.error();
  }
}

// Either condition alone ends the task, and both limits are inclusive: with a maximum of 3 a count
// of 3 ends it and 2 does not, and a deadline equal to now has passed while one a millisecond
// later has not.
TEST(EndConditionReachedTest, DeadlineAndMaximumRunsEndATask) {
  struct Case {
    std::string name;
    std::optional<task_center::TaskEndConditions> conditions;
    std::uint32_t execution_count;
    bool reached;
  };
  // With two empty arguments this still yields a set of conditions, just without limits. That is a
  // different case from the first row, where the task has no set at all.
  auto conditions = [](std::optional<std::int64_t> deadline,
                       std::optional<std::uint32_t> max_executions) {
    task_center::TaskEndConditions value;
    value.deadline = deadline;
    value.max_executions = max_executions;
    return value;
  };
  std::vector<Case> const cases{
      {"no end conditions", std::nullopt, 100, false},
      {"maximum reached", conditions(std::nullopt, 3), 3, true},
      {"maximum passed", conditions(std::nullopt, 3), 4, true},
      {"maximum not yet", conditions(std::nullopt, 3), 2, false},
      {"maximum not yet, deadline passed", conditions(at(11), 3), 2, true},
      {"deadline exactly now", conditions(at(12), std::nullopt), 0, true},
      {"deadline ahead", conditions(at(12) + 1, std::nullopt), 0, false},
      {"only aiCanExit", conditions(std::nullopt, std::nullopt), 50, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = task_of(TaskExecutionMode::recurring);
    task.end_conditions = c.conditions;
    task.execution_count = c.execution_count;
    EXPECT_EQ(end_condition_reached(task, milliseconds(at(12))), c.reached);
  }
}

}  // namespace
}  // namespace quillop::task_scheduler::schedule_tests

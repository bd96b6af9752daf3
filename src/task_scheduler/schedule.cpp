/*
 * Computes when a task should next run, whether its schedule is acceptable, and whether its end
 * conditions are met. These are plain calculations on a task and a given current time in
 * milliseconds; nothing is stored or waited for. next_execution_at validates first and then
 * branches on the execution mode, with recurring tasks going either to the cron calculation or to
 * the interval one. Its answer has three forms: a time, no time because nothing is due to be
 * planned, or an error text.
 */
#include "task_scheduler/schedule.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "cron_task/schedule.hpp"
#include "cron_task/validation.hpp"
#include "text/white_space.hpp"
#include "time/instant.hpp"
#include "time/rfc3339.hpp"

namespace quillop::task_scheduler {

namespace {

using std::chrono::milliseconds;
using task_center::Task;
using task_center::TaskExecutionMode;

// Keeps a new run slightly ahead of now: it is the delay for one-off tasks and for intervals with
// no history or start, and the minimum delay for scheduled ones.
constexpr milliseconds kFirstRunLead{2'000};
// Applied to a stored interval only: 0 or 1 minutes become 5, 30 stays 30, and a task with no
// interval gets the 60-minute default.
constexpr std::uint32_t kIntervalFloorMinutes = 5;
constexpr std::uint32_t kDefaultIntervalMinutes = 60;
constexpr std::int64_t kGraceAfterRunSeconds = 5;
constexpr std::int64_t kGraceFromStartSeconds = 2;

std::optional<std::string_view> time_zone_of(Task const& task) {
  if (!task.cron_timezone) return std::nullopt;
  return std::string_view(*task.cron_timezone);
}

// `now_ms` comes from the clock and always fits an instant; the fallback keeps a clock set
// to an absurd date from ending in undefined arithmetic.
time::Instant instant_of_now(milliseconds now_ms) {
  return time::instant_from_unix_millis(now_ms.count()).value_or(time::Instant{});
}

// The search starts from now, not from the last run, so cron times missed in between are not made
// up. Errors from the cron calculation are passed on unchanged.
std::expected<milliseconds, std::string> next_cron_fire(std::string_view expression,
                                                        Task const& task, milliseconds now_ms) {
  auto fire =
      cron_task::next_cron_fire_time_after(expression, time_zone_of(task), instant_of_now(now_ms));
  if (!fire) return std::unexpected(std::move(fire).error());
  return milliseconds(time::unix_millis(*fire));
}

// Guards the upper end only, which is enough here because the step passed as `b` is always
// positive, at least 300,000 ms.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
    return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// A planned interval run: a future target stands as it is (in milliseconds, whatever the
// year); a missed one moves to the next step the grid or the window allows.
milliseconds resolve_interval_target(std::int64_t target_ms, std::int64_t interval_seconds,
                                     Task const& task, milliseconds now_ms,
                                     std::int64_t grace_seconds) {
  // With a last run at 1,000,000 ms and a 5-minute interval the target is 1,300,000. At 1,200,000
  // it stands; at exactly 1,300,000 it already counts as missed and goes to the resolver below.
  if (target_ms > now_ms.count()) return milliseconds(target_ms);
  // At or before now: a target older than an instant can hold counts as now.
  auto target = time::instant_from_unix_millis(target_ms).value_or(instant_of_now(now_ms));
  auto resolved = cron_task::resolve_missed_interval_target(
      target, interval_seconds, instant_of_now(now_ms), task.recurring_window, grace_seconds);
  return milliseconds(time::unix_millis(resolved));
}

std::expected<milliseconds, std::string> next_interval_run(Task const& task, milliseconds now_ms) {
  std::uint32_t const minutes = task.interval_minutes
                                    ? std::max(*task.interval_minutes, kIntervalFloorMinutes)
                                    : kDefaultIntervalMinutes;
  // Widened before multiplying, since a large 32-bit minute count times 60 would wrap.
  std::int64_t const interval_seconds = std::int64_t{minutes} * 60;
  // A recorded run takes precedence over startAt, which therefore matters only until the first run
  // has been recorded.
  if (task.last_executed_at) {
    std::int64_t last = *task.last_executed_at;
    // A stored time that no instant can hold is treated as now, so the next run lands one interval
    // from now.
    if (!time::instant_from_unix_millis(last)) last = now_ms.count();
    return resolve_interval_target(saturating_add(last, interval_seconds * 1'000), interval_seconds,
                                   task, now_ms, kGraceAfterRunSeconds);
  }
  if (task.start_at) {
    auto start = time::parse_rfc3339(*task.start_at);
    if (!start)
      return std::unexpected("invalid startAt: " + std::string(time::describe(start.error())));
    // The fraction is cut to whole milliseconds: 10 seconds and 250,900,000 nanoseconds give
    // 10,250.
    std::int64_t const start_ms = start->unix_seconds * 1'000 + start->nanosecond / 1'000'000;
    // The start itself is the target, with no interval added, so a future startAt is the time of
    // the first run.
    return resolve_interval_target(start_ms, interval_seconds, task, now_ms,
                                   kGraceFromStartSeconds);
  }
  return now_ms + kFirstRunLead;
}

}  // namespace

std::expected<void, std::string> validate_task_schedule(Task const& task, milliseconds now_ms) {
  switch (task.execution_mode) {
    case TaskExecutionMode::once:
      return {};
    case TaskExecutionMode::scheduled:
      if (!task.dispatch_at)
        return std::unexpected(std::string("Scheduled task requires dispatchAt"));
      return {};
    case TaskExecutionMode::recurring:
      // As stored: a blank expression is refused by the parser, not taken for an interval.
      if (task.cron_expression) {
        // The expression is checked by computing its next fire time; the time is discarded and
        // only a failure matters.
        auto fire = next_cron_fire(*task.cron_expression, task, now_ms);
        if (!fire) return std::unexpected(std::move(fire).error());
      }
      return {};
    case TaskExecutionMode::loop:
      return std::unexpected(std::string("Legacy Loop tasks are retired"));
  }
  return {};
}

std::expected<std::optional<milliseconds>, std::string> next_execution_at(Task const& task,
                                                                          milliseconds now_ms) {
  if (task.deleted || task.status != task_center::TaskStatus::running) return std::nullopt;
  // Besides reporting bad schedules, this guarantees that dispatch_at holds a value when the
  // scheduled case below dereferences it.
  if (auto valid = validate_task_schedule(task, now_ms); !valid)
    return std::unexpected(std::move(valid).error());
  switch (task.execution_mode) {
    case TaskExecutionMode::once:
      return now_ms + kFirstRunLead;
    // With now at 10,000 ms, a dispatch time of 20,000 is kept, while 11,000 or any past time
    // becomes 12,000.
    case TaskExecutionMode::scheduled:
      // Any date: a "dispatchAt" past the instants' range still keeps its task's loop waiting.
      return std::max(milliseconds(*task.dispatch_at), now_ms + kFirstRunLead);
    case TaskExecutionMode::recurring: {
      if (task.cron_expression) {
        auto const trimmed = text::trim(*task.cron_expression);
        if (!trimmed.empty()) {
          auto fire = next_cron_fire(trimmed, task, now_ms);
          if (!fire) return std::unexpected(std::move(fire).error());
          return *fire;
        }
      }
      auto next = next_interval_run(task, now_ms);
      if (!next) return std::unexpected(std::move(next).error());
      return *next;
    }
    // Validation has already refused this mode; the case keeps the switch complete.
    case TaskExecutionMode::loop:
      return std::nullopt;
  }
  return std::nullopt;
}

// Either condition is enough, and both limits are inclusive: a deadline equal to now is reached,
// and with a maximum of 3 the condition holds at 3 executions but not at 2. A task without end
// conditions never reaches an end here.
bool end_condition_reached(Task const& task, milliseconds now_ms) {
  if (!task.end_conditions) return false;
  auto const& conditions = *task.end_conditions;
  if (conditions.deadline && now_ms.count() >= *conditions.deadline) return true;
  if (conditions.max_executions && task.execution_count >= *conditions.max_executions) return true;
  return false;
}

}  // namespace quillop::task_scheduler

#pragma once

// One run of a task from its claim to its commit: the starting event, the turn, the commit of
// its counters (and, for an activation run, its terminal transition) under the task-control
// lock, the settlement of the activation, the run-history line, the completion events, the
// result notification and the status follow-up. The claim itself is settled by the caller.
//
// Thread-safety: runs on the runtime, called without the task-control lock.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cron_task/run_records.hpp"
#include "task_center/task.hpp"
#include "task_scheduler/executions.hpp"
#include "task_scheduler/reservation.hpp"
#include "task_scheduler/scheduler_loop.hpp"
#include "task_scheduler/task_execution.hpp"
#include "task_scheduler/triggers.hpp"

namespace quillop::task_scheduler {

inline constexpr std::string_view kAppHandleUnavailable =
    "task scheduler app handle is unavailable";
inline constexpr std::string_view kUnconfirmedTermination =
    "Task turn termination was not confirmed; retry stop before rerunning";

struct TerminalTransition {
  std::string message;
  task_center::TaskStatus to = task_center::TaskStatus::done;
  task_center::TransitionSource source = task_center::TransitionSource::end_condition;
  friend bool operator==(TerminalTransition const&, TerminalTransition const&) = default;
};

// "Provider '" ... and "not found in config" or "has no API Key" after it.
bool is_provider_configuration_error(std::string_view text);

// Whether an activation run's commit ends the task (pure; `now_ms` for the deadline).
std::optional<TerminalTransition> activation_terminal_transition(
    task_center::Task const& task, bool manual, DetectorInvocationCause cause,
    cron_task::CronRunRecord const& record, TaskExecutionOutcome const& outcome,
    std::chrono::milliseconds now_ms);

// Marks the run's entry "stop_failed" (canceled) with `message`, then emits the state.
boost::asio::awaitable<void> retain_unconfirmed_execution(SchedulerCore const& core,
                                                          std::string task_id,
                                                          std::string execution_id,
                                                          std::string message);

// The run. Requires: the claim registered and unsettled; the task-control lock not held.
boost::asio::awaitable<RunResult> run_one_claimed(
    CoreRef core, std::optional<PendingActivation> activation,
    std::optional<ReservedExecutionSession> reservation, std::string task_id,
    std::string execution_id, bool manual);

// The loop's spawned body: builds the guard, runs `run_one_claimed` (scheduled, no
// activation), settles, yields the result.
boost::asio::awaitable<RunResult> run_one(CoreRef core, std::string task_id,
                                          std::string execution_id,
                                          std::optional<ReservedExecutionSession> reservation);

}  // namespace quillop::task_scheduler

#include "task_scheduler/claimed_run.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <boost/json/object.hpp>

#include "log/logger.hpp"
#include "notification/desktop_notification.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "task_scheduler/neighbour_services.hpp"
#include "task_scheduler/schedule.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {

using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using task_center::TransitionSource;

namespace {

inline constexpr std::string_view kMemoryBatchKind = "memory_auto_update_batch";
inline constexpr std::string_view kMemoryTurnUnconfirmed =
    "Memory update turn termination was not confirmed";
inline constexpr std::string_view kRejectedBeforeAdmission =
    "Task turn was rejected before Runtime admission";
inline constexpr std::string_view kExecutionFailed = "Task execution failed";
inline constexpr std::string_view kExecutionCompleted = "Task execution completed";

using TurnResult = std::expected<TaskExecutionOutcome, std::string>;

std::uint32_t saturating_next(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

bool runs_once(TaskExecutionMode mode) {
  return mode == TaskExecutionMode::once || mode == TaskExecutionMode::scheduled;
}

std::uint64_t elapsed_ms(SchedulerCore const& core, std::chrono::milliseconds since) {
  auto const elapsed = core.clock().now() - since;
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

std::string requires_reservation(std::string const& task_id) {
  return "task " + task_id + " requires a reserved execution Session";
}

// The hidden memory batch in place of a turn: it runs without a session of its own.
boost::asio::awaitable<TurnResult> run_memory_batch(SchedulerCore const& core,
                                                    framework::AppHandle app, Task const& task,
                                                    std::string execution_id) {
  auto const entered = core.clock().now();
  if (task.managed_kind != kMemoryBatchKind)
    co_return std::unexpected(requires_reservation(task.id));
  auto batch = co_await run_managed_task_batch(std::move(app), task, std::move(execution_id));
  if (!batch) co_return std::unexpected(std::move(batch).error());
  TaskExecutionOutcome outcome;
  outcome.success = batch->success;
  outcome.output_text = std::move(batch->text);
  outcome.termination_unconfirmed = batch->termination_unconfirmed;
  if (batch->termination_unconfirmed) outcome.error = std::string(kMemoryTurnUnconfirmed);
  outcome.turn_dispatched = true;
  outcome.duration_ms = elapsed_ms(core, entered);
  co_return outcome;
}

// The run's execution step: the turn in its reserved session, or the memory batch.
boost::asio::awaitable<TurnResult> execute_task_with_reservation(
    CoreRef core, std::optional<boost::json::value> activation,
    std::optional<ReservedExecutionSession> reservation, framework::AppHandle app, Task const& task,
    std::string execution_id) {
  if (!reservation)
    co_return co_await run_memory_batch(*core, std::move(app), task, std::move(execution_id));
  auto const session_id = reservation->session_id;
  // The run's share of the session's lifecycle lock goes with the turn, which lets it go once
  // the sidecar is ensured: the commit must never wait for a session lock the run holds.
  auto hold = std::move(reservation->lifecycle_hold);
  bool const unborn = reservation->unborn;
  reservation.reset();
  auto turn = co_await execute_task(core, std::move(activation), session_id, std::move(app), task,
                                    execution_id, std::move(hold), unborn);
  if (!turn || !turn->termination_unconfirmed) {
    co_await clear_pending_session_birth(*core, task.id, std::move(execution_id), session_id);
  }
  co_return turn;
}

cron_task::CronRunRecord run_record(SchedulerCore const& core, TurnResult const& turn,
                                    std::chrono::milliseconds started) {
  cron_task::CronRunRecord record;
  record.ts = core.clock().system_now().count();
  if (turn) {
    record.ok = turn->success;
    record.duration_ms = turn->duration_ms;
    record.content = turn->output_text;
    record.error = turn->error;
  } else {
    record.ok = false;
    record.duration_ms = elapsed_ms(core, started);
    record.error = turn.error();
  }
  return record;
}

// Holds the executions map's read lock for as long as the store keeps it: from the claim check
// until the store is persisted, no writer of the map can change or remove the run's entry.
struct ExecutionsReadHold {
  std::shared_ptr<Executions> executions;
  runtime::RwLockGuard guard;
};

task_store::TaskStore::RunAdmission claim_admission(CoreRef core, std::string task_id,
                                                    std::string execution_id) {
  return
      [core = std::move(core), task_id = std::move(task_id),
       execution_id = std::move(execution_id)]() -> boost::asio::awaitable<std::shared_ptr<void>> {
        auto executions = core->executions;
        auto guard = co_await executions->lock.read();
        auto const entry = executions->entries.find(task_id);
        if (entry == executions->entries.end() || entry->second.execution_id != execution_id ||
            entry->second.canceled)
          co_return nullptr;
        auto hold =
            std::make_shared<ExecutionsReadHold>(ExecutionsReadHold{executions, std::move(guard)});
        co_return hold;
      };
}

boost::json::object starting_payload(std::string const& task_id, std::uint32_t execution_number,
                                     bool manual) {
  boost::json::object payload;
  payload["executionNumber"] = execution_number;
  payload["taskId"] = task_id;
  payload["trigger"] = manual ? "manual" : "scheduled";
  return payload;
}

void show_result_notification(framework::AppHandle const& app, Task const& task,
                              TaskExecutionOutcome const& outcome, std::uint32_t execution_number,
                              std::int64_t now_ms) {
  if (task.notification && !task.notification->desktop) return;
  std::string title = outcome.success ? "定时任务执行完成" : "定时任务执行失败";
  std::string body;
  if (outcome.output_text) {
    body = *outcome.output_text;
  } else if (outcome.success) {
    body = "Task '" + task.name + "' completed successfully.";
  } else {
    body = "Task '" + task.name + "' failed: " + outcome.error.value_or("unknown error");
  }
  auto const session_id = outcome.session_id.value_or("");
  auto navigation = notification::NotificationNavigation::make(std::nullopt, session_id, task.workspace_path);
  notification::NotificationBadgeIncrement increment{
      .id = "task:" + task.id + ":" + std::to_string(execution_number),
      .source = "task",
      .created_at = now_ms,
      .target = notification::NotificationBadgeTarget::session(session_id, task.workspace_path),
  };
  notification::show_with_navigation_target_inner(app, std::move(title), std::move(body), std::move(navigation),
                                                  std::move(increment));
}

RunResult stop_after(std::expected<void, std::string> changed) {
  if (!changed) return std::unexpected(std::move(changed).error());
  return RunDisposition{.stop = true};
}

}  // namespace

bool is_provider_configuration_error(std::string_view text) {
  constexpr std::string_view prefix = "Provider '";
  if (text.size() < prefix.size() || !text.starts_with(prefix)) return false;
  auto const rest = text.substr(prefix.size());
  return rest.find("not found in config") != std::string_view::npos ||
         rest.find("has no API Key") != std::string_view::npos;
}

std::optional<TerminalTransition> activation_terminal_transition(
    Task const& task, bool manual, DetectorInvocationCause cause,
    cron_task::CronRunRecord const& record, TaskExecutionOutcome const& outcome,
    std::chrono::milliseconds now_ms) {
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
  if (manual &&
      !(cause == DetectorInvocationCause::check_now && task.status == TaskStatus::running))
    return std::nullopt;
  if (record.error && is_provider_configuration_error(*record.error)) return blocked(*record.error);
  if (runs_once(task.execution_mode) && !outcome.success)
    return blocked(outcome.error.value_or(std::string(kExecutionFailed)));
  if (outcome.exit_reason) return done(*outcome.exit_reason);
  if (runs_once(task.execution_mode)) return done(std::string(kExecutionCompleted));
  if (auto const& ends = task.end_conditions) {
    bool const past_deadline = ends->deadline && now_ms.count() >= *ends->deadline;
    bool const counted_out =
        ends->max_executions && saturating_next(task.execution_count) >= *ends->max_executions;
    if (past_deadline || counted_out) return done(std::string(kExecutionCompleted));
  }
  return std::nullopt;
}

boost::asio::awaitable<void> retain_unconfirmed_execution(SchedulerCore const& core,
                                                          std::string task_id,
                                                          std::string execution_id,
                                                          std::string message) {
  {
    auto guard = co_await core.executions->lock.write();
    auto const entry = core.executions->entries.find(task_id);
    if (entry != core.executions->entries.end() && entry->second.execution_id == execution_id) {
      entry->second.canceled = true;
      entry->second.state = TaskExecutionState::stop_failed;
      entry->second.error = std::move(message);
    }
  }
  co_await emit_execution_state_event(core, std::move(task_id));
}

boost::asio::awaitable<RunResult> run_one_claimed(
    CoreRef core, std::optional<PendingActivation> activation,
    std::optional<ReservedExecutionSession> reservation, std::string task_id,
    std::string execution_id, bool manual) {
  auto const stop = RunDisposition{.stop = true};
  auto const carry_on = RunDisposition{.stop = false};

  if (!co_await execution_is_authorized(*core, task_id, execution_id)) co_return stop;

  auto store = core->store();
  if (!store) co_return std::unexpected(std::string(kStoreNotInitialized));
  auto read = co_await store->get(task_id);
  if (!read || read->deleted) co_return stop;
  if (!manual && read->status != TaskStatus::running) co_return stop;
  Task const task = std::move(*read);

  auto const started = core->clock().now();
  auto app = co_await core->app_handle->copy();

  auto const execution_number = saturating_next(task.execution_count);
  boost::json::value starting = starting_payload(task_id, execution_number, manual);
  co_await emit_cron_ui_event(*core, "cron:execution-starting", std::move(starting));

  TurnResult turn = std::unexpected(std::string(kAppHandleUnavailable));
  if (app) {
    std::optional<boost::json::value> payload;
    if (activation) payload = activation->payload;
    turn = co_await execute_task_with_reservation(core, std::move(payload), std::move(reservation),
                                                  *app, task, execution_id);
  } else if (reservation) {
    // Nothing is sent, so the reserved session will not be born of this run: its lifecycle
    // lock goes now, before the commit could wait for it.
    auto const session_id = reservation->session_id;
    reservation.reset();
    co_await clear_pending_session_birth(*core, task_id, execution_id, session_id);
  }

  auto const record = run_record(*core, turn, started);

  if (turn && turn->termination_unconfirmed) {
    std::string message = turn->error ? *turn->error : std::string(kUnconfirmedTermination);
    co_await retain_unconfirmed_execution(*core, task_id, execution_id, std::move(message));
  }

  // From here to the end the run is one unit with respect to every other control operation.
  auto control = co_await acquire_task_control(*core, task_id);
  // A stop sets `canceled` under the control lock, so this answer holds until the commit; the
  // commit checks again under the map's read lock, which it keeps until the store is written.
  if (!co_await execution_is_authorized(*core, task_id, execution_id)) co_return stop;

  using task_store::TaskStore;
  std::expected<TaskStore::RecordedRun, std::string> committed;
  auto admission = claim_admission(core, task_id, execution_id);
  if (activation) {
    if (!turn || !turn->turn_dispatched) {
      std::string message = !turn         ? turn.error()
                            : turn->error ? *turn->error
                                          : std::string(kRejectedBeforeAdmission);
      if (manual) co_return std::unexpected(std::move(message));
      co_await release_execution(*core, task_id, execution_id);
      co_await emit_execution_state_event(*core, task_id);
      co_await block_task_with_control_held(
          "Activation Event was not admitted; retry required: " + message, *store, task, control);
      co_return std::unexpected(std::move(message));
    }
    std::optional<TaskStore::RunTransition> transition;
    auto const terminal = activation_terminal_transition(task, manual, activation->invocation_cause,
                                                         record, *turn, core->clock().system_now());
    if (terminal) {
      transition = TaskStore::RunTransition{
          .to = terminal->to, .source = terminal->source, .message = terminal->message};
    }
    committed = co_await store->record_activation_execution_if_status(
        task_id, task.status, manual, activation->event_id, std::move(transition),
        std::move(admission));
  } else {
    committed = co_await store->record_execution_if_status(task_id, task.status, manual,
                                                           std::move(admission));
  }
  if (!committed) {
    auto const& error = committed.error();
    if (!manual) {
      co_await block_task_with_control_held(
          "Task execution commit failed; scheduler stopped: " + error, *store, task, control);
    }
    co_return std::unexpected("task execution commit failed: " + error);
  }
  if (committed->recording == TaskStore::RunRecording::not_recorded || !committed->task)
    co_return stop;
  Task const stored = std::move(*committed->task);

  if (activation) {
    auto settled = co_await core->triggers().settle_pending(task_id, activation->event_id);
    if (!settled) {
      auto const& error = settled.error();
      if (stored.status == TaskStatus::running) {
        co_await block_task_with_control_held(
            "Activation Event settlement failed; retry required: " + error, *store, stored,
            control);
      }
      co_return std::unexpected("Activation Event settlement failed: " + error);
    }
  }

  auto written = co_await cron_task::record_cron_run(core->runtime(), task_id, record);
  if (!written) {
    log::unified_log(log::LogLevel::warn, "[task-scheduler] run history write failed task=" +
                                              task_id + ": " + written.error());
  }

  {
    boost::json::object payload;
    payload["executionCount"] = stored.execution_count;
    payload["success"] = record.ok;
    payload["taskId"] = task_id;
    co_await emit_cron_ui_event(*core, "cron:execution-complete", std::move(payload));
  }
  if (record.error) {
    boost::json::object payload;
    payload["error"] = *record.error;
    payload["taskId"] = task_id;
    co_await emit_cron_ui_event(*core, "cron:execution-error", std::move(payload));
  }

  if (app && turn)
    show_result_notification(*app, task, *turn, execution_number, core->clock().system_now().count());

  if (stored.status != TaskStatus::running) {
    if (app && turn) release_task_sessions(*app, stored, turn->session_id);
    co_return stop;
  }
  if (activation || manual) co_return carry_on;
  // A plain scheduled run decides what becomes of its task. The messages are named before
  // each change is awaited (see the runtime's note on temporaries in co_await statements).
  std::expected<void, std::string> changed;
  if ((record.error && is_provider_configuration_error(*record.error)) || !turn) {
    std::string message = record.error ? *record.error : std::string(kExecutionFailed);
    changed = co_await block_task_with_control_held(std::move(message), *store, stored, control);
  } else if (turn->success || stored.execution_mode == TaskExecutionMode::recurring ||
             stored.execution_mode == TaskExecutionMode::loop) {
    if (turn->exit_reason) {
      std::string message = *turn->exit_reason;
      changed = co_await finish_task_with_control_held(std::move(message), *store, stored, control,
                                                       TransitionSource::end_condition);
    } else if (runs_once(stored.execution_mode) ||
               end_condition_reached(stored, core->clock().system_now())) {
      std::string message(kExecutionCompleted);
      changed = co_await finish_task_with_control_held(std::move(message), *store, stored, control,
                                                       TransitionSource::end_condition);
    } else {
      co_return carry_on;
    }
  } else {
    std::string message = turn->error ? *turn->error : std::string(kExecutionFailed);
    changed = co_await block_task_with_control_held(std::move(message), *store, stored, control);
  }
  co_return stop_after(std::move(changed));
}

boost::asio::awaitable<RunResult> run_one(CoreRef core, std::string task_id,
                                          std::string execution_id,
                                          std::optional<ReservedExecutionSession> reservation) {
  ExecutionClaimGuard guard(core, task_id, execution_id);
  auto result = co_await run_one_claimed(core, std::nullopt, std::move(reservation), task_id,
                                         execution_id, false);
  co_await guard.settle();
  co_return result;
}

}  // namespace quillop::task_scheduler

#pragma once

// One detector check of a command-detector task: the detector runs once, without the task's
// control lock; under that lock the answer (or the coded failure) is committed whole to the
// task's "trigger-state.json", the interface is told ("task:trigger-checked" or
// "task:trigger-error"), the scheduled check of a single-shot task finishes or blocks it, and
// an approved Activation Event is bound to the check's invocation id, promoted to a run under
// that same execution id and run (inside the check, or on a task of its own for check-now).
//
// The check owns the detector phase of its registration: it sets the lifecycle's `finished`
// and signals `finished_notify` exactly once, before it asks for the control lock, since a
// stop holds that lock while it waits for the detector to end. A canceled or stopped check
// finds its registration withdrawn once it holds the lock and commits nothing.
//
// A detector whose process could not be started because an update is shutting the
// application down never ran: the check commits nothing for it (no count, no failure, no
// back-off) so a single-shot task is not blocked for good. Check-now answers its message as
// an error.
//
// Lock order: the task-control lock, then the executions map's lock (taken only for a lookup
// or the promotion), then the session locks of the run's reservation. Every read-modify-write
// of the trigger state happens under the task-control lock; the file work itself runs on the
// blocking pool inside the trigger states.
//
// Thread-safety: runs on the runtime; the pure functions may be called from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "runtime/notify.hpp"
#include "task_scheduler/executions.hpp"
#include "task_trigger/detector_protocol.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::task_store {
class TaskStore;
}

namespace quillop::task_scheduler {

inline constexpr std::string_view kCanceledBeforeActivationDispatch =
    "Detector invocation was canceled before activation dispatch";
// The runner's code for a detector that an update shutdown kept from starting.
inline constexpr std::string_view kDetectorSpawnBlocked = "detector_spawn_blocked";

// How one check ended. `claim_transferred`: the registration now belongs to a run started on
// a task of its own; the caller neither settles nor drops it unsettled.
struct DetectorCheckEnd {
  bool stop_loop = false;
  bool claim_transferred = false;
  friend bool operator==(DetectorCheckEnd const&, DetectorCheckEnd const&) = default;
};
using DetectorCheckResult = std::expected<DetectorCheckEnd, std::string>;

// Where an approved activation's run goes: awaited inside the check (scheduled checks), or
// started on a task of its own (check-now, which answers without waiting for the run).
enum class ActivationRun { inside_check, on_own_task };

struct CommandCheckRequest {
  std::string task_id;
  std::string invocation_id;  // the execution id of the registration
  task_trigger::DetectorInvocationCause cause = task_trigger::DetectorInvocationCause::scheduled;
  std::optional<std::int64_t> scheduled_at;  // the due time a scheduled check serves
  DetectorExecutionLifecycle lifecycle;      // the handles made with the registration
  ActivationRun activation_run = ActivationRun::inside_check;
  // Woken once after a spawned activation run settled (check-now); may be empty.
  std::shared_ptr<runtime::Notify> loop_notify;
};

// A registered detector invocation: its id (a fresh v4 UUID) and its control handles, shared
// with the executions map.
struct DetectorInvocation {
  std::string invocation_id;
  DetectorExecutionLifecycle lifecycle;
};

// Registers a check ("checking", a fresh lifecycle). Refused while shutting down ("Task
// scheduler is shutting down", first) and for a task with any entry ("task " + id + " is
// already executing"); nothing is inserted then.
boost::asio::awaitable<std::expected<DetectorInvocation, std::string>> claim_detector_invocation(
    SchedulerCore const& core, std::string task_id);

// The check. Requires: the caller holds the registration `invocation_id` and not the task's
// control lock. The caller settles the registration afterwards unless `claim_transferred`.
boost::asio::awaitable<DetectorCheckResult> run_command_check_claimed(CoreRef core,
                                                                      CommandCheckRequest request);

// The loop's scheduled check on a task of its own: the guard comes first, the check runs with
// cause "scheduled" and the due time, and the registration is settled whatever the result.
boost::asio::awaitable<DetectorCheckResult> run_scheduled_check(CoreRef core, std::string task_id,
                                                                DetectorInvocation invocation,
                                                                std::int64_t scheduled_at_ms);

// ---- The commits, as pure changes of the record ----

// The back-off after `consecutive_failures` failures in a row (at least 1): 5, 10, 20, 40 and
// then 60 minutes, in milliseconds.
std::int64_t failure_backoff_ms(std::uint32_t consecutive_failures);

struct SuccessCommit {
  task_trigger::TaskTriggerRuntimeState state;
  task_trigger::TaskTriggerRuntimeOutcome outcome = task_trigger::TaskTriggerRuntimeOutcome::quiet;
  std::optional<task_trigger::PendingTaskActivation> activation;  // only for "activate"
};

// A detector's answer applied to `state` at `now_ms`. Refusals (nothing is to be written):
// "activate result is missing event", "a different pending Activation Event must settle
// before a new check", "activate result is missing handoff".
std::expected<SuccessCommit, std::string> apply_detector_success(
    task_trigger::TaskTriggerRuntimeState state, task_trigger::DetectorRunSuccess const& success,
    task_trigger::DetectorInvocationCause cause, std::int64_t task_updated_at, std::int64_t now_ms);

// A failed run applied to `state` at `now_ms`: one more check and failure, the back-off, the
// error kept; the checkpoint, the pending activation and the receipts stay.
task_trigger::TaskTriggerRuntimeState apply_detector_failure(
    task_trigger::TaskTriggerRuntimeState state, task_trigger::TaskTriggerError const& error,
    std::int64_t now_ms);

// `value` with the keys of every object sorted by their bytes, as the interface's events
// carry records.
boost::json::value with_sorted_keys(boost::json::value const& value);

}  // namespace quillop::task_scheduler

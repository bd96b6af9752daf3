#pragma once

// What the scheduler needs of the task triggers: a task's trigger state ("trigger-state.json":
// its pending detector activation and its back-off), the binding, settling and cancelling of
// a pending activation, and the detector check that a command trigger runs at its due time.
// `detector_trigger_states` (detector_trigger_states.hpp) answers from the task store's
// "trigger-state.json"; `idle_trigger_states` answers as for tasks that never had a detector
// run: nothing pending, nothing written. Both refuse a detector check with "Detector checks
// are not available yet" (which blocks such a task at its first due time).
//
// Thread-safety: every member may be called from any task of the runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "task_trigger/detector_protocol.hpp"

namespace quillop::task_scheduler {

struct SchedulerCore;
class ExecutionClaimGuard;
struct DetectorExecutionLifecycle;

inline constexpr std::string_view kDetectorChecksUnavailable =
    "Detector checks are not available yet";

// Why a detector ran.
using task_trigger::DetectorInvocationCause;

// A detector-approved activation waiting for its run.
struct PendingActivation {
  std::string event_id;  // its event's "id"
  DetectorInvocationCause invocation_cause = DetectorInvocationCause::scheduled;
  std::optional<std::string> queue_id;  // the execution it is bound to, once bound
  // What the activation's turn carries as "activationEvent" ({event, handoff, reason,
  // detectedAt}), unchanged.
  boost::json::value payload;
};

// The part of a task's trigger state the scheduler reads.
struct TriggerRuntimeState {
  std::optional<PendingActivation> pending_activation;
  std::optional<std::int64_t> backoff_until;  // milliseconds since the Unix epoch
};

// What a detector check tells its loop: stop (true) or go on with the next due time.
using CommandCheckResult = std::expected<bool, std::string>;

class TriggerStates {
 public:
  virtual ~TriggerStates() = default;

  // The task's state; a missing file is the empty state. Errors begin "read ", "parse " or
  // "unsupported trigger state protocolVersion ".
  virtual boost::asio::awaitable<std::expected<TriggerRuntimeState, std::string>> read(
      std::string task_id) = 0;
  // Binds the pending activation `event_id` to `execution_id` ("dispatching"), refusing a
  // read-only store, a missing or other activation ("pending Activation Event not found: "
  // + id) and one bound elsewhere ("pending Activation Event is already bound to queueId " +
  // q). Answers the bound activation.
  virtual boost::asio::awaitable<std::expected<PendingActivation, std::string>> bind_pending(
      std::string task_id, std::string event_id, std::string execution_id) = 0;
  // Clears the pending activation `event_id` and receipts it; nothing pending is success
  // without a write; another pending id is "pending Activation Event id mismatch: expected "
  // + pending + ", got " + given.
  virtual boost::asio::awaitable<std::expected<void, std::string>> settle_pending(
      std::string task_id, std::string event_id) = 0;
  // Drops the task's pending activation, if any.
  virtual boost::asio::awaitable<std::expected<void, std::string>> cancel_pending(
      std::string task_id) = 0;
  // One detector check that holds its claim (`guard`, state "checking"): it settles or hands
  // on the claim itself, and may promote itself into a run.
  virtual boost::asio::awaitable<CommandCheckResult> run_command_check(
      std::shared_ptr<SchedulerCore const> core, ExecutionClaimGuard guard,
      DetectorExecutionLifecycle lifecycle, std::int64_t scheduled_at_ms) = 0;
};

std::shared_ptr<TriggerStates> idle_trigger_states();

}  // namespace quillop::task_scheduler

#pragma once

// What the scheduler needs of the task triggers: a task's trigger state ("trigger-state.json"),
// whole for the detector checks and the checkpoint reset, and as the scheduler's narrow view
// (its pending activation and its back-off), and the binding, settling and cancelling of a
// pending activation. `idle_trigger_states` answers as for tasks that never had a detector
// run: nothing pending, nothing written.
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
#include "task_trigger/trigger_state.hpp"

namespace quillop::task_scheduler {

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
  // The whole record, for the read-modify-writes of a check's commit and of the checkpoint
  // reset (the caller holds the task's control lock). Reading answers as `read` fails;
  // writing replaces the file whole or answers why it could not.
  virtual boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
  read_state(std::string task_id) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> write_state(
      std::string task_id, task_trigger::TaskTriggerRuntimeState state) = 0;
};

std::shared_ptr<TriggerStates> idle_trigger_states();

}  // namespace quillop::task_scheduler

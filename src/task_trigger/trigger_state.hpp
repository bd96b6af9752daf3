#pragma once

// What a command-detector task keeps between detector checks and across restarts: its
// "trigger-state.json", beside the task's documents. It carries the detector's committed
// checkpoint and revision, the check counters and times, the last outcome, reason and error,
// the failure back-off, the one approved Activation Event that no run has settled yet
// (`PendingTaskActivation`), and receipts of the newest settled events
// (`RecentTaskActivation`), by which a repeated event is recognised.
//
// The pending activation moves: none -> "pending" (a check approved it) -> "dispatching" with
// the run's queue id (`bind_pending_activation`) -> none again, with a receipt when a run
// settles it (`settle_pending_activation`) or without one when it is cancelled
// (`cancel_pending_activation`).
//
// There is no cache: every operation reads the file anew and writes the whole record through
// at once. A write goes to the fixed sibling "trigger-state.tmp", is flushed, renamed over the
// file and the folder flushed, so a reader (or a restart after a crash) sees the old or the
// new record, never a mixture. Every failure is an error text and leaves the file as it was.
//
// The file operations block their thread (run them on the blocking pool) and take no lock: a
// read-modify-write is safe only while the caller holds the task's task-control lock. The
// records and the pure functions may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "task_trigger/detector_protocol.hpp"

namespace quillop::task_trigger {

inline constexpr std::uint32_t kTriggerStateProtocolVersion = 1;
// Receipts a settlement keeps: the newest ones.
inline constexpr std::size_t kMaxRecentActivations = 128;

// The outcome of the last committed check: "quiet", "activate", "deduplicated", "error".
enum class TaskTriggerRuntimeOutcome { quiet, activate, deduplicated, error };
std::string_view spelling(TaskTriggerRuntimeOutcome outcome);
quillop::json::Enum<TaskTriggerRuntimeOutcome> const& json_enum(
    std::type_identity<TaskTriggerRuntimeOutcome>);

// Whether a run has taken the pending activation: "pending" (no), "dispatching" (yes, its
// queue id recorded).
enum class TaskActivationDeliveryState { pending, dispatching };
std::string_view spelling(TaskActivationDeliveryState state);
quillop::json::Enum<TaskActivationDeliveryState> const& json_enum(
    std::type_identity<TaskActivationDeliveryState>);

// An approved Activation Event waiting for the run that settles it. Every key is required but
// `invocationCause` (absent reads as "scheduled") and `queueId` (left out when none).
struct PendingTaskActivation {
  TaskActivationEvent event;  // its `id` identifies the activation
  TaskActivationHandoff handoff;
  TaskTriggerReason reason;
  DetectorInvocationCause invocation_cause = DetectorInvocationCause::scheduled;
  std::int64_t detected_at = 0;      // ms since the Unix epoch: when the approving check committed
  std::int64_t task_updated_at = 0;  // the task's `updatedAt` at that moment
  TaskActivationDeliveryState delivery_state = TaskActivationDeliveryState::pending;
  std::optional<std::string> queue_id;  // the run that took it
  friend bool operator==(PendingTaskActivation const&, PendingTaskActivation const&) = default;
};

// The receipt of a settled Activation Event.
struct RecentTaskActivation {
  std::string id;
  std::int64_t settled_at = 0;  // ms since the Unix epoch
  friend bool operator==(RecentTaskActivation const&, RecentTaskActivation const&) = default;
};

// The whole record, keys in this order. Required on read: protocolVersion, checkpointRevision,
// checkCount, consecutiveFailures and recentEventIds; the others read null and absent alike
// as none. Written: `checkpoint` always (null when none), the other optional fields only when
// present. A default-built state is the state of a task without a file.
struct TaskTriggerRuntimeState {
  std::uint32_t protocol_version = kTriggerStateProtocolVersion;
  std::optional<JsonObject> checkpoint;
  std::uint64_t checkpoint_revision = 0;
  std::optional<std::int64_t> checkpoint_updated_at;
  std::uint64_t check_count = 0;
  std::optional<std::int64_t> last_checked_at;
  std::optional<TaskTriggerRuntimeOutcome> last_outcome;
  std::optional<TaskTriggerReason> last_reason;
  std::optional<std::int64_t> last_activated_at;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::int64_t> backoff_until;
  std::optional<TaskTriggerError> last_error;
  std::optional<PendingTaskActivation> pending_activation;
  std::vector<RecentTaskActivation> recent_event_ids;  // oldest first
  friend bool operator==(TaskTriggerRuntimeState const&, TaskTriggerRuntimeState const&) = default;
};

// The activation as a run's turn carries it ("activationEvent"): all four keys always.
struct TaskActivationPayload {
  TaskActivationEvent event;
  TaskActivationHandoff handoff;
  TaskTriggerReason reason;
  std::int64_t detected_at = 0;
  friend bool operator==(TaskActivationPayload const&, TaskActivationPayload const&) = default;

  // The event, hand-off, reason and detection time; the cause, the task's time, the delivery
  // state and the queue id stay behind.
  static TaskActivationPayload from(PendingTaskActivation const& pending);
};

quillop::json::Record<PendingTaskActivation> const& json_record(std::type_identity<PendingTaskActivation>);
quillop::json::Record<RecentTaskActivation> const& json_record(std::type_identity<RecentTaskActivation>);
quillop::json::Record<TaskTriggerRuntimeState> const& json_record(
    std::type_identity<TaskTriggerRuntimeState>);
quillop::json::Record<TaskActivationPayload> const& json_record(std::type_identity<TaskActivationPayload>);

// ---- The file's text ----

// Reads the record from the file's text: any key the records do not list, a key given twice,
// a missing required key, a wrong type or an integer out of its width is refused with the
// reader's message and its position. The version is not checked here.
std::expected<TaskTriggerRuntimeState, std::string> parse_trigger_state(std::string_view text);

// The file's text: two spaces per level, one member per line, ": " after keys, `[]` and `{}`
// for empty containers, UTF-8 unescaped but for what JSON requires, no final line feed.
std::string trigger_state_text(TaskTriggerRuntimeState const& state);

// The compact JSON text (IPC replies) and the JSON value (management answers, events) of the
// same record, with the same keys.
std::string trigger_state_compact_text(TaskTriggerRuntimeState const& state);
boost::json::value trigger_state_value(TaskTriggerRuntimeState const& state);
boost::json::value activation_payload_value(TaskActivationPayload const& payload);

// ---- Changes of the record in memory ----

// Clears the pending activation `event_id` and appends its receipt stamped `settled_at`,
// keeping the newest `kMaxRecentActivations`. With nothing pending the state is left as it
// is and the answer is false (nothing to write). Another pending id is refused with "pending
// Activation Event id mismatch: expected {pending}, got {event_id}" and changes nothing. The
// receipts are not searched for an earlier one of the same id.
std::expected<bool, std::string> settle_pending(TaskTriggerRuntimeState& state,
                                                std::string_view event_id, std::int64_t settled_at);

// Binds the pending activation `event_id` to `queue_id` ("dispatching"). Refused: nothing
// pending or another event ("pending Activation Event not found: {event_id}"), an activation
// bound to another queue id ("pending Activation Event is already bound to queueId {q}").
// Binding again to the same queue id is accepted. Answers the bound activation.
std::expected<PendingTaskActivation, std::string> bind_pending(TaskTriggerRuntimeState& state,
                                                               std::string_view event_id,
                                                               std::string_view queue_id);

// ---- The file ----

// The record at `path`, read without following a link or waiting on a pipe in its place. A
// missing file is the default state (and stays missing). Errors: "read {path}: {reason}", "parse {path}: {message}", "unsupported trigger state
// protocolVersion {n}".
std::expected<TaskTriggerRuntimeState, std::string> read_trigger_state(
    std::filesystem::path const& path);

// Replaces the file at `path` with `state` (the version is not checked), creating its folder
// and flushing it: the atomic writer's texts ("Failed to create dir: ", "open tmp: ", "write
// tmp: ", "sync tmp: ", "rename: ", and "sync parent dir: {reason}" when the folder cannot be
// flushed, the file replaced by then).
std::expected<void, std::string> write_trigger_state(std::filesystem::path const& path,
                                                     TaskTriggerRuntimeState const& state);

// Drops the pending activation, whether or not there is one, without a receipt, and writes
// the record in every case (a missing file is created with the default state). Answers the
// state as written; read and write errors unchanged.
std::expected<TaskTriggerRuntimeState, std::string> cancel_pending_activation(
    std::filesystem::path const& path);

// `settle_pending` on the stored record, written only when something was settled (a missing
// file stays missing). Answers the resulting state; read, refusal and write errors unchanged.
std::expected<TaskTriggerRuntimeState, std::string> settle_pending_activation(
    std::filesystem::path const& path, std::string_view event_id, std::int64_t settled_at);

// `bind_pending` on the stored record, then written. Answers the bound activation; read,
// refusal and write errors unchanged.
std::expected<PendingTaskActivation, std::string> bind_pending_activation(
    std::filesystem::path const& path, std::string_view event_id, std::string_view queue_id);

}  // namespace quillop::task_trigger

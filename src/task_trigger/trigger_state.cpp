/*
 * Keeps a trigger's runtime state as a JSON file and moves its one pending activation through
 * binding, settling or cancelling. The record and enum tables describe the JSON form, and reading
 * and writing both go through them. `settle_pending` and `bind_pending` change a state in memory
 * only; their `_activation` counterparts read the file, apply the change and write the whole state
 * back. An error from any step ends the sequence, and a change that failed is never written.
 */
#include "task_trigger/trigger_state.hpp"

#include <utility>

#include "fs/atomic_text.hpp"
#include "fs/file_io.hpp"
#include "json/json.hpp"

namespace quillop::task_trigger {

// The argument carries no data; its type alone selects the overload. The table is built at the
// first call and lives until the process ends, so the reference may be kept. Its texts are what
// state files hold: altering one changes how existing files are understood.
json::Enum<TaskTriggerRuntimeOutcome> const& json_enum(
    std::type_identity<TaskTriggerRuntimeOutcome>) {
  static json::Enum<TaskTriggerRuntimeOutcome> const description(
      "TaskTriggerRuntimeOutcome", {
                                       {TaskTriggerRuntimeOutcome::quiet, "quiet"},
                                       {TaskTriggerRuntimeOutcome::activate, "activate"},
                                       {TaskTriggerRuntimeOutcome::deduplicated, "deduplicated"},
                                       {TaskTriggerRuntimeOutcome::error, "error"},
                                   });
  return description;
}

// Asks the table that serves the JSON, so the two spellings cannot drift apart.
std::string_view spelling(TaskTriggerRuntimeOutcome outcome) {
  return json_enum(std::type_identity<TaskTriggerRuntimeOutcome>{}).spelling(outcome);
}

json::Enum<TaskActivationDeliveryState> const& json_enum(
    std::type_identity<TaskActivationDeliveryState>) {
  static json::Enum<TaskActivationDeliveryState> const description(
      "TaskActivationDeliveryState", {
                                         {TaskActivationDeliveryState::pending, "pending"},
                                         {TaskActivationDeliveryState::dispatching, "dispatching"},
                                     });
  return description;
}

std::string_view spelling(TaskActivationDeliveryState state) {
  return json_enum(std::type_identity<TaskActivationDeliveryState>{}).spelling(state);
}

// `queueId` is optional because an activation can be pending before `bind_pending` gives it one.
// Unknown keys are refused, so a key added to the files needs an entry here before they can be
// read.
json::Record<PendingTaskActivation> const& json_record(std::type_identity<PendingTaskActivation>) {
  using P = PendingTaskActivation;
  static auto const record = json::Record<P>("PendingTaskActivation")
                                 .refuse_unknown_keys()
                                 .required("event", &P::event)
                                 .required("handoff", &P::handoff)
                                 .required("reason", &P::reason)
                                 .defaulted("invocationCause", &P::invocation_cause)
                                 .required("detectedAt", &P::detected_at)
                                 .required("taskUpdatedAt", &P::task_updated_at)
                                 .required("deliveryState", &P::delivery_state)
                                 .optional("queueId", &P::queue_id);
  return record;
}

json::Record<RecentTaskActivation> const& json_record(std::type_identity<RecentTaskActivation>) {
  using R = RecentTaskActivation;
  static auto const record = json::Record<R>("RecentTaskActivation")
                                 .refuse_unknown_keys()
                                 .required("id", &R::id)
                                 .required("settledAt", &R::settled_at);
  return record;
}

// `protocolVersion` must be present, but its value is not judged here; `read_trigger_state` does
// that. `checkpoint` is the one optional key with an explicit skip rule, so keep that argument
// when editing the list.
json::Record<TaskTriggerRuntimeState> const& json_record(
    std::type_identity<TaskTriggerRuntimeState>) {
  using S = TaskTriggerRuntimeState;
  static auto const record = json::Record<S>("TaskTriggerRuntimeState")
                                 .refuse_unknown_keys()
                                 .required("protocolVersion", &S::protocol_version)
                                 .optional("checkpoint", &S::checkpoint, json::Skip::never)
                                 .required("checkpointRevision", &S::checkpoint_revision)
                                 .optional("checkpointUpdatedAt", &S::checkpoint_updated_at)
                                 .required("checkCount", &S::check_count)
                                 .optional("lastCheckedAt", &S::last_checked_at)
                                 .optional("lastOutcome", &S::last_outcome)
                                 .optional("lastReason", &S::last_reason)
                                 .optional("lastActivatedAt", &S::last_activated_at)
                                 .required("consecutiveFailures", &S::consecutive_failures)
                                 .optional("backoffUntil", &S::backoff_until)
                                 .optional("lastError", &S::last_error)
                                 .optional("pendingActivation", &S::pending_activation)
                                 .required("recentEventIds", &S::recent_event_ids);
  return record;
}

json::Record<TaskActivationPayload> const& json_record(std::type_identity<TaskActivationPayload>) {
  using A = TaskActivationPayload;
  static auto const record = json::Record<A>("TaskActivationPayload")
                                 .refuse_unknown_keys()
                                 .required("event", &A::event)
                                 .required("handoff", &A::handoff)
                                 .required("reason", &A::reason)
                                 .required("detectedAt", &A::detected_at);
  return record;
}

// Leaves out the invocation cause, the task's update time, the delivery state and the queue id.
// The result is a copy: binding or settling the activation later does not alter it.
TaskActivationPayload TaskActivationPayload::from(PendingTaskActivation const& pending) {
  return TaskActivationPayload{.event = pending.event,
                               .handoff = pending.handoff,
                               .reason = pending.reason,
                               .detected_at = pending.detected_at};
}

// Accepts any protocol version that fits the record, so a caller that needs the supported one has
// to check it afterwards, as `read_trigger_state` does.
std::expected<TaskTriggerRuntimeState, std::string> parse_trigger_state(std::string_view text) {
  auto parsed = json::from_text<TaskTriggerRuntimeState>(text);
  if (!parsed) return std::unexpected(parsed.error().render(json::Rendering::with_position));
  return std::move(*parsed);
}

// The layout `write_trigger_state` puts in the file.
std::string trigger_state_text(TaskTriggerRuntimeState const& state) {
  return json::to_text(state, json::Layout::pretty);
}

std::string trigger_state_compact_text(TaskTriggerRuntimeState const& state) {
  return json::to_text(state);
}

boost::json::value trigger_state_value(TaskTriggerRuntimeState const& state) {
  return json::to_value(state);
}

boost::json::value activation_payload_value(TaskActivationPayload const& payload) {
  return json::to_value(payload);
}

// Answers true when the state changed and false when nothing was pending. Settling the same event
// twice therefore gives true, then false, with a single receipt. A different pending id is an
// error and leaves the state untouched.
std::expected<bool, std::string> settle_pending(TaskTriggerRuntimeState& state,
                                                std::string_view event_id,
                                                std::int64_t settled_at) {
  if (!state.pending_activation) return false;
  auto const& pending_id = state.pending_activation->event.id;
  if (pending_id != event_id) {
    return std::unexpected("pending Activation Event id mismatch: expected " + pending_id +
                           ", got " + std::string(event_id));
  }
  // This destroys the string `pending_id` refers to, so the receipt below is made from `event_id`.
  // For the same reason `event_id` must not be a view into this state's own pending event.
  state.pending_activation.reset();
  auto& receipts = state.recent_event_ids;
  // Appending keeps the oldest receipt in front, which the cut below relies on. A list already at
  // the limit loses one entry; one that was 3 over it loses 4.
  receipts.push_back(RecentTaskActivation{.id = std::string(event_id), .settled_at = settled_at});
  // A file written elsewhere may hold more than the limit; it is cut here, oldest first.
  if (receipts.size() > kMaxRecentActivations)
    receipts.erase(
        receipts.begin(),
        receipts.begin() + static_cast<std::ptrdiff_t>(receipts.size() - kMaxRecentActivations));
  return true;
}

// Binding is repeatable with the same queue id: after "q1", another "q1" succeeds and "q2" is
// refused. Both checks come before the first assignment, so a refusal changes nothing.
std::expected<PendingTaskActivation, std::string> bind_pending(TaskTriggerRuntimeState& state,
                                                               std::string_view event_id,
                                                               std::string_view queue_id) {
  auto& pending = state.pending_activation;
  // No pending activation and one with another id give the same error.
  if (!pending || pending->event.id != event_id)
    return std::unexpected("pending Activation Event not found: " + std::string(event_id));
  if (pending->queue_id && *pending->queue_id != queue_id)
    return std::unexpected("pending Activation Event is already bound to queueId " +
                           *pending->queue_id);
  pending->queue_id = std::string(queue_id);
  pending->delivery_state = TaskActivationDeliveryState::dispatching;
  // A copy, so it outlives the local state in `bind_pending_activation`.
  return *pending;
}

std::expected<TaskTriggerRuntimeState, std::string> read_trigger_state(
    std::filesystem::path const& path) {
  // An agent can write the task's folder: a link or a pipe in the file's place is refused,
  // never followed or waited on.
  auto text = fs::read_regular_file(path, fs::LastLink::refuse);
  if (!text) {
    // A missing file counts as a fresh state, so a trigger needs no file before its first run.
    // Other read failures are reported, and an empty file goes to the parser like any text.
    if (fs::is_missing_file(text.error())) return TaskTriggerRuntimeState{};
    return std::unexpected("read " + path.string() + ": " + fs::regular_file_error_text(text.error()));
  }
  auto state = parse_trigger_state(*text);
  if (!state) return std::unexpected("parse " + path.string() + ": " + state.error());
  // Checked after parsing, so a file of another version that also has unknown keys fails with the
  // parse error instead of this one.
  if (state->protocol_version != kTriggerStateProtocolVersion)
    return std::unexpected("unsupported trigger state protocolVersion " +
                           std::to_string(state->protocol_version));
  return std::move(*state);
}

std::expected<void, std::string> write_trigger_state(std::filesystem::path const& path,
                                                     TaskTriggerRuntimeState const& state) {
  return fs::write_atomic_text(path, trigger_state_text(state));
}

// Drops the pending activation whatever its id or binding, and leaves no receipt in
// `recent_event_ids`, unlike settling. The state is written even when nothing was pending, so a
// missing file is created by this call.
std::expected<TaskTriggerRuntimeState, std::string> cancel_pending_activation(
    std::filesystem::path const& path) {
  auto state = read_trigger_state(path);
  if (!state) return state;
  state->pending_activation.reset();
  if (auto written = write_trigger_state(path, *state); !written)
    return std::unexpected(written.error());
  return state;
}

std::expected<TaskTriggerRuntimeState, std::string> settle_pending_activation(
    std::filesystem::path const& path, std::string_view event_id, std::int64_t settled_at) {
  auto state = read_trigger_state(path);
  if (!state) return state;
  auto settled = settle_pending(*state, event_id, settled_at);
  if (!settled) return std::unexpected(std::move(settled.error()));
  // Without a pending activation the file is not touched: a repeated settle succeeds without a
  // write, and a missing file stays missing.
  if (*settled) {
    if (auto written = write_trigger_state(path, *state); !written)
      return std::unexpected(written.error());
  }
  return state;
}

std::expected<PendingTaskActivation, std::string> bind_pending_activation(
    std::filesystem::path const& path, std::string_view event_id, std::string_view queue_id) {
  auto state = read_trigger_state(path);
  if (!state) return std::unexpected(std::move(state.error()));
  auto bound = bind_pending(*state, event_id, queue_id);
  if (!bound) return bound;
  // The binding is answered only once it is in the file. When the write fails, the changed state
  // is discarded with this call and the caller gets the error, not the activation. Repeating a
  // binding with the same queue id writes again.
  if (auto written = write_trigger_state(path, *state); !written)
    return std::unexpected(written.error());
  return bound;
}

}  // namespace quillop::task_trigger

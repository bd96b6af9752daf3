#pragma once

// The exchange with a detector, version 1: the one JSON object it reads on standard input
// (`DetectorInvocationInput`), the one it prints on standard output
// (`DetectorProtocolOutput`), the checks of that output in their fixed order, and the records
// that outlive a run (reason, activation event, hand-off, the coded `TaskTriggerError`, the
// two outcomes of a run).
//
// A detector is a program of the user's: what it prints is data. Nothing read here is ever
// used as a path, a command or a file name, and every key these records do not list is
// refused, as is a key given twice. The records are read from JSON objects only; a top-level
// array or scalar is a malformed answer. Values typed as JSON objects (checkpoints, hand-off
// data) are held with their keys in ascending byte order; a key repeated inside one keeps its
// last value.
//
// Everything here is pure: no state, no locks, no input or output. Callable from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

#include "json/error.hpp"

namespace quillop::json {
template <class T>
class Record;
template <class T>
class Enum;
template <class T>
struct Codec;
class Decoder;
class Encoder;
}  // namespace quillop::json

namespace quillop::runtime {
class Clock;
}

namespace quillop::task_trigger {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxReasonCodeChars = 64;
inline constexpr std::size_t kMaxReasonMessageChars = 2000;
inline constexpr std::size_t kMaxEventIdChars = 256;
inline constexpr std::size_t kMaxEventKindChars = 128;
inline constexpr std::size_t kMaxHandoffSummaryChars = 2000;
inline constexpr std::size_t kMaxHandoffTextBytes = 32768;
inline constexpr std::size_t kMaxHandoffBytes = 131072;
inline constexpr std::size_t kMaxCheckpointBytes = 65536;
// Arrays and objects of an answer nest at most this deep, the outer object counted.
inline constexpr std::size_t kMaxOutputDepth = 127;

// A JSON object as these records hold one: keys in ascending byte order.
using JsonObject = std::map<std::string, boost::json::value>;

// Why a detector runs: "scheduled", "check-now", "test".
enum class DetectorInvocationCause { scheduled, check_now, test };
std::string_view spelling(DetectorInvocationCause cause);
quillop::json::Enum<DetectorInvocationCause> const& json_enum(std::type_identity<DetectorInvocationCause>);

// "quiet" or "activate". Read as the spelling or as the object form {"quiet": null}.
enum class DetectorDecision { quiet, activate };
std::string_view spelling(DetectorDecision decision);
quillop::json::Enum<DetectorDecision> const& json_enum(std::type_identity<DetectorDecision>);

// ---- Records that outlive a run ----

struct TaskTriggerReason {
  std::string code{};     // [a-z0-9._-]{1,64} when it comes from a detector
  std::string message{};  // 1..=2000 characters
  friend bool operator==(TaskTriggerReason const&, TaskTriggerReason const&) = default;
};

struct TaskActivationEvent {
  std::string id{};           // 1..=256 characters, none a control or format code point
  std::string kind{};         // [a-zA-Z0-9._-]{1,128}
  std::string occurred_at{};  // "occurredAt": RFC 3339 with an explicit offset, kept as given
  friend bool operator==(TaskActivationEvent const&, TaskActivationEvent const&) = default;
};

struct TaskActivationHandoff {
  std::string summary{};              // 1..=2000 characters
  std::optional<std::string> text{};  // at most 32768 bytes; left out when absent
  std::optional<JsonObject> data{};   // left out when absent
  friend bool operator==(TaskActivationHandoff const&, TaskActivationHandoff const&) = default;
};

// A coded failure of a detector run. Written as code, message, occurredAt (ms since the Unix
// epoch), then exitCode, signal, timedOut and stderrTail, each only when present. Reading
// requires the first three.
struct TaskTriggerError {
  std::string code{};  // one of the "detector_" codes
  std::string message{};
  std::int64_t occurred_at = 0;  // "occurredAt"
  std::optional<std::int32_t> exit_code{};
  std::optional<std::string> signal{};  // the ending signal's number in decimal
  std::optional<bool> timed_out{};
  std::optional<std::string> stderr_tail{};
  friend bool operator==(TaskTriggerError const&, TaskTriggerError const&) = default;
};

// What a detector said of the stored checkpoint: the key left out keeps it, null clears it, an
// object replaces it.
enum class CheckpointChange { keep, clear, replace };

struct NextCheckpoint {
  CheckpointChange change = CheckpointChange::keep;
  JsonObject value{};  // the new checkpoint; only with `replace`

  static NextCheckpoint keep() { return {}; }
  static NextCheckpoint clear() { return {CheckpointChange::clear, {}}; }
  static NextCheckpoint replace(JsonObject value) {
    return {CheckpointChange::replace, std::move(value)};
  }
  // True for `keep`: the key is left out of an answer written back (the writers' skip rule).
  bool empty() const { return change == CheckpointChange::keep; }
  friend bool operator==(NextCheckpoint const&, NextCheckpoint const&) = default;
};

// ---- The detector's answer ----

struct DetectorControlOutput {
  DetectorDecision decision = DetectorDecision::quiet;
  TaskTriggerReason reason{};
  std::optional<TaskActivationEvent> event{};  // absent and null alike
  NextCheckpoint next_checkpoint{};            // "nextCheckpoint", three states
  friend bool operator==(DetectorControlOutput const&, DetectorControlOutput const&) = default;
};

struct DetectorProtocolOutput {
  std::uint32_t protocol_version = 0;  // "protocolVersion"
  DetectorControlOutput control{};
  std::optional<TaskActivationHandoff> handoff{};
  friend bool operator==(DetectorProtocolOutput const&, DetectorProtocolOutput const&) = default;
};

// ---- The request ----

struct DetectorInvocationMetadata {
  std::string id{};  // the invocation id, a fresh v4 UUID
  std::string task_id{};
  DetectorInvocationCause cause = DetectorInvocationCause::scheduled;
  std::optional<std::string> scheduled_at{};  // left out when absent
  std::string checked_at{};
  friend bool operator==(DetectorInvocationMetadata const&,
                         DetectorInvocationMetadata const&) = default;
};

struct DetectorCheckpointInput {
  std::uint64_t revision = 0;
  std::optional<JsonObject> value{};        // written as null when absent
  std::optional<std::string> updated_at{};  // left out when absent
  friend bool operator==(DetectorCheckpointInput const&, DetectorCheckpointInput const&) = default;
};

struct DetectorInvocationInput {
  std::uint32_t protocol_version = kProtocolVersion;
  DetectorInvocationMetadata invocation{};
  DetectorCheckpointInput checkpoint{};
  friend bool operator==(DetectorInvocationInput const&, DetectorInvocationInput const&) = default;
};

// What a caller knows of one invocation, times in ms since the Unix epoch.
struct InvocationInputParts {
  std::string invocation_id{};
  std::string task_id{};
  DetectorInvocationCause cause = DetectorInvocationCause::scheduled;
  std::optional<std::int64_t> scheduled_at_ms{};
  std::int64_t checked_at_ms = 0;
  std::optional<JsonObject> checkpoint{};
  std::uint64_t checkpoint_revision = 0;
  std::optional<std::int64_t> checkpoint_updated_at_ms{};
};

// A stored time as a detector reads it: UTC, three fraction digits, "Z"
// ("2025-03-01T08:00:00.000Z"); nothing for a time no calendar date can show.
std::optional<std::string> detector_time_text(std::int64_t unix_ms);

// The input record from the caller's parts; times outside the calendar are left out (a
// `checked_at_ms` outside it becomes the empty text, which no clock produces).
DetectorInvocationInput build_invocation_input(InvocationInputParts const& parts);

// The exact bytes written to the detector's standard input: compact JSON, keys in declaration
// order, no line feed.
std::string serialize_invocation_input(DetectorInvocationInput const& input);

// ---- Outcomes of one run ----

struct DetectorRunSuccess {
  std::string invocation_id{};
  DetectorDecision decision = DetectorDecision::quiet;
  TaskTriggerReason reason{};
  std::optional<TaskActivationEvent> event{};
  std::optional<TaskActivationHandoff> handoff{};
  // All three states in memory; written as the object, or null both for clear and keep.
  NextCheckpoint next_checkpoint{};
  std::int64_t duration_ms = 0;
  std::int32_t exit_code = 0;
  std::optional<std::string> stderr_tail{};
  friend bool operator==(DetectorRunSuccess const&, DetectorRunSuccess const&) = default;
};

struct DetectorRunFailure {
  TaskTriggerError error{};
  std::int64_t duration_ms = 0;
  // "stdout": the detector's output, where it helps (a refused answer, a nonzero exit).
  std::optional<std::string> stdout_text{};
  friend bool operator==(DetectorRunFailure const&, DetectorRunFailure const&) = default;
};

using DetectorRunResult = std::expected<DetectorRunSuccess, DetectorRunFailure>;

// A fresh error stamped with `clock`'s system time.
TaskTriggerError trigger_error(std::string code, std::string message, runtime::Clock const& clock);

// A failure around a fresh error, without "stdout".
DetectorRunFailure failure(std::string code, std::string message, std::int64_t duration_ms,
                           std::optional<std::string> stderr_tail, runtime::Clock const& clock);

// The success a parsed answer makes.
DetectorRunSuccess run_success(std::string invocation_id, DetectorProtocolOutput output,
                               std::int64_t duration_ms, std::optional<std::string> stderr_tail);

// ---- Checks ----

// A coded fault of the answer: a "detector_" code and its message.
struct CodedError {
  std::string code{};
  std::string message{};
  friend bool operator==(CodedError const&, CodedError const&) = default;
};

// Parses and checks a detector's standard output (already known to be UTF-8 of at most
// 262144 bytes) in the fixed order: one protocol object (white space around it; 127 levels at
// most), protocolVersion 1, the reason code and message, the size of nextCheckpoint, then the
// rules of the decision. The first fault answers; the output is returned unchanged.
std::expected<DetectorProtocolOutput, CodedError> parse_detector_output(
    std::string_view stdout_text);

std::expected<void, CodedError> validate_event(TaskActivationEvent const& event);
std::expected<void, CodedError> validate_handoff(TaskActivationHandoff const& handoff);

enum class UpperCase { refused, allowed };

// True when `text` has 1 to `max_chars` characters, each a lower-case ASCII letter, an ASCII
// digit, '-', '.' or '_' (or an upper-case ASCII letter when allowed).
bool is_code(std::string_view text, std::size_t max_chars, UpperCase upper_case);

// True for the control and format code points an event id may not hold.
bool is_control_or_format(char32_t code_point);

// True when `text` has the shape YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM) with
// seconds at most 59; the calendar is not checked.
bool has_event_time_shape(std::string_view text);

// The byte length of the program's compact, key-sorted writing of `object`.
std::size_t compact_size(JsonObject const& object);

// ---- JSON descriptions (found by argument-dependent lookup) ----

quillop::json::Record<TaskTriggerReason> const& json_record(std::type_identity<TaskTriggerReason>);
quillop::json::Record<TaskActivationEvent> const& json_record(std::type_identity<TaskActivationEvent>);
quillop::json::Record<TaskActivationHandoff> const& json_record(std::type_identity<TaskActivationHandoff>);
quillop::json::Record<TaskTriggerError> const& json_record(std::type_identity<TaskTriggerError>);
quillop::json::Record<DetectorControlOutput> const& json_record(std::type_identity<DetectorControlOutput>);
quillop::json::Record<DetectorProtocolOutput> const& json_record(std::type_identity<DetectorProtocolOutput>);
quillop::json::Record<DetectorInvocationMetadata> const& json_record(
    std::type_identity<DetectorInvocationMetadata>);
quillop::json::Record<DetectorCheckpointInput> const& json_record(
    std::type_identity<DetectorCheckpointInput>);
quillop::json::Record<DetectorInvocationInput> const& json_record(
    std::type_identity<DetectorInvocationInput>);
quillop::json::Record<DetectorRunSuccess> const& json_record(std::type_identity<DetectorRunSuccess>);
quillop::json::Record<DetectorRunFailure> const& json_record(std::type_identity<DetectorRunFailure>);

}  // namespace quillop::task_trigger

namespace quillop::json {

// null clears, an object replaces; anything else is a wrong type. Written as the object, or
// null for clear and keep.
template <>
struct Codec<task_trigger::NextCheckpoint> {
  static Result<void> read(Decoder& in, task_trigger::NextCheckpoint& out);
  static void write(Encoder& out, task_trigger::NextCheckpoint const& value);
};

}  // namespace quillop::json

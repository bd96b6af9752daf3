/*
 * Builds the JSON request a detector reads and turns the JSON it prints into a checked result or a
 * coded error. A request goes through build_invocation_input and then serialize_invocation_input.
 * An answer goes through parse_detector_output, which decodes it with the record descriptions
 * below and then applies the rules they cannot express: lengths, character sets, sizes, and which
 * parts a decision needs. The first broken rule ends the check and becomes the CodedError.
 * run_success and failure then join the outcome with the duration and the standard error tail of
 * the run. The codec at the end handles the checkpoint, where null has a meaning of its own.
 */
#include "task_trigger/detector_protocol.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/try.hpp"
#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "text/utf8.hpp"
#include "time/rfc3339.hpp"

namespace quillop::task_trigger {

namespace {

// Only the first reservation of an output buffer; the string grows past it, so it limits nothing.
constexpr std::size_t kBufferStart = 128;

CodedError coded(std::string_view code, std::string message) {
  return CodedError{std::string(code), std::move(message)};
}

// ASCII digits only, whatever the locale. Unlike std::isdigit it is also defined for a negative
// char, which a non-ASCII byte can be.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Upper-case letters are the only difference between the two modes: "Build.Done" passes as an
// event kind but not as a reason code, where "build.done" passes as both.
bool is_code_char(char c, UpperCase upper_case) {
  if ((c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.' || c == '_') return true;
  return upper_case == UpperCase::allowed && c >= 'A' && c <= 'Z';
}

// 1 to `max` characters. A character takes one to four bytes, so most texts are decided by
// their byte length alone.
bool chars_within(std::string_view text, std::size_t max) {
  if (text.empty()) return false;
  // A text never has more characters than bytes, so this needs no decoding.
  if (text.size() <= max) return true;
  // With a max of 2000, more than 8000 bytes must hold more than 2000 characters. Only 2001 to
  // 8000 bytes are counted: 3000 bytes of three-byte characters are 1000 characters and pass.
  if (text.size() > 4 * max) return false;
  return text::count_chars(text) <= max;
}

// Both ends belong to the range, so a single code point is written with first equal to last.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The control and format code points (Unicode categories Cc and Cf) an event id may not hold.
constexpr std::array<CodePointRange, 23> kControlOrFormat = {{
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

// Walks the id one decoded character at a time, checking its code point and counting it in the
// same pass. The limit is in characters, not bytes. The walk moves on by the decoded length, so it
// relies on that being at least one for a text that is not empty.
bool event_id_is_valid(std::string_view id) {
  if (id.empty()) return false;
  std::size_t count = 0;
  for (std::size_t at = 0; at < id.size();) {
    auto const decoded = text::decode_first_char(id.substr(at));
    if (is_control_or_format(decoded.code_point)) return false;
    at += decoded.length;
    // Returns at the first character past the limit, so an oversized id is not walked to its end.
    if (++count > kMaxEventIdChars) return false;
  }
  return true;
}

// Measures the handoff as JSON by writing it out, so key names, quotes and escapes count too. A
// quotation mark inside the text is one byte there but two here, which is why a text within its
// own limit can still push the whole over.
std::size_t compact_size_of_handoff(TaskActivationHandoff const& handoff) {
  std::string out;
  out.reserve(kBufferStart);
  json::TextEncoder encoder(out);
  json::encode(encoder, handoff);
  return out.size();
}

}  // namespace

// Goes through the JSON description, so the text used elsewhere cannot drift from the one in the
// protocol.
std::string_view spelling(DetectorInvocationCause cause) {
  return json_enum(std::type_identity<DetectorInvocationCause>{}).spelling(cause);
}

// The type_identity argument carries no data; it only selects the overload, since C++ cannot
// overload on the return type. The description is a function-local static: built on the first
// call, with thread-safe initialization, and then shared by reference.
json::Enum<DetectorInvocationCause> const& json_enum(std::type_identity<DetectorInvocationCause>) {
  static json::Enum<DetectorInvocationCause> const description(
      "DetectorInvocationCause", {{DetectorInvocationCause::scheduled, "scheduled"},
                                  {DetectorInvocationCause::check_now, "check-now"},
                                  {DetectorInvocationCause::test, "test"}});
  return description;
}

std::string_view spelling(DetectorDecision decision) {
  return json_enum(std::type_identity<DetectorDecision>{}).spelling(decision);
}

json::Enum<DetectorDecision> const& json_enum(std::type_identity<DetectorDecision>) {
  static json::Enum<DetectorDecision> const description(
      "DetectorDecision",
      {{DetectorDecision::quiet, "quiet"}, {DetectorDecision::activate, "activate"}});
  return description;
}

// Describes the shape alone. The allowed characters of the code and the length of the message are
// checked in parse_detector_output, so a decoded reason is not yet a valid one.
json::Record<TaskTriggerReason> const& json_record(std::type_identity<TaskTriggerReason>) {
  static auto const description = json::Record<TaskTriggerReason>("TaskTriggerReason")
                                      .objects_only()
                                      .refuse_unknown_keys()
                                      .required("code", &TaskTriggerReason::code)
                                      .required("message", &TaskTriggerReason::message);
  return description;
}

// Here occurredAt is text as the detector wrote it, and validate_event judges its form. The key of
// the same name in TaskTriggerError holds a number taken from the clock.
json::Record<TaskActivationEvent> const& json_record(std::type_identity<TaskActivationEvent>) {
  static auto const description = json::Record<TaskActivationEvent>("TaskActivationEvent")
                                      .objects_only()
                                      .refuse_unknown_keys()
                                      .required("id", &TaskActivationEvent::id)
                                      .required("kind", &TaskActivationEvent::kind)
                                      .required("occurredAt", &TaskActivationEvent::occurred_at);
  return description;
}

// validate_handoff measures the size through this description, so a field added here also counts
// towards the limit for the whole handoff.
json::Record<TaskActivationHandoff> const& json_record(std::type_identity<TaskActivationHandoff>) {
  static auto const description = json::Record<TaskActivationHandoff>("TaskActivationHandoff")
                                      .objects_only()
                                      .refuse_unknown_keys()
                                      .required("summary", &TaskActivationHandoff::summary)
                                      .optional("text", &TaskActivationHandoff::text)
                                      .optional("data", &TaskActivationHandoff::data);
  return description;
}

// trigger_error fills the three required members and failure adds the standard error tail. The
// exit code, signal and time-out flag are not set by either and are left to the caller.
json::Record<TaskTriggerError> const& json_record(std::type_identity<TaskTriggerError>) {
  static auto const description = json::Record<TaskTriggerError>("TaskTriggerError")
                                      .objects_only()
                                      .refuse_unknown_keys()
                                      .required("code", &TaskTriggerError::code)
                                      .required("message", &TaskTriggerError::message)
                                      .required("occurredAt", &TaskTriggerError::occurred_at)
                                      .optional("exitCode", &TaskTriggerError::exit_code)
                                      .optional("signal", &TaskTriggerError::signal)
                                      .optional("timedOut", &TaskTriggerError::timed_out)
                                      .optional("stderrTail", &TaskTriggerError::stderr_tail);
  return description;
}

// The event is optional here because only an activate decision needs it; parse_detector_output
// ties the two together. A missing nextCheckpoint keeps the member's default, while null reaches
// the codec and becomes a clear. The skip matters when writing: the codec writes null for
// everything but a replacement, and that null would read back as a clear.
json::Record<DetectorControlOutput> const& json_record(std::type_identity<DetectorControlOutput>) {
  static auto const description =
      json::Record<DetectorControlOutput>("DetectorControlOutput")
          .objects_only()
          .refuse_unknown_keys()
          .required("decision", &DetectorControlOutput::decision)
          .required("reason", &DetectorControlOutput::reason)
          .optional("event", &DetectorControlOutput::event)
          .defaulted("nextCheckpoint", &DetectorControlOutput::next_checkpoint,
                     json::Skip::when_empty);
  return description;
}

// Unknown keys are refused while decoding, before the version is compared. An answer that has both
// another version and a new key is therefore reported as invalid JSON, not as a version mismatch.
json::Record<DetectorProtocolOutput> const& json_record(
    std::type_identity<DetectorProtocolOutput>) {
  static auto const description =
      json::Record<DetectorProtocolOutput>("DetectorProtocolOutput")
          .objects_only()
          .refuse_unknown_keys()
          .required("protocolVersion", &DetectorProtocolOutput::protocol_version)
          .required("control", &DetectorProtocolOutput::control)
          .optional("handoff", &DetectorProtocolOutput::handoff);
  return description;
}

json::Record<DetectorInvocationMetadata> const& json_record(
    std::type_identity<DetectorInvocationMetadata>) {
  static auto const description =
      json::Record<DetectorInvocationMetadata>("DetectorInvocationMetadata")
          .objects_only()
          .refuse_unknown_keys()
          .required("id", &DetectorInvocationMetadata::id)
          .required("taskId", &DetectorInvocationMetadata::task_id)
          .required("cause", &DetectorInvocationMetadata::cause)
          .optional("scheduledAt", &DetectorInvocationMetadata::scheduled_at)
          .required("checkedAt", &DetectorInvocationMetadata::checked_at);
  return description;
}

// Skip::never keeps the "value" key in the request even when there is no checkpoint value to send.
json::Record<DetectorCheckpointInput> const& json_record(
    std::type_identity<DetectorCheckpointInput>) {
  static auto const description =
      json::Record<DetectorCheckpointInput>("DetectorCheckpointInput")
          .objects_only()
          .refuse_unknown_keys()
          .required("revision", &DetectorCheckpointInput::revision)
          .optional("value", &DetectorCheckpointInput::value, json::Skip::never)
          .optional("updatedAt", &DetectorCheckpointInput::updated_at);
  return description;
}

json::Record<DetectorInvocationInput> const& json_record(
    std::type_identity<DetectorInvocationInput>) {
  static auto const description =
      json::Record<DetectorInvocationInput>("DetectorInvocationInput")
          .objects_only()
          .refuse_unknown_keys()
          .required("protocolVersion", &DetectorInvocationInput::protocol_version)
          .required("invocation", &DetectorInvocationInput::invocation)
          .required("checkpoint", &DetectorInvocationInput::checkpoint);
  return description;
}

// Flat, unlike the protocol object: run_success lifts the members of control to the same level as
// the handoff.
json::Record<DetectorRunSuccess> const& json_record(std::type_identity<DetectorRunSuccess>) {
  static auto const description =
      json::Record<DetectorRunSuccess>("DetectorRunSuccess")
          .objects_only()
          .refuse_unknown_keys()
          .required("invocationId", &DetectorRunSuccess::invocation_id)
          .required("decision", &DetectorRunSuccess::decision)
          .required("reason", &DetectorRunSuccess::reason)
          .optional("event", &DetectorRunSuccess::event)
          .optional("handoff", &DetectorRunSuccess::handoff)
          .defaulted("nextCheckpoint", &DetectorRunSuccess::next_checkpoint)
          .required("durationMs", &DetectorRunSuccess::duration_ms)
          .required("exitCode", &DetectorRunSuccess::exit_code)
          .optional("stderrTail", &DetectorRunSuccess::stderr_tail);
  return description;
}

// The key is "stdout" but the member is stdout_text, since stdout is a macro in the C library.
// failure leaves this member unset.
json::Record<DetectorRunFailure> const& json_record(std::type_identity<DetectorRunFailure>) {
  static auto const description = json::Record<DetectorRunFailure>("DetectorRunFailure")
                                      .objects_only()
                                      .refuse_unknown_keys()
                                      .required("error", &DetectorRunFailure::error)
                                      .required("durationMs", &DetectorRunFailure::duration_ms)
                                      .optional("stdout", &DetectorRunFailure::stdout_text);
  return description;
}

// UTC with a "Z" and three fraction digits: 1500 gives "1970-01-01T00:00:01.500Z". Nothing when
// the value cannot be turned into a date, so each caller has to decide what stands in for it.
std::optional<std::string> detector_time_text(std::int64_t unix_ms) {
  auto const value = time::utc_date_time_from_unix_millis(unix_ms);
  if (!value) return std::nullopt;
  return time::format_rfc3339_utc(*value, time::UtcDesignator::z, time::FractionDigits::millis);
}

// Copies the parts and leaves them untouched. The protocol version is not assigned here; it comes
// from the default of DetectorInvocationInput.
DetectorInvocationInput build_invocation_input(InvocationInputParts const& parts) {
  DetectorInvocationInput input;
  input.invocation.id = parts.invocation_id;
  input.invocation.task_id = parts.task_id;
  input.invocation.cause = parts.cause;
  // A time that was not given and one that cannot be formatted end the same way, as an unset
  // member.
  if (parts.scheduled_at_ms)
    input.invocation.scheduled_at = detector_time_text(*parts.scheduled_at_ms);
  // checkedAt is required by the record, so a time that cannot be formatted becomes an empty
  // string instead of being left out.
  input.invocation.checked_at = detector_time_text(parts.checked_at_ms).value_or(std::string());
  input.checkpoint.revision = parts.checkpoint_revision;
  input.checkpoint.value = parts.checkpoint;
  if (parts.checkpoint_updated_at_ms)
    input.checkpoint.updated_at = detector_time_text(*parts.checkpoint_updated_at_ms);
  return input;
}

// Returns the JSON alone, with no line break added after it. A detector should read until its
// input closes, not wait for the end of a line.
std::string serialize_invocation_input(DetectorInvocationInput const& input) {
  std::string out;
  out.reserve(kBufferStart);
  json::TextEncoder encoder(out);
  json::encode(encoder, input);
  return out;
}

// Stamps the error with the system time at the moment of this call, so it should be built when the
// failure is noticed.
TaskTriggerError trigger_error(std::string code, std::string message, runtime::Clock const& clock) {
  TaskTriggerError error;
  error.code = std::move(code);
  error.message = std::move(message);
  error.occurred_at = clock.system_now().count();
  return error;
}

// The standard error tail goes into the nested error, not next to the duration.
DetectorRunFailure failure(std::string code, std::string message, std::int64_t duration_ms,
                           std::optional<std::string> stderr_tail, runtime::Clock const& clock) {
  DetectorRunFailure out;
  out.error = trigger_error(std::move(code), std::move(message), clock);
  out.error.stderr_tail = std::move(stderr_tail);
  out.duration_ms = duration_ms;
  return out;
}

// Takes the output by value and moves its parts out, so the caller can hand over the result of
// parse_detector_output without copying. Nothing is checked again here.
DetectorRunSuccess run_success(std::string invocation_id, DetectorProtocolOutput output,
                               std::int64_t duration_ms, std::optional<std::string> stderr_tail) {
  DetectorRunSuccess success;
  success.invocation_id = std::move(invocation_id);
  success.decision = output.control.decision;
  success.reason = std::move(output.control.reason);
  success.event = std::move(output.control.event);
  success.handoff = std::move(output.handoff);
  success.next_checkpoint = std::move(output.control.next_checkpoint);
  success.duration_ms = duration_ms;
  // Fixed, not passed in: call this only for a detector that exited with 0.
  success.exit_code = 0;
  success.stderr_tail = std::move(stderr_tail);
  return success;
}

bool is_code(std::string_view text, std::size_t max_chars, UpperCase upper_case) {
  // Every character a code may hold is one ASCII byte, so bytes count characters here: a
  // text with any other byte fails anyway.
  if (text.empty() || text.size() > max_chars) return false;
  for (char const c : text)
    if (!is_code_char(c, upper_case)) return false;
  return true;
}

// Scans the whole table, so the result does not depend on the order of its ranges. U+200D lies
// inside 0x200B to 0x200F and matches; U+2065 falls between two ranges and does not.
bool is_control_or_format(char32_t code_point) {
  for (auto const& range : kControlOrFormat)
    if (code_point >= range.first && code_point <= range.last) return true;
  return false;
}

// Checks the form only, by position: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or a
// signed offset. Month 13 or hour 25 passes here and is left to the date reader in validate_event.
bool has_event_time_shape(std::string_view text) {
  // The shortest form is 19 characters of date and time plus "Z". This also keeps the fixed
  // positions below, up to index 19, inside the text.
  if (text.size() < 20) return false;
  for (char const c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  for (std::size_t const at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!is_digit(text[at])) return false;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return false;
  // Seconds are the one value checked here: "59" passes, and "60", a leap second, is refused.
  if ((text[17] - '0') * 10 + (text[18] - '0') > 59) return false;
  std::size_t at = 19;
  if (text[at] == '.') {
    std::size_t const digits_start = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    // A dot needs at least one digit after it, so "00.Z" fails. The number of digits has no upper
    // limit here.
    if (at == digits_start) return false;
  }
  // Refuses a text that ends without an offset, such as one ending in ".123", and keeps the next
  // access inside the text.
  if (at >= text.size()) return false;
  if (text[at] == 'Z') return at + 1 == text.size();
  if (text[at] != '+' && text[at] != '-') return false;
  // The offset must be exactly five characters with a colon: "+02:00" passes, while "+0200" and a
  // lone "+" fail on the length.
  std::string_view const offset = text.substr(at + 1);
  return offset.size() == 5 && is_digit(offset[0]) && is_digit(offset[1]) && offset[2] == ':' &&
         is_digit(offset[3]) && is_digit(offset[4]);
}

// Counts the bytes of the written JSON, as for the handoff; an empty object is 2.
std::size_t compact_size(JsonObject const& object) {
  std::string out;
  out.reserve(kBufferStart);
  json::TextEncoder encoder(out);
  json::encode(encoder, object);
  return out.size();
}

// Checks the id, then the kind, then the time, and reports only the first fault.
std::expected<void, CodedError> validate_event(TaskActivationEvent const& event) {
  if (!event_id_is_valid(event.id))
    return std::unexpected(coded(
        "detector_event_id_invalid",
        "event.id must contain 1..=256 characters without Unicode control or format code points"));
  if (!is_code(event.kind, kMaxEventKindChars, UpperCase::allowed))
    return std::unexpected(
        coded("detector_event_kind_invalid", "event.kind must match [a-zA-Z0-9._-]{1,128}"));
  // The date reader takes forms the protocol does not (a lower-case "t", a blank, a leap
  // second), so the shape is checked first and the calendar after it.
  if (!has_event_time_shape(event.occurred_at))
    return std::unexpected(
        coded("detector_event_time_invalid",
              "event.occurredAt must use YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"));
  // The parsed value is used for the check alone; the event keeps the text the detector sent.
  if (auto parsed = time::parse_rfc3339(event.occurred_at); !parsed)
    return std::unexpected(
        coded("detector_event_time_invalid",
              fmt::format("event.occurredAt must be RFC3339 with an explicit offset: {}",
                          time::describe(parsed.error()))));
  return {};
}

// Three limits in different units: the summary in characters, the text in UTF-8 bytes, and the
// whole in bytes of written JSON. A text that is present but empty is accepted, an empty summary
// is not.
std::expected<void, CodedError> validate_handoff(TaskActivationHandoff const& handoff) {
  if (!chars_within(handoff.summary, kMaxHandoffSummaryChars))
    return std::unexpected(coded("detector_handoff_summary_invalid",
                                 "handoff.summary must contain 1..=2000 Unicode characters"));
  if (handoff.text && handoff.text->size() > kMaxHandoffTextBytes)
    return std::unexpected(
        coded("detector_handoff_text_too_large", "handoff.text exceeds 32768 UTF-8 bytes"));
  // The program's own writer cannot fail on a held value, so "detector_handoff_invalid" is
  // never raised here.
  if (compact_size_of_handoff(handoff) > kMaxHandoffBytes)
    return std::unexpected(coded("detector_handoff_too_large", "handoff exceeds 131072 bytes"));
  return {};
}

// Decodes first, then checks the version, the reason, the checkpoint size and last what the
// decision requires. A caller sees one error even when several rules are broken, so changing this
// order changes which code is reported.
std::expected<DetectorProtocolOutput, CodedError> parse_detector_output(
    std::string_view stdout_text) {
  json::ReadOptions options;
  options.depth_allowance = kMaxOutputDepth + 1;
  // Malformed JSON and a well-formed object of the wrong shape, such as a missing required key,
  // share one error code; the rendered message tells them apart.
  auto read = json::from_text<DetectorProtocolOutput>(stdout_text, options);
  if (!read)
    return std::unexpected(coded("detector_protocol_invalid_json",
                                 "Detector stdout is not one valid protocol object: " +
                                     read.error().render(json::Rendering::with_position)));
  DetectorProtocolOutput& output = *read;
  // Comes before the content rules, so an answer of another version is not blamed for breaking
  // rules of this one.
  if (output.protocol_version != kProtocolVersion)
    return std::unexpected(
        coded("detector_protocol_version_mismatch",
              fmt::format("Detector protocolVersion must be 1, got {}", output.protocol_version)));
  // Refers into the decoded output, so nothing may be moved out of it before the return.
  auto const& control = output.control;
  if (!is_code(control.reason.code, kMaxReasonCodeChars, UpperCase::refused))
    return std::unexpected(
        coded("detector_reason_code_invalid", "reason.code must match [a-z0-9._-]{1,64}"));
  if (!chars_within(control.reason.message, kMaxReasonMessageChars))
    return std::unexpected(coded("detector_reason_message_invalid",
                                 "reason.message must contain 1..=2000 Unicode characters"));
  // null is four bytes, far below the limit; only an object can be too large. The writer
  // cannot fail on a held value, so "detector_checkpoint_invalid" is never raised here.
  if (control.next_checkpoint.change == CheckpointChange::replace &&
      compact_size(control.next_checkpoint.value) > kMaxCheckpointBytes)
    return std::unexpected(
        coded("detector_checkpoint_too_large", "nextCheckpoint exceeds 65536 bytes"));
  // The presence of each part is tested before it is dereferenced. The event is judged completely
  // before the handoff is looked at.
  if (control.decision == DetectorDecision::activate) {
    if (!control.event)
      return std::unexpected(
          coded("detector_activate_event_missing", "activate decision requires event"));
    QUILLOP_TRY_VOID(validate_event(*control.event));
    if (!output.handoff)
      return std::unexpected(
          coded("detector_activate_handoff_missing", "activate decision requires handoff"));
    QUILLOP_TRY_VOID(validate_handoff(*output.handoff));
  } else if (control.event || output.handoff) {
    // One of the two parts is enough to refuse the answer; they are not silently dropped. A
    // nextCheckpoint is accepted with either decision.
    return std::unexpected(
        coded("detector_quiet_payload_invalid", "quiet decision may not include event or handoff"));
  }
  // The name is a reference into the decoded result, so without the move the return would copy the
  // whole output.
  return std::move(output);
}

}  // namespace quillop::task_trigger

namespace quillop::json {

// Runs only when the key is present, and yields either a clear or a replacement.
Result<void> Codec<task_trigger::NextCheckpoint>::read(Decoder& in,
                                                       task_trigger::NextCheckpoint& out) {
  QUILLOP_TRY(auto next, in.peek());
  // Peeking does not consume the null, so read_null still has to, or the decoder would stay in
  // front of it.
  if (next == Next::null) {
    out = task_trigger::NextCheckpoint::clear();
    return in.read_null();
  }
  // Decoded into a local first, so a failed read leaves the target as it was.
  task_trigger::JsonObject value;
  QUILLOP_TRY_VOID(decode(in, value));
  out = task_trigger::NextCheckpoint::replace(std::move(value));
  return {};
}

// Every change other than a replacement is written as null. A caller that must tell a missing
// checkpoint from a cleared one has to leave the key out, as the record of DetectorControlOutput
// does for an empty value.
void Codec<task_trigger::NextCheckpoint>::write(Encoder& out,
                                                task_trigger::NextCheckpoint const& value) {
  if (value.change == task_trigger::CheckpointChange::replace)
    encode(out, value.value);
  else
    out.null();
}

}  // namespace quillop::json

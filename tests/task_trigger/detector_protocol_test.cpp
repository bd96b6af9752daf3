// The detector exchange's records and checks, in-process: the character rules, the time
// shape, the three states of the checkpoint, the written forms of the request and the
// outcomes. The answers of real detectors are in detector_outputs_test.cpp.

#include "task_trigger/detector_protocol.hpp"
#include "task_trigger/task_trigger_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>

#include "json/json.hpp"
#include "runtime/clock.hpp"

namespace quillop::task_trigger {
namespace {

using namespace std::string_literals;

// The length bound is inclusive: 64 letters pass with a maximum of 64 and 65 do not, while the
// empty text is refused. The maximum and the upper-case rule are separate arguments, so "Changed"
// is refused or accepted at the same length of 64 by the flag alone. A space, a slash, a tab and
// the two bytes of an accented letter are refused.
TEST(IsCode, admits_lower_case_digits_and_three_marks_up_to_the_maximum) {
  struct Case {
    std::string text;
    std::size_t max;
    UpperCase upper_case;
    bool is_code;
  };
  Case const cases[] = {
      {"no-change.v2_x", 64, UpperCase::refused, true},
      {std::string(64, 'a'), 64, UpperCase::refused, true},
      {std::string(65, 'a'), 64, UpperCase::refused, false},
      {"", 64, UpperCase::refused, false},
      {"Changed", 64, UpperCase::refused, false},
      {"Changed", 64, UpperCase::allowed, true},
      {"Issue.Opened_v2-x", 128, UpperCase::allowed, true},
      {std::string(128, 'Z'), 128, UpperCase::allowed, true},
      {std::string(129, 'Z'), 128, UpperCase::allowed, false},
      {"two words", 64, UpperCase::refused, false},
      {"issue/opened", 128, UpperCase::allowed, false},
      {"caf\xc3\xa9", 64, UpperCase::refused, false},
      {"tab\t", 64, UpperCase::refused, false},
  };
  // The texts are quoted in the failure output so that the empty case and the one ending in a tab
  // can be recognised.
  for (auto const& c : cases)
    EXPECT_EQ(is_code(c.text, c.max, c.upper_case), c.is_code) << '"' << c.text << '"';
}

// The table works by edges: where a range starts or ends, it often holds the neighbouring code
// point that must stay unlisted. For example 0x2064 is listed, 0x2065 is not, and 0x2066 is again,
// so merging the two ranges around that gap would fail here.
TEST(IsControlOrFormat, covers_each_listed_range_and_nothing_beside_it) {
  struct Case {
    char32_t code_point;
    bool listed;
  };
  Case const cases[] = {
      {0x0000, true},   {0x001F, true},  {0x0020, false},  {0x007E, false}, {0x007F, true},
      {0x009F, true},   {0x00A0, false}, {0x00AD, true},   {0x05FF, false}, {0x0600, true},
      {0x0605, true},   {0x0606, false}, {0x061C, true},   {0x06DD, true},  {0x070F, true},
      {0x0890, true},   {0x0891, true},  {0x08E2, true},   {0x180E, true},  {0x200A, false},
      {0x200B, true},   {0x200F, true},  {0x2010, false},  {0x202A, true},  {0x202E, true},
      {0x2060, true},   {0x2064, true},  {0x2065, false},  {0x2066, true},  {0x206F, true},
      {0xFEFF, true},   {0xFFF8, false}, {0xFFF9, true},   {0xFFFB, true},  {0xFFFC, false},
      {0x110BD, true},  {0x110CD, true}, {0x13430, true},  {0x1343F, true}, {0x13440, false},
      {0x1BCA0, true},  {0x1BCA3, true}, {0x1D173, true},  {0x1D17A, true}, {0x1D17B, false},
      {0xE0000, false}, {0xE0001, true}, {0xE0002, false}, {0xE0020, true}, {0xE007F, true},
      {0xE0080, false}, {0x4E00, false}, {0x1F600, false},
  };
  // The cast lets the code point print as a hexadecimal number, since a char32_t is not streamed
  // as one.
  for (auto const& c : cases)
    EXPECT_EQ(is_control_or_format(c.code_point), c.listed)
        << std::hex << static_cast<std::uint32_t>(c.code_point);
}

// The shape check looks at digits and separators and leaves most values alone: month 13, day 45
// and 99:99 pass. The seconds are an exception, as 23:59:60 fails already here. A fraction may be
// absent but not empty, the offset needs its colon, T and Z must be upper case, and trailing
// blanks or full-width digits are refused.
TEST(EventTimeShape, takes_the_strict_form_only) {
  struct Case {
    char const* text;
    bool shaped;
  };
  Case const cases[] = {
      {"2025-03-01T08:00:00Z", true},
      {"2025-03-01T08:00:00.123456789+05:30", true},
      {"2025-03-01T08:00:00.1-00:00", true},
      {"2025-13-45T99:99:59Z", true},  // the calendar is the second check's
      {"2025-03-01 08:00:00Z", false},
      {"2025-03-01t08:00:00Z", false},
      {"2025-03-01T08:00:00z", false},
      {"2025-03-01T08:00:00+0530", false},
      {"2016-12-31T23:59:60Z", false},
      {"2025-03-01T08:00:00.Z", false},
      {"2025-03-01T08:00:00Z ", false},
      {"2025-03-01T08:00:00+05:30 ", false},
      {"2025-03-01T08:00:00", false},
      {"2025-03-01T08:00Z", false},
      {"2025-3-01T08:00:00Z", false},
      {"2025-03-01T08:00:00+05:3", false},
      {"2025-03-01T08:00:00\xc2\xa0Z", false},
      {"２025-03-01T08:00:00Z", false},
  };
  for (auto const& c : cases) EXPECT_EQ(has_event_time_shape(c.text), c.shaped) << c.text;
}

// A time passes two stages with one error code but different messages. Text of the wrong form gets
// the message that spells out the pattern; text of the right form that names no real time gets the
// calendar message with the parser's reason added.
TEST(ValidateEvent, checks_the_shape_before_the_calendar) {
  auto const event_at = [](std::string at) { return TaskActivationEvent{"e", "k", std::move(at)}; };
  std::string const shape = "event.occurredAt must use YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)";
  std::string const calendar = "event.occurredAt must be RFC3339 with an explicit offset: ";
  struct Case {
    std::string at;
    std::optional<std::string> message;
  };
  // 2024 is a leap year and 2025 is not, so 29 February passes in the first case and is out of
  // range in the third. The offset +23:59 is accepted and +24:00 is not. Second 60 gets the shape
  // message, which shows that it never reaches the calendar stage.
  Case const cases[] = {
      {"2024-02-29T23:59:59.999+23:59", std::nullopt},
      {"2025-13-01T08:00:00Z", calendar + "input is out of range"},
      {"2025-02-29T08:00:00Z", calendar + "input is out of range"},
      {"2025-03-01T24:00:00Z", calendar + "input is out of range"},
      {"2025-03-01T08:60:00Z", calendar + "input is out of range"},
      {"2025-03-01T08:00:00+24:00", calendar + "input is out of range"},
      {"2016-12-31T23:59:60Z", shape},
  };
  for (auto const& c : cases) {
    auto const checked = validate_event(event_at(c.at));
    // A case without a message is one that must validate. The error is touched only once the check
    // is known to have failed.
    if (!c.message) {
      EXPECT_TRUE(checked) << c.at << ": " << checked.error().message;
    } else {
      // An assertion rather than an expectation, because the next line reads the error, which a
      // successful result does not hold.
      ASSERT_FALSE(checked) << c.at;
      EXPECT_EQ(checked.error(), (CodedError{"detector_event_time_invalid", *c.message})) << c.at;
    }
  }
}

// Several fields are wrong at once in these events, so the code that comes back shows which check
// ran first. In the first event the id, the kind and the time are all bad, and the id is reported.
TEST(ValidateEvent, checks_the_id_then_the_kind) {
  EXPECT_EQ(validate_event({"", "bad kind", "x"}).error().code, "detector_event_id_invalid");
  // The id ends in the three bytes of U+FEFF, which is invisible in print. Kind and time are valid
  // here, so the refusal can come from the id alone.
  EXPECT_EQ(validate_event({"a\xef\xbb\xbf", "k", "2025-03-01T08:00:00Z"}).error().code,
            "detector_event_id_invalid");
  // A blank is allowed in an id but not in a kind: "ok id" passes and "bad kind" is then the first
  // fault, ahead of the bad time.
  EXPECT_EQ(validate_event({"ok id", "bad kind", "x"}).error().code, "detector_event_kind_invalid");
  EXPECT_EQ(validate_event({"ok id", "k", "x"}).error().code, "detector_event_time_invalid");
}

// Three limits apply, in different units: the summary is counted in characters, while the handoff
// as a whole is counted in the bytes of its compact JSON. The lower bound of the summary, one
// character, is stated in the message but not tried here.
TEST(ValidateHandoff, bounds_the_summary_the_text_and_the_whole) {
  // An empty text beside a full-length summary is accepted, so the text has no minimum length.
  EXPECT_TRUE(validate_handoff({std::string(2000, 's'), "", std::nullopt}));
  EXPECT_EQ(validate_handoff({std::string(2001, 's'), std::nullopt, std::nullopt}).error(),
            (CodedError{"detector_handoff_summary_invalid",
                        "handoff.summary must contain 1..=2000 Unicode characters"}));
  // 2000 characters of three bytes each are 6000 bytes, which is still 2000 characters.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\xe4\xb8\x80";
  EXPECT_TRUE(validate_handoff({wide, std::nullopt, std::nullopt}));
  // The summary is a valid single character, so the fault reported is the text's own. At 32769
  // bytes the handoff is still far below the limit for the whole, which keeps the two size errors
  // apart.
  EXPECT_EQ(validate_handoff({"s", std::string(32769, 't'), std::nullopt}).error().code,
            "detector_handoff_text_too_large");

  // {"summary":"s","data":{"k":"..."}} written compactly in exactly 131072 bytes, then one more.
  std::size_t const frame = std::string(R"({"summary":"s","data":{"k":""}})").size();
  // Builds a handoff whose compact form has exactly the given number of bytes. The frame with an
  // empty string takes 31 bytes, so 131072 asks for 131041 letters, and the letter d needs no
  // escape, so each adds one byte. The argument must not be smaller than the frame, or the
  // unsigned subtraction wraps round.
  auto const with_data = [&](std::size_t bytes) {
    return TaskActivationHandoff{
        "s", std::nullopt, JsonObject{{"k", boost::json::value(std::string(bytes - frame, 'd'))}}};
  };
  // The limit itself is still allowed, and the next check adds a single byte to cross it.
  EXPECT_TRUE(validate_handoff(with_data(131072)));
  EXPECT_EQ(validate_handoff(with_data(131073)).error(),
            (CodedError{"detector_handoff_too_large", "handoff exceeds 131072 bytes"}));
}

// An absent member keeps the stored checkpoint, null clears it and an object replaces it. The
// empty object counts as a replacement, so it must not be folded into null.
TEST(ParseDetectorOutput, keeps_the_three_states_of_the_next_checkpoint) {
  // The text stops with two objects still open, the control and the whole answer. A tail can
  // therefore add a member to the control before the loop closes both.
  std::string const head =
      R"({"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"a","message":"b"})";
  struct Case {
    std::string control_tail;
    NextCheckpoint expected;
  };
  Case const cases[] = {
      {"", NextCheckpoint::keep()},
      {R"(,"nextCheckpoint":null)", NextCheckpoint::clear()},
      {R"(,"nextCheckpoint":{})", NextCheckpoint::replace({})},
      // A key repeated inside the checkpoint keeps its last value.
      {R"(,"nextCheckpoint":{"b":1,"a":{"y":2,"x":1},"b":3})",
       NextCheckpoint::replace({{"a", boost::json::parse(R"({"x":1,"y":2})")}, {"b", 3}})},
  };
  for (auto const& c : cases) {
    auto const parsed = parse_detector_output(head + c.control_tail + "}}");
    ASSERT_TRUE(parsed) << c.control_tail << ": " << parsed.error().message;
    EXPECT_EQ(parsed->control.next_checkpoint, c.expected) << c.control_tail;
  }
}

// The parser must measure what the checkpoint takes when rewritten, since the blanks a detector
// prints are not part of the value. The document is built to be over the limit in the one measure
// and exactly on it in the other.
TEST(ParseDetectorOutput, measures_the_checkpoint_as_written_compactly_not_as_printed) {
  // Printed with a blank after every comma the checkpoint takes far more than 65536 bytes;
  // written compactly it takes exactly 65536.
  std::string printed =
      R"({"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"a","message":"b"},"nextCheckpoint":{"k":[)";
  // {"k":[10,0,0,...]}: 8 bytes of frame, "10", then ",0" each.
  std::size_t const zeros = (65536 - 8 - 2) / 2;
  // The first number has two digits to make the total even. With one digit the size would be 8 + 1
  // + 2n, which is odd and can never equal 65536. Here zeros is 32763, and 8 + 2 + 65526 gives the
  // limit.
  printed += "10";
  for (std::size_t i = 0; i < zeros; ++i) printed += ",    0";
  std::size_t const compact = 8 + 2 + 2 * zeros;
  // Guards the arithmetic above: if the frame or the first number is changed, the test stops here
  // instead of quietly trying another size.
  ASSERT_EQ(compact, 65536u);
  // Closes the array, the checkpoint, the control and the answer, in that order.
  printed += "]}}}";
  // Without this margin the case would prove nothing, because a parser that counted the printed
  // bytes could accept the answer too.
  ASSERT_GT(printed.size(), 2 * 65536u);
  auto const parsed = parse_detector_output(printed);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(compact_size(parsed->control.next_checkpoint.value), 65536u);
}

// Parsing must not tidy the values: the blanks around the id, the message, the summary and the
// text survive, and the time keeps its +05:30 offset and its one-digit fraction. Members arrive in
// an order far from the declared one, so the order must not matter for reading.
TEST(ParseDetectorOutput, returns_the_answer_as_it_was_read) {
  auto const parsed = parse_detector_output(
      R"({"handoff":{"data":{"z":1,"a":[true,null]},"text":"  t  ","summary":" s "},"control":{"event":{"occurredAt":"2025-03-01T13:30:00.5+05:30","kind":"K","id":" e "},"reason":{"message":" m ","code":"c"},"decision":"activate"},"protocolVersion":1})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  DetectorProtocolOutput const expected{
      .protocol_version = 1,
      .control = {.decision = DetectorDecision::activate,
                  .reason = {"c", " m "},
                  .event = TaskActivationEvent{" e ", "K", "2025-03-01T13:30:00.5+05:30"},
                  .next_checkpoint = NextCheckpoint::keep()},
      .handoff =
          TaskActivationHandoff{" s ", "  t  ",
                                JsonObject{{"a", boost::json::parse("[true,null]")}, {"z", 1}}},
  };
  // Writing the answer back fixes the order of the members. The keys inside data change place as
  // well: z was read before a, yet a is written first.
  EXPECT_EQ(*parsed, expected);
  // Written back in declaration order, the absent checkpoint left out.
  EXPECT_EQ(
      json::to_text(*parsed),
      R"({"protocolVersion":1,"control":{"decision":"activate","reason":{"code":"c","message":" m "},"event":{"id":" e ","kind":"K","occurredAt":"2025-03-01T13:30:00.5+05:30"}},"handoff":{"summary":" s ","text":"  t  ","data":{"a":[true,null],"z":1}}})");
}

// The column follows two conventions. For trailing characters it is the position of the offending
// byte counted from one: the first object ends at 88, a blank follows, and the second brace is at
// 90. For an array in place of an object it is the number of bytes before the bracket, hence 0 for
// the bare array and 60 for the reason.
TEST(ParseDetectorOutput, names_the_fault_of_a_malformed_answer_with_its_place) {
  struct Case {
    std::string output;
    std::string message;
  };
  std::string const prefix = "Detector stdout is not one valid protocol object: ";
  Case const cases[] = {
      {R"({"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"a","message":"b"}}} {})",
       prefix + "trailing characters at line 1 column 90"},
      {"[1]",
       prefix +
           "invalid type: sequence, expected struct DetectorProtocolOutput at line 1 column 0"},
      {R"({"protocolVersion":1,"control":{"decision":"quiet","reason":["a","b"]}})",
       prefix + "invalid type: sequence, expected struct TaskTriggerReason at line 1 column 60"},
  };
  for (auto const& c : cases) {
    auto const parsed = parse_detector_output(c.output);
    ASSERT_FALSE(parsed) << c.output;
    EXPECT_EQ(parsed.error(), (CodedError{"detector_protocol_invalid_json", c.message}))
        << c.output;
  }
}

// The request is compared as text because the detector receives it as text, so member order, the
// milliseconds in times and the choice between a missing member and null all count.
TEST(InvocationInput, is_written_compactly_in_declaration_order) {
  JsonObject checkpoint{{"cursor", "abc"}, {"seen", boost::json::parse("[1,2]")}};
  struct Case {
    InvocationInputParts parts;
    std::string written;
  };
  // Without a stored checkpoint the value is written as null with revision 0, while a missing
  // schedule or update time drops its member altogether. A checked time of 0 is a real time and
  // appears as 1970. In the first case the update time lies 999999 ms before the schedule, which
  // gives 07:43:20.001. The largest revision is written in full, beyond the signed 64-bit range.
  Case const cases[] = {
      {{.invocation_id = "0b7c3f9e-8d0a-4c8e-9f1a-2b3c4d5e6f70",
        .task_id = "task-1",
        .cause = DetectorInvocationCause::scheduled,
        .scheduled_at_ms = 1740816000000,
        .checked_at_ms = 1740816000250,
        .checkpoint = checkpoint,
        .checkpoint_revision = 7,
        .checkpoint_updated_at_ms = 1740815000001},
       R"({"protocolVersion":1,"invocation":{"id":"0b7c3f9e-8d0a-4c8e-9f1a-2b3c4d5e6f70","taskId":"task-1","cause":"scheduled","scheduledAt":"2025-03-01T08:00:00.000Z","checkedAt":"2025-03-01T08:00:00.250Z"},"checkpoint":{"revision":7,"value":{"cursor":"abc","seen":[1,2]},"updatedAt":"2025-03-01T07:43:20.001Z"}})"},
      {{.invocation_id = "i",
        .task_id = "t",
        .cause = DetectorInvocationCause::check_now,
        .checked_at_ms = 0},
       R"({"protocolVersion":1,"invocation":{"id":"i","taskId":"t","cause":"check-now","checkedAt":"1970-01-01T00:00:00.000Z"},"checkpoint":{"revision":0,"value":null}})"},
      // Times no calendar date can show are left out.
      {{.invocation_id = "i",
        .task_id = "t",
        .cause = DetectorInvocationCause::test,
        .scheduled_at_ms = std::numeric_limits<std::int64_t>::max(),
        .checked_at_ms = 1740816000000,
        .checkpoint_revision = std::numeric_limits<std::uint64_t>::max(),
        .checkpoint_updated_at_ms = std::numeric_limits<std::int64_t>::min()},
       R"({"protocolVersion":1,"invocation":{"id":"i","taskId":"t","cause":"test","checkedAt":"2025-03-01T08:00:00.000Z"},"checkpoint":{"revision":18446744073709551615,"value":null}})"},
  };
  for (auto const& c : cases) {
    auto const input = build_invocation_input(c.parts);
    EXPECT_EQ(serialize_invocation_input(input), c.written);
    // What the detector reads back is what was meant.
    auto const read = json::from_text<DetectorInvocationInput>(c.written);
    // The comparison is with the built input and not with the parts, because times that cannot be
    // shown have no place in the written form and could not come back.
    ASSERT_TRUE(read) << read.error().render(json::Rendering::with_position);
    EXPECT_EQ(*read, input);
  }
}

// Two writers are covered. to_text keeps the declared member order, and to_value followed by
// serialize gives the keys in alphabetical order, so the same record has two accepted texts.
TEST(RunOutcomes, are_written_with_their_omissions) {
  runtime::ManualClock clock;
  // Taken from the same clock that is later handed to failure, so occurredAt can be compared
  // exactly.
  auto const stamp = clock.system_now().count();

  // No stderr tail is given and no exit details are set, so the record shrinks to the error's
  // code, message and time plus the duration.
  auto const bare =
      failure("detector_timeout", "Detector exceeded timeoutMs=1000", 2001, std::nullopt, clock);
  // The braces are doubled because the expected text goes through fmt::format, where a single pair
  // marks the place of the stamp.
  EXPECT_EQ(
      json::to_text(bare),
      fmt::format(
          R"({{"error":{{"code":"detector_timeout","message":"Detector exceeded timeoutMs=1000","occurredAt":{}}},"durationMs":2001}})",
          stamp));

  DetectorRunFailure full =
      failure("detector_nonzero_exit", "Detector exited unsuccessfully: exit status: 3", 12,
              "oops\n", clock);
  // These details are not arguments of failure; they are filled in on the record afterwards. The
  // signal is a text, which is why it is quoted in the JSON while the exit code is not.
  full.error.exit_code = 3;
  full.error.signal = "9";
  full.error.timed_out = true;
  full.stdout_text = "partial";
  // The stderr tail belongs to the error object, whereas the duration and the stdout text sit
  // beside it at the outer level.
  EXPECT_EQ(
      json::to_text(full),
      fmt::format(
          R"({{"error":{{"code":"detector_nonzero_exit","message":"Detector exited unsuccessfully: exit status: 3","occurredAt":{},"exitCode":3,"signal":"9","timedOut":true,"stderrTail":"oops\n"}},"durationMs":12,"stdout":"partial"}})",
          stamp));
  EXPECT_EQ(
      json::serialize(json::to_value(full.error)),
      fmt::format(
          R"({{"code":"detector_nonzero_exit","exitCode":3,"message":"Detector exited unsuccessfully: exit status: 3","occurredAt":{},"signal":"9","stderrTail":"oops\n","timedOut":true}})",
          stamp));

  auto const quiet = parse_detector_output(
      R"({"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"a","message":"b"}}})");
  ASSERT_TRUE(quiet);
  // The answer had no checkpoint member, yet the outcome writes nextCheckpoint as null instead of
  // leaving it out. The event, the handoff and the stderr tail are left out when absent.
  EXPECT_EQ(
      json::to_text(run_success("inv-1", *quiet, 40, std::nullopt)),
      R"({"invocationId":"inv-1","decision":"quiet","reason":{"code":"a","message":"b"},"nextCheckpoint":null,"durationMs":40,"exitCode":0})");

  auto const activate = parse_detector_output(
      R"({"protocolVersion":1,"control":{"decision":"activate","reason":{"code":"a","message":"b"},"event":{"id":"e","kind":"k","occurredAt":"2025-03-01T08:00:00Z"},"nextCheckpoint":{"n":1}},"handoff":{"summary":"s"}})");
  ASSERT_TRUE(activate);
  auto const success = run_success("inv-2", *activate, 5, "warn");
  EXPECT_EQ(
      json::to_text(success),
      R"({"invocationId":"inv-2","decision":"activate","reason":{"code":"a","message":"b"},"event":{"id":"e","kind":"k","occurredAt":"2025-03-01T08:00:00Z"},"handoff":{"summary":"s"},"nextCheckpoint":{"n":1},"durationMs":5,"exitCode":0,"stderrTail":"warn"})");
  EXPECT_EQ(
      json::serialize(json::to_value(success)),
      R"({"decision":"activate","durationMs":5,"event":{"id":"e","kind":"k","occurredAt":"2025-03-01T08:00:00Z"},"exitCode":0,"handoff":{"summary":"s"},"invocationId":"inv-2","nextCheckpoint":{"n":1},"reason":{"code":"a","message":"b"},"stderrTail":"warn"})");
}

// Null and absent mean the same for the optional members, so the second text reads as the same
// record as the first. An unknown member is refused, and so is an array that holds the values in
// the right order. The column is 26 for a missing field, the closing brace, and 48 for the unknown
// one, the end of its key.
TEST(RunOutcomes, a_stored_error_needs_its_code_message_and_time) {
  struct Case {
    std::string text;
    std::optional<std::string> message;
  };
  Case const cases[] = {
      {R"({"code":"c","message":"m","occurredAt":5})", std::nullopt},
      {R"({"code":"c","message":"m","occurredAt":5,"exitCode":null,"stderrTail":null})",
       std::nullopt},
      {R"({"code":"c","message":"m"})", "missing field `occurredAt` at line 1 column 26"},
      {R"({"code":"c","message":"m","occurredAt":5,"extra":1})",
       "unknown field `extra`, expected one of `code`, `message`, `occurredAt`, `exitCode`, "
       "`signal`, `timedOut`, `stderrTail` at line 1 column 48"},
      {R"(["c","m",5])",
       "invalid type: sequence, expected struct TaskTriggerError at line 1 column 0"},
  };
  for (auto const& c : cases) {
    auto const read = json::from_text<TaskTriggerError>(c.text);
    if (!c.message) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().render(json::Rendering::with_position);
      EXPECT_EQ(*read, (TaskTriggerError{.code = "c", .message = "m", .occurred_at = 5})) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().render(json::Rendering::with_position), *c.message) << c.text;
    }
  }
}

// The enumerator has an underscore and the wire form a hyphen. Reading accepts the hyphen alone,
// so the C++ name must not leak into the JSON.
TEST(InvocationCause, is_spelled_as_the_detector_reads_it) {
  EXPECT_EQ(spelling(DetectorInvocationCause::scheduled), "scheduled");
  EXPECT_EQ(spelling(DetectorInvocationCause::check_now), "check-now");
  EXPECT_EQ(spelling(DetectorInvocationCause::test), "test");
  EXPECT_EQ(json::from_text<DetectorInvocationCause>(R"("check-now")").value(),
            DetectorInvocationCause::check_now);
  EXPECT_FALSE(json::from_text<DetectorInvocationCause>(R"("check_now")"));
}

}  // namespace
}  // namespace quillop::task_trigger

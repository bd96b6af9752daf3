/*
 * Checks the trigger state record on three levels: its JSON text, the changes made to it in
 * memory, and the file that holds it. The text tests pin exact bytes, and the file tests then
 * compare what is on disk with trigger_state_text. settle_pending and bind_pending are first tried
 * on a plain struct; their path-taking counterparts and cancel_pending_activation are then checked
 * for what they write and for what they leave alone. The last tests use up descriptors, plant
 * leftovers, links and pipes, and kill a writer, to show that a whole record survives each time.
 */
#include "task_trigger/trigger_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fs/file_io.hpp"
#include "json/json.hpp"
#include "support/scratch.hpp"

namespace quillop::task_trigger {
namespace {

using test_support::entries_of;
using test_support::error_of;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// Builds the activation most tests start from, with only the event id varying. Expected texts
// further down spell out these values, so changing one here breaks them. The cause is check_now
// because an absent cause reads as scheduled: a cause lost on the way to disk would then show up
// as a difference after rereading.
PendingTaskActivation pending_activation(std::string event_id) {
  return PendingTaskActivation{
      .event = {.id = std::move(event_id),
                .kind = "mail",
                .occurred_at = "2025-03-01T08:00:00+01:00"},
      .handoff = {.summary = "New mail", .text = std::nullopt, .data = std::nullopt},
      .reason = {.code = "new-mail", .message = "one new message"},
      .invocation_cause = DetectorInvocationCause::check_now,
      .detected_at = 1700000000000,
      .task_updated_at = 1690000000000,
      .delivery_state = TaskActivationDeliveryState::pending,
      .queue_id = std::nullopt,
  };
}

// The check count of 3 is there to be preserved: the cancelling test looks for it afterwards to
// show that clearing the activation leaves other fields alone.
TaskTriggerRuntimeState state_with_pending(std::string event_id) {
  TaskTriggerRuntimeState state;
  state.check_count = 3;
  state.pending_activation = pending_activation(std::move(event_id));
  return state;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own scratch
// folder and no state file. The task folder itself is not created here; a test gets it from put or
// from the first write.
class TriggerStateFile : public testing::Test {
 protected:
  std::filesystem::path folder() const { return scratch_.path() / "tasks" / "t1"; }
  std::filesystem::path path() const { return folder() / "trigger-state.json"; }
  // Places raw text on disk without going through the writer, which is how damaged records get
  // there. The folder has to be created first, as nothing else has made it yet.
  void put(std::string const& text) const {
    std::filesystem::create_directories(folder());
    write_file(path(), text);
  }
  // Serializes the state but still bypasses write_trigger_state, so a test can set up its starting
  // file without depending on the writer it is about to check.
  void put(TaskTriggerRuntimeState const& state) const { put(trigger_state_text(state)); }

 private:
  ScratchDir scratch_;
};

// ---- The record and its text ----

TEST(TriggerStateText, the_default_state_is_written_with_only_its_required_keys) {
  // Unset optional fields are left out of the text, with one exception: the checkpoint is written
  // as null. A field added to the required set changes this text and the compact one below.
  EXPECT_EQ(trigger_state_text(TaskTriggerRuntimeState{}),
            "{\n"
            "  \"protocolVersion\": 1,\n"
            "  \"checkpoint\": null,\n"
            "  \"checkpointRevision\": 0,\n"
            "  \"checkCount\": 0,\n"
            "  \"consecutiveFailures\": 0,\n"
            "  \"recentEventIds\": []\n"
            "}");
  EXPECT_EQ(trigger_state_compact_text(TaskTriggerRuntimeState{}),
            R"({"protocolVersion":1,"checkpoint":null,"checkpointRevision":0,"checkCount":0,)"
            R"("consecutiveFailures":0,"recentEventIds":[]})");
}

// Fills nearly every field, then checks the text byte for byte and reads it back. Fields of the
// record keep a fixed order, while keys inside free-form JSON objects are sorted, so equal states
// give equal bytes whatever order their keys were inserted in.
TEST(TriggerStateText, a_full_state_is_written_in_declaration_order_with_sorted_objects) {
  TaskTriggerRuntimeState state;
  // Keys go in as z, a, e and come out as a, e, z; the nested y, b come out as b, y. The accented
  // letter stays as it is in the text, while the quote and the newline are escaped.
  state.checkpoint =
      JsonObject{{"z", boost::json::value(1)},
                 {"a", boost::json::object{{"y", "é\"\n"}, {"b", boost::json::array{}}}},
                 {"e", boost::json::object{}}};
  // The largest unsigned 64-bit value. Passing it through a double or a signed integer on the way
  // out or back would change it, and the equality check after rereading would fail.
  state.checkpoint_revision = 18446744073709551615ULL;
  // Times are signed, so a value before the epoch has to survive, unlike the counts, where a
  // negative number is refused.
  state.checkpoint_updated_at = -5;
  state.check_count = 7;
  state.last_checked_at = 1700000000001;
  state.last_outcome = TaskTriggerRuntimeOutcome::deduplicated;
  state.last_reason = TaskTriggerReason{.code = "seen", .message = "already seen"};
  state.last_activated_at = 1700000000002;
  // The largest unsigned 32-bit value, the upper end of what this counter can hold.
  state.consecutive_failures = 4294967295U;
  state.backoff_until = 1700000000003;
  // Two of the optionals are left empty on purpose: exitCode and stderrTail must be missing from
  // the expected text rather than appear as null, even inside a nested object.
  state.last_error = TaskTriggerError{.code = "detector_timeout",
                                      .message = "Detector timed out",
                                      .occurred_at = 1700000000004,
                                      .exit_code = std::nullopt,
                                      .signal = "9",
                                      .timed_out = true,
                                      .stderr_tail = std::nullopt};
  // A control character in the id has to be written as a six-character escape, since JSON does not
  // allow it raw inside a string.
  auto pending = pending_activation("ev\u0001");
  pending.handoff.text = "body";
  pending.handoff.data = JsonObject{{"k", boost::json::value(2.5)}};
  pending.delivery_state = TaskActivationDeliveryState::dispatching;
  pending.queue_id = "q-1";
  state.pending_activation = pending;
  state.recent_event_ids = {{.id = "old", .settled_at = 10}};

  std::string const expected =
      "{\n"
      "  \"protocolVersion\": 1,\n"
      "  \"checkpoint\": {\n"
      "    \"a\": {\n"
      "      \"b\": [],\n"
      "      \"y\": \"é\\\"\\n\"\n"
      "    },\n"
      "    \"e\": {},\n"
      "    \"z\": 1\n"
      "  },\n"
      "  \"checkpointRevision\": 18446744073709551615,\n"
      "  \"checkpointUpdatedAt\": -5,\n"
      "  \"checkCount\": 7,\n"
      "  \"lastCheckedAt\": 1700000000001,\n"
      "  \"lastOutcome\": \"deduplicated\",\n"
      "  \"lastReason\": {\n"
      "    \"code\": \"seen\",\n"
      "    \"message\": \"already seen\"\n"
      "  },\n"
      "  \"lastActivatedAt\": 1700000000002,\n"
      "  \"consecutiveFailures\": 4294967295,\n"
      "  \"backoffUntil\": 1700000000003,\n"
      "  \"lastError\": {\n"
      "    \"code\": \"detector_timeout\",\n"
      "    \"message\": \"Detector timed out\",\n"
      "    \"occurredAt\": 1700000000004,\n"
      "    \"signal\": \"9\",\n"
      "    \"timedOut\": true\n"
      "  },\n"
      "  \"pendingActivation\": {\n"
      "    \"event\": {\n"
      "      \"id\": \"ev\\u0001\",\n"
      "      \"kind\": \"mail\",\n"
      "      \"occurredAt\": \"2025-03-01T08:00:00+01:00\"\n"
      "    },\n"
      "    \"handoff\": {\n"
      "      \"summary\": \"New mail\",\n"
      "      \"text\": \"body\",\n"
      "      \"data\": {\n"
      "        \"k\": 2.5\n"
      "      }\n"
      "    },\n"
      "    \"reason\": {\n"
      "      \"code\": \"new-mail\",\n"
      "      \"message\": \"one new message\"\n"
      "    },\n"
      "    \"invocationCause\": \"check-now\",\n"
      "    \"detectedAt\": 1700000000000,\n"
      "    \"taskUpdatedAt\": 1690000000000,\n"
      "    \"deliveryState\": \"dispatching\",\n"
      "    \"queueId\": \"q-1\"\n"
      "  },\n"
      "  \"recentEventIds\": [\n"
      "    {\n"
      "      \"id\": \"old\",\n"
      "      \"settledAt\": 10\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(trigger_state_text(state), expected);
  // Parsing the expected text, not the produced one, shows that the reader accepts exactly this
  // layout and loses nothing: the result must equal the state built by hand.
  auto reread = parse_trigger_state(expected);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(*reread, state);
  // The compact text and the value carry the same keys.
  EXPECT_EQ(
      quillop::json::serialize(quillop::json::parse(trigger_state_compact_text(state)).value()),
      quillop::json::serialize(trigger_state_value(state)));
}

// A record that spells out its empty fields as null and one that omits them must both give the
// default state. This leniency covers optional fields; a required one such as checkpointRevision
// is refused when null.
TEST(TriggerStateText, reads_absent_and_null_optionals_alike) {
  auto const with_nulls = parse_trigger_state(
      R"({"protocolVersion":1,"checkpoint":null,"checkpointRevision":0,"checkpointUpdatedAt":null,)"
      R"("checkCount":0,"lastCheckedAt":null,"lastOutcome":null,"lastReason":null,)"
      R"("lastActivatedAt":null,"consecutiveFailures":0,"backoffUntil":null,"lastError":null,)"
      R"("pendingActivation":null,"recentEventIds":[]})");
  auto const without = parse_trigger_state(
      R"({"protocolVersion":1,"checkpointRevision":0,"checkCount":0,"consecutiveFailures":0,"recentEventIds":[]})");
  ASSERT_TRUE(with_nulls.has_value()) << with_nulls.error();
  ASSERT_TRUE(without.has_value()) << without.error();
  EXPECT_EQ(*with_nulls, TaskTriggerRuntimeState{});
  EXPECT_EQ(*without, TaskTriggerRuntimeState{});
  // An absent checkpoint is written back as null.
  EXPECT_NE(trigger_state_text(*without).find("\"checkpoint\": null"), std::string::npos);
}

// The cause is the one key of a pending activation that may be absent and still gets a value: it
// becomes scheduled and is written out explicitly from then on. An absent queue id stays absent.
TEST(TriggerStateText,
     a_pending_activation_without_a_cause_is_scheduled_and_without_a_queue_id_omits_it) {
  auto const state = parse_trigger_state(
      R"({"protocolVersion":1,"checkpointRevision":0,"checkCount":0,"consecutiveFailures":0,"recentEventIds":[],)"
      R"("pendingActivation":{"event":{"id":"e","kind":"k","occurredAt":"2025-03-01T08:00:00Z"},)"
      R"("handoff":{"summary":"s"},"reason":{"code":"c","message":"m"},"detectedAt":1,)"
      R"("taskUpdatedAt":2,"deliveryState":"pending"}})");
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_TRUE(state->pending_activation.has_value());
  EXPECT_EQ(state->pending_activation->invocation_cause, DetectorInvocationCause::scheduled);
  auto const text = trigger_state_compact_text(*state);
  EXPECT_NE(text.find(R"("invocationCause":"scheduled")"), std::string::npos);
  EXPECT_EQ(text.find("queueId"), std::string::npos);
}

// Inside the checkpoint a repeated key is tolerated and the later value wins, so b given as 1 and
// then 3 ends up as 3. The record's own fields are stricter: there a repeat is an error.
TEST(TriggerStateText, a_repeated_checkpoint_key_keeps_its_last_value) {
  auto const state = parse_trigger_state(
      R"({"protocolVersion":1,"checkpoint":{"b":1,"a":2,"b":3},"checkpointRevision":1,"checkCount":0,)"
      R"("consecutiveFailures":0,"recentEventIds":[]})");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state->checkpoint,
            (JsonObject{{"a", boost::json::value(2)}, {"b", boost::json::value(3)}}));
}

// Each case damages one thing in a record that would otherwise parse, and names the part of the
// message that shows it was refused for that reason and not for another.
TEST(TriggerStateText, refuses_damaged_and_foreign_records) {
  // Holds the required fields other than protocolVersion, without braces, so that a case can add,
  // repeat or drop something around them.
  std::string const base =
      R"("checkpointRevision":0,"checkCount":0,"consecutiveFailures":0,"recentEventIds":[])";
  std::string const pending_event = R"({"id":"e","kind":"k","occurredAt":"2025-03-01T08:00:00Z"})";
  // Builds a whole record around one pending activation. The extra text lands right after
  // deliveryState, inside the activation and not at the top level, so it must begin with a comma.
  auto const pending = [&](std::string const& extra, std::string const& delivery = "pending") {
    return R"({"protocolVersion":1,)" + base + R"(,"pendingActivation":{"event":)" + pending_event +
           R"(,"handoff":{"summary":"s"},"reason":{"code":"c","message":"m"},"detectedAt":1,)"
           R"("taskUpdatedAt":2,"deliveryState":")" +
           delivery + "\"" + extra + "}}";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string message_part;
  };
  // Several numbers sit just past a limit: 4294967296 is one more than 32 bits can hold, and 1.0
  // is refused although its value is whole, because a count must be written as an integer.
  std::vector<Case> const cases = {
      {"not JSON", "{", ""},
      {"no checkCount",
       R"({"protocolVersion":1,"checkpointRevision":0,"consecutiveFailures":0,"recentEventIds":[]})",
       "missing field `checkCount`"},
      {"no recentEventIds",
       R"({"protocolVersion":1,"checkpointRevision":0,"checkCount":0,"consecutiveFailures":0})",
       "missing field `recentEventIds`"},
      {"no protocolVersion", "{" + base + "}", "missing field `protocolVersion`"},
      {"an extra key", R"({"protocolVersion":1,)" + base + R"(,"extra":true})",
       "unknown field `extra`"},
      {"a key given twice", R"({"protocolVersion":1,"protocolVersion":1,)" + base + "}",
       "duplicate field `protocolVersion`"},
      {"a negative checkCount",
       R"({"protocolVersion":1,"checkpointRevision":0,"checkCount":-1,"consecutiveFailures":0,"recentEventIds":[]})",
       "invalid value: integer `-1`"},
      {"a protocolVersion beyond 32 bits", R"({"protocolVersion":4294967296,)" + base + "}",
       "expected u32"},
      {"a fractional count",
       R"({"protocolVersion":1,"checkpointRevision":0,"checkCount":1.0,"consecutiveFailures":0,"recentEventIds":[]})",
       "invalid type: floating point `1.0`, expected u64"},
      {"a required field given as null",
       R"({"protocolVersion":1,"checkpointRevision":null,"checkCount":0,"consecutiveFailures":0,"recentEventIds":[]})",
       "invalid type: null"},
      {"a checkpoint that is not an object",
       R"({"protocolVersion":1,"checkpoint":[1],)" + base + "}", "invalid type"},
      {"an unknown outcome", R"({"protocolVersion":1,"lastOutcome":"loud",)" + base + "}",
       "unknown variant `loud`"},
      {"an extra key in a pending activation", pending(R"(,"extra":1)"), "unknown field `extra`"},
      {"an extra key in a receipt",
       R"({"protocolVersion":1,"checkpointRevision":0,"checkCount":0,"consecutiveFailures":0,)"
       R"("recentEventIds":[{"id":"a","settledAt":1,"x":2}]})",
       "unknown field `x`"},
      {"a receipt without its time",
       R"({"protocolVersion":1,"checkpointRevision":0,"checkCount":0,"consecutiveFailures":0,)"
       R"("recentEventIds":[{"id":"a"}]})",
       "missing field `settledAt`"},
      {"an unknown delivery state", pending("", "gone"), "unknown variant `gone`"},
      {"a delivery state given twice", pending(R"(,"deliveryState":"pending")"),
       "duplicate field `deliveryState`"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const parsed = parse_trigger_state(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find(c.message_part), std::string::npos) << parsed.error();
    // Every refusal also carries a position, which lets a person find the damaged spot in the
    // file.
    EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
  }
}

// Parsing checks the shape and leaves the version alone. The refusal comes from
// read_trigger_state, which can then report the number it found instead of a vague parse error.
TEST(TriggerStateText, a_later_version_parses_so_that_the_reader_can_name_it) {
  auto const parsed = parse_trigger_state(
      R"({"protocolVersion":2,"checkpointRevision":0,"checkCount":0,"consecutiveFailures":0,"recentEventIds":[]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->protocol_version, 2U);
}

// The payload is a reduced view of the pending activation. Cause, task update time, delivery state
// and queue id are left out, so setting a queue id here must leave no trace in the text. The empty
// handoff text is omitted too, not written as null.
TEST(TaskActivationPayload, carries_the_event_handoff_reason_and_time_alone) {
  auto pending = pending_activation("e1");
  pending.queue_id = "q";
  pending.handoff.data = JsonObject{{"b", boost::json::value(1)}};
  auto const payload = TaskActivationPayload::from(pending);
  EXPECT_EQ(payload.event, pending.event);
  EXPECT_EQ(payload.handoff, pending.handoff);
  EXPECT_EQ(payload.reason, pending.reason);
  EXPECT_EQ(payload.detected_at, pending.detected_at);
  EXPECT_EQ(
      quillop::json::to_text(payload),
      R"({"event":{"id":"e1","kind":"mail","occurredAt":"2025-03-01T08:00:00+01:00"},)"
      R"("handoff":{"summary":"New mail","data":{"b":1}},)"
      R"("reason":{"code":"new-mail","message":"one new message"},"detectedAt":1700000000000})");
  // The value form and the text form have to agree, so a key added to one must be added to the
  // other.
  EXPECT_EQ(activation_payload_value(payload),
            quillop::json::parse(quillop::json::to_text(payload)).value());
}

// ---- Changes in memory ----

TEST(SettlePending, clears_the_activation_and_keeps_the_newest_receipts) {
  // One more settlement than the list holds. The first receipt, e1 at 1001, is pushed out by the
  // last, which leaves e2 at 1002 up to e129 at 1129, oldest first.
  TaskTriggerRuntimeState state;
  for (int i = 1; i <= 129; ++i) {
    auto const id = "e" + std::to_string(i);
    state.pending_activation = pending_activation(id);
    auto settled = settle_pending(state, id, 1000 + i);
    ASSERT_TRUE(settled.has_value()) << settled.error();
    // True means an activation was settled, as opposed to a success that found nothing to do.
    EXPECT_TRUE(*settled);
    EXPECT_FALSE(state.pending_activation.has_value());
  }
  ASSERT_EQ(state.recent_event_ids.size(), kMaxRecentActivations);
  EXPECT_EQ(state.recent_event_ids.front(), (RecentTaskActivation{.id = "e2", .settled_at = 1002}));
  EXPECT_EQ(state.recent_event_ids.back(),
            (RecentTaskActivation{.id = "e129", .settled_at = 1129}));
}

TEST(SettlePending, cuts_an_overlong_list_at_the_next_settlement_and_does_not_look_for_repeats) {
  // The list starts with 201 receipts, far over the limit, as a file could hold if it was written
  // with more. Settling appends one to make 202 and drops the oldest 74, so the front is old74.
  // The earlier receipt for e moves from index 200 to 126 and stays beside the new one at 127: the
  // same id may appear twice.
  TaskTriggerRuntimeState state;
  for (int i = 0; i < 200; ++i)
    state.recent_event_ids.push_back({.id = "old" + std::to_string(i), .settled_at = i});
  state.recent_event_ids.push_back({.id = "e", .settled_at = 500});
  state.pending_activation = pending_activation("e");
  ASSERT_TRUE(settle_pending(state, "e", 600).has_value());
  ASSERT_EQ(state.recent_event_ids.size(), kMaxRecentActivations);
  EXPECT_EQ(state.recent_event_ids.front().id, "old74");
  EXPECT_EQ(state.recent_event_ids[126], (RecentTaskActivation{.id = "e", .settled_at = 500}));
  EXPECT_EQ(state.recent_event_ids[127], (RecentTaskActivation{.id = "e", .settled_at = 600}));
}

// Two outcomes that must leave the state untouched but are told apart: nothing pending is a
// success returning false, while a different pending id is an error that names both ids.
TEST(SettlePending, nothing_pending_changes_nothing_and_another_id_is_refused) {
  TaskTriggerRuntimeState state;
  auto const untouched = state;
  auto nothing = settle_pending(state, "e", 1);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(state, untouched);

  state.pending_activation = pending_activation("mine");
  // Comparing against a full copy catches a partial change, such as a receipt added before the ids
  // were compared.
  auto const before = state;
  EXPECT_EQ(error_of(settle_pending(state, "yours", 1)),
            "pending Activation Event id mismatch: expected mine, got yours");
  EXPECT_EQ(state, before);
}

// Binding ties the activation to one queue entry and moves it from pending to dispatching.
// Repeating the call with the same queue id succeeds, so a caller may retry; a second queue id is
// refused, as it would hand the same event over twice.
TEST(BindPending, binds_once_accepts_the_same_queue_id_and_refuses_others) {
  auto state = state_with_pending("e");
  auto bound = bind_pending(state, "e", "q1");
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_EQ(bound->queue_id, "q1");
  EXPECT_EQ(bound->delivery_state, TaskActivationDeliveryState::dispatching);
  EXPECT_EQ(state.pending_activation, *bound);
  EXPECT_TRUE(bind_pending(state, "e", "q1").has_value());

  auto const before = state;
  EXPECT_EQ(error_of(bind_pending(state, "e", "q2")),
            "pending Activation Event is already bound to queueId q1");
  // The queue id matches here, yet the call fails: the event id has to match as well.
  EXPECT_EQ(error_of(bind_pending(state, "other", "q1")),
            "pending Activation Event not found: other");
  EXPECT_EQ(state, before);
  TaskTriggerRuntimeState empty;
  EXPECT_EQ(error_of(bind_pending(empty, "e", "q1")), "pending Activation Event not found: e");
}

// ---- The file ----

TEST_F(TriggerStateFile, a_missing_file_reads_as_the_default_and_stays_missing) {
  // A task without a state file is a normal starting point, not an error. Reading must not create
  // the file or its folder as a side effect.
  auto state = read_trigger_state(path());
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, TaskTriggerRuntimeState{});
  EXPECT_EQ(state->protocol_version, 1U);
  EXPECT_TRUE(state->recent_event_ids.empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(TriggerStateFile, a_written_state_reads_back_and_leaves_no_temporary) {
  auto const state = state_with_pending("e");
  // The folder does not exist yet, so this also shows that the writer creates the missing parent
  // directories.
  ASSERT_TRUE(write_trigger_state(path(), state).has_value());
  EXPECT_EQ(read_file(path()), trigger_state_text(state));
  EXPECT_EQ(entries_of(folder()), (std::set<std::string>{"trigger-state.json"}));
  auto reread = read_trigger_state(path());
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(*reread, state);
}

// Refusal has to come before any write. If a changing operation treated an unreadable record as
// empty, it would replace a damaged or newer file with a default one and lose its content.
TEST_F(TriggerStateFile, unreadable_damaged_and_later_files_are_refused_and_left_as_they_are) {
  struct Case {
    std::string name;
    std::string text;
    std::string prefix;
  };
  std::vector<Case> const cases = {
      {"a later version",
       R"({"protocolVersion":2,"checkpointRevision":0,"checkCount":0,"consecutiveFailures":0,"recentEventIds":[]})",
       "unsupported trigger state protocolVersion 2"},
      {"not JSON", "garbage", "parse " + path().string() + ": "},
      {"an extra key",
       R"({"protocolVersion":1,"checkpointRevision":0,"checkCount":0,"consecutiveFailures":0,"recentEventIds":[],"x":1})",
       "parse " + path().string() + ": unknown field `x`"},
      {"a byte order mark", "\xEF\xBB\xBF{}", "parse " + path().string() + ": "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto const read = read_trigger_state(path());
    EXPECT_TRUE(error_of(read).starts_with(c.prefix)) << error_of(read);
    // The changing operations refuse alike and write nothing.
    EXPECT_EQ(error_of(cancel_pending_activation(path())), error_of(read));
    // The operations report the read error word for word, so a caller sees the same message
    // whichever one it used.
    EXPECT_EQ(error_of(settle_pending_activation(path(), "e", 1)), error_of(read));
    EXPECT_EQ(error_of(bind_pending_activation(path(), "e", "q")), error_of(read));
    EXPECT_EQ(read_file(path()), c.text);
  }

  // A directory at the path exists but cannot be read as a file. It must give a read error, and
  // must not be taken for a missing file that reads as the default.
  std::filesystem::remove(path());
  std::filesystem::create_directories(path());
  EXPECT_TRUE(error_of(read_trigger_state(path())).starts_with("read " + path().string() + ": "));
}

// Repeats the in-memory limit with a full read, write and settle cycle per event, so a receipt
// lost or reordered in the file would show. The first round needs no setup because a missing file
// reads as the default state.
TEST_F(TriggerStateFile, settling_keeps_128_receipts_across_writes) {
  for (int i = 1; i <= 129; ++i) {
    auto const id = "e" + std::to_string(i);
    auto state = read_trigger_state(path());
    ASSERT_TRUE(state.has_value()) << state.error();
    state->pending_activation = pending_activation(id);
    ASSERT_TRUE(write_trigger_state(path(), *state).has_value());
    auto settled = settle_pending_activation(path(), id, 5000 + i);
    ASSERT_TRUE(settled.has_value()) << settled.error();
  }
  auto const stored = read_trigger_state(path());
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_FALSE(stored->pending_activation.has_value());
  ASSERT_EQ(stored->recent_event_ids.size(), 128U);
  EXPECT_EQ(stored->recent_event_ids.front().id, "e2");
  EXPECT_EQ(stored->recent_event_ids.back(),
            (RecentTaskActivation{.id = "e129", .settled_at = 5129}));
}

TEST_F(TriggerStateFile,
       settling_with_nothing_pending_writes_nothing_and_a_mismatch_keeps_the_bytes) {
  // With nothing pending there is nothing to record, so the call succeeds with the default state
  // and does not even create the file. Cancelling differs: it writes regardless.
  auto nothing = settle_pending_activation(path(), "e", 1);
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_EQ(*nothing, TaskTriggerRuntimeState{});
  EXPECT_FALSE(std::filesystem::exists(path()));

  put(state_with_pending("mine"));
  // Comparing raw bytes is stricter than comparing parsed states: it would also notice a file
  // rewritten in another layout with the same meaning.
  auto const bytes = read_file(path());
  EXPECT_EQ(error_of(settle_pending_activation(path(), "yours", 1)),
            "pending Activation Event id mismatch: expected mine, got yours");
  EXPECT_EQ(read_file(path()), bytes);

  auto settled = settle_pending_activation(path(), "mine", 77);
  ASSERT_TRUE(settled.has_value()) << settled.error();
  EXPECT_EQ(settled->recent_event_ids,
            (std::vector<RecentTaskActivation>{{.id = "mine", .settled_at = 77}}));
  // The returned state must be the one that was written, so a caller can go on with it without
  // reading the file again.
  EXPECT_EQ(read_file(path()), trigger_state_text(*settled));
  // A second settlement of the same event finds nothing pending: success without a change.
  auto again = settle_pending_activation(path(), "mine", 78);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *settled);
}

// Cancelling drops the activation without a receipt, so the event is not listed among the settled
// ones. On a missing file it still writes, which leaves the default record on disk.
TEST_F(TriggerStateFile, cancelling_always_writes_and_adds_no_receipt) {
  auto created = cancel_pending_activation(path());
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(*created, TaskTriggerRuntimeState{});
  EXPECT_EQ(read_file(path()), trigger_state_text(TaskTriggerRuntimeState{}));

  put(state_with_pending("e"));
  auto cancelled = cancel_pending_activation(path());
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_FALSE(cancelled->pending_activation.has_value());
  EXPECT_TRUE(cancelled->recent_event_ids.empty());
  EXPECT_EQ(cancelled->check_count, 3U);
  EXPECT_EQ(read_file(path()), trigger_state_text(*cancelled));
}

// The path version returns the bound activation and not the whole state, so the file is read again
// to check that the binding was stored.
TEST_F(TriggerStateFile, binding_is_written_and_a_refusal_keeps_the_bytes) {
  put(state_with_pending("e"));
  auto bound = bind_pending_activation(path(), "e", "q1");
  ASSERT_TRUE(bound.has_value()) << bound.error();
  auto stored = read_trigger_state(path());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->pending_activation, *bound);
  EXPECT_EQ(stored->pending_activation->delivery_state, TaskActivationDeliveryState::dispatching);

  auto const bytes = read_file(path());
  EXPECT_EQ(error_of(bind_pending_activation(path(), "e", "q2")),
            "pending Activation Event is already bound to queueId q1");
  EXPECT_EQ(error_of(bind_pending_activation(path(), "x", "q1")),
            "pending Activation Event not found: x");
  EXPECT_EQ(read_file(path()), bytes);
}

TEST_F(TriggerStateFile, a_failed_write_keeps_the_old_file_and_names_the_step) {
  put(state_with_pending("e"));
  auto const bytes = read_file(path());
  // No descriptor left for the temporary: the write cannot begin.
  std::expected<void, std::string> written;
  {
    // dup returns the lowest free descriptor number, so every number below it is in use. Making
    // that number the soft limit leaves none to hand out: if 7 were the lowest free one, a limit
    // of 7 allows just 0 to 6, all taken, and the next open fails.
    int const lowest_free = ::dup(STDERR_FILENO);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // Only the soft limit is lowered. The hard limit stays, which lets an unprivileged process
    // raise the soft one again afterwards.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    written = write_trigger_state(path(), TaskTriggerRuntimeState{});
    // The limit must be back before the checks below, since reading the file and listing the
    // folder need descriptors too.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  // The prefix names the step that failed. As the temporary was never opened, the old file must
  // keep its bytes and the folder must hold nothing new.
  EXPECT_TRUE(error_of(written).starts_with("open tmp: ")) << error_of(written);
  EXPECT_EQ(read_file(path()), bytes);
  EXPECT_EQ(entries_of(folder()), (std::set<std::string>{"trigger-state.json"}));
}

TEST_F(TriggerStateFile, a_temporary_left_by_a_crash_is_removed_by_the_next_write) {
  put(state_with_pending("e"));
  // The fixed name earlier versions wrote, and a unique one of a process that is gone.
  write_file(folder() / "trigger-state.tmp", "half a rec");
  // This name carries a process id other than the test's own, so a writer that cleared just its
  // own temporaries would leave it behind.
  write_file(
      folder() / quillop::fs::temporary_sibling_name("trigger-state.json", ::getpid() + 1, 4),
      "half a rec");
  // Cancelling is a convenient trigger because it writes every time. The reread below shows that
  // the half-written leftovers were removed and not picked up as the state.
  ASSERT_TRUE(cancel_pending_activation(path()).has_value());
  EXPECT_EQ(entries_of(folder()), (std::set<std::string>{"trigger-state.json"}));
  auto stored = read_trigger_state(path());
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_FALSE(stored->pending_activation.has_value());
}

// An agent can write the task's folder: a link or a pipe where the state belongs is refused
// at once (a read that waited on the pipe would never return), and a link planted as the
// temporary never receives the state.
TEST_F(TriggerStateFile, links_and_pipes_in_the_folder_are_never_followed_or_waited_on) {
  std::filesystem::create_directories(folder());
  // The target lies outside the task folder and holds a valid record. Following the link would
  // therefore succeed quietly with the wrong state, and the test would notice.
  auto const victim = folder().parent_path() / "victim.json";
  write_file(victim, trigger_state_text(state_with_pending("outside")));
  struct Case {
    std::string name;
    // Returns void because ASSERT_EQ leaves the enclosing function with a plain return; inside a
    // lambda it ends the lambda, not the test.
    std::function<void()> plant;
    std::string reason;
  };
  std::vector<Case> const cases = {
      {"a link", [&] { std::filesystem::create_symlink(victim, path()); }, "a symbolic link, not followed"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); },
       "not a regular file (a pipe, socket or device)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted. Removing a symbolic link takes away the link and
    // leaves its target, so the outside file survives.
    std::filesystem::remove(path());
    c.plant();
    EXPECT_EQ(error_of(read_trigger_state(path())), "read " + path().string() + ": " + c.reason);
    EXPECT_EQ(error_of(cancel_pending_activation(path())), error_of(read_trigger_state(path())));
  }

  std::filesystem::remove(path());
  put(state_with_pending("e"));
  // Now the link sits where a temporary could go. A writer that opened this name and followed it
  // would overwrite the outside file, so that file is compared with its original text afterwards.
  std::filesystem::create_symlink(victim, folder() / "trigger-state.tmp");
  ASSERT_TRUE(cancel_pending_activation(path()).has_value());
  EXPECT_EQ(read_file(victim), trigger_state_text(state_with_pending("outside")));
  // If the planted link had been renamed into place, the state path itself would now be a link to
  // the outside file.
  EXPECT_FALSE(std::filesystem::is_symlink(path()));
  EXPECT_FALSE(read_trigger_state(path())->pending_activation.has_value());
}

// A writer killed at any moment leaves a file that reads as one whole record: the old or the
// new, never a mixture, whatever is left of the temporary.
TEST_F(TriggerStateFile, a_writer_killed_mid_write_leaves_a_whole_record) {
  // The two records differ in check count, in the activation and greatly in length, so a mixture
  // or a cut-off copy would equal neither.
  std::vector<TaskTriggerRuntimeState> states(2);
  states[0].check_count = 1;
  states[1] = state_with_pending(std::string(20000, 'x'));  // large enough to need several writes
  states[1].check_count = 2;
  ASSERT_TRUE(write_trigger_state(path(), states[0]).has_value());

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The pipe lets the child report that it is well into its loop. Without it the kill could land
    // before the first write and test nothing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (std::uint64_t i = 0;; ++i) {
        // A failed write ends the child with code 3, which the parent tells apart from the kill.
        // _exit skips the exit handlers and the flushing of buffers inherited from the test
        // process.
        if (!write_trigger_state(path(), states[i % 2])) ::_exit(3);
        if (i == 8) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child dies early the read returns 0 and
    // the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the child is writing in a loop by now
    ::close(ready[0]);
    // SIGKILL cannot be caught, so the child gets no chance to finish a write or tidy up its
    // temporary.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting until the child is gone matters for the checks below: a writer still running could
    // change the folder between them.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Fails if the child ended by itself, which would mean that a write was refused and not
    // interrupted.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto const stored = read_trigger_state(path());
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_TRUE(*stored == states[0] || *stored == states[1]);
    // At most the killed child's own temporary is left: an earlier child's went with the
    // next child's first write.
    auto left = entries_of(folder());
    EXPECT_EQ(left.erase("trigger-state.json"), 1u);
    EXPECT_LE(left.size(), 1u);
    for (auto const& name : left)
      EXPECT_TRUE(name.starts_with(".trigger-state.json.quillop-" + std::to_string(child) + "-")) << name;
  }
  // One ordinary write from the surviving process clears what the last killed child may have left,
  // so leftovers do not pile up over repeated crashes.
  ASSERT_TRUE(write_trigger_state(path(), states[0]).has_value());
  EXPECT_EQ(entries_of(folder()), std::set<std::string>{"trigger-state.json"});
}

}  // namespace
}  // namespace quillop::task_trigger

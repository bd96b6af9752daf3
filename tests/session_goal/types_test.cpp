/*
 * Pins down how goal data turns into JSON and back, mostly by comparing whole texts, so key order,
 * spelling and number form all count. Two builders feed the record tests: one sets every optional
 * field of a goal, the other gives the text of the smallest record the reader accepts. Stored
 * records are written and read again to show that nothing is lost. The view, config, update and
 * error tests each check their own narrower form. No state is shared between tests, so they can
 * run in any order.
 */
#include "session_goal/types.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace quillop::session_goal::types_tests {
namespace {

// The nanosecond part is left at zero unless given, and a zero part is written without any
// fraction. For example at(kBase) becomes 22:13:20Z, while at(kBase, 250'000'000) becomes
// 22:13:20.250Z.
UtcDateTime at(std::int64_t seconds, std::uint32_t nanosecond = 0) {
  return UtcDateTime{seconds, nanosecond};
}

// 2023-11-14T22:13:20Z
constexpr std::int64_t kBase = 1'700'000'000;

// Sets every optional field, so that a key dropped on the way out or in shows up in a comparison.
// Where the reader has a default, the value here differs from it: ai_can_exit is false and the
// totals are not zero. A test that needs an absent optional resets it on its own copy.
SessionGoal full_goal() {
  SessionGoal goal;
  goal.id = "goal_0123456789abcdef0123456789abcdef";
  goal.workspace_path = "/work/ws";
  goal.session_id = "s1";
  goal.objective = "Ship \"it\" — 完成";
  goal.status = GoalStatus::paused;
  // Sixty seconds after kBase crosses a minute, so the deadline is written as 22:14:20Z and cannot
  // be mistaken for created_at.
  goal.end_conditions = {.deadline = at(kBase + 60), .max_executions = 5, .ai_can_exit = false};
  goal.notify_enabled = false;
  goal.permission_mode = "plan";
  goal.turn_count = 2;
  goal.created_at = at(kBase);
  // The times in this record cover each length of fraction: none for created_at, three digits
  // here, six for last_executed_at (1'000 ns is .000001) and nine for the turn.
  goal.updated_at = at(kBase, 250'000'000);
  goal.total_duration_ms = 1500;
  goal.total_tokens = 2000;
  goal.last_executed_at = at(kBase, 1'000);
  goal.terminal_reason = "why";
  goal.revision = 7;
  goal.control_revision = 3;
  // The turn number is 3 while turn_count is 2, so a writer that mixes up the two gives a visibly
  // wrong text.
  goal.current_turn = GoalTurnAuthority{.queue_id = "q1",
                                        .kind = GoalTurnKind::user_query,
                                        .turn_number = 3,
                                        .sidecar_generation = 9,
                                        .created_at = at(kBase, 123'456'789)};
  goal.consecutive_failures = 4;
  return goal;
}

// The fewest fields a stored record may have, as text.
std::string minimal_record(std::string const& extra = {}) {
  // The extra text is pasted in just before the closing brace, so it has to start with its own
  // comma, as in `,"totalTokens":null`. Nothing checks this, and the tests use it to add repeated
  // and unknown keys too.
  return R"({"id":"goal_1","workspacePath":"/w","sessionId":"s1","objective":"o","status":"active",)"
         R"("endConditions":{},"notifyEnabled":true,"permissionMode":"","turnCount":0,)"
         R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20Z","revision":1,)"
         R"("controlRevision":1,"consecutiveFailures":0)" +
         extra + "}";
}

TEST(GoalRecord, writes_every_field_in_order_and_reads_back_equal) {
  auto const goal = full_goal();
  auto const text = stored_text(goal);
  EXPECT_EQ(
      text,
      R"({"id":"goal_0123456789abcdef0123456789abcdef","workspacePath":"/work/ws","sessionId":"s1",)"
      R"("objective":"Ship \"it\" — 完成","status":"paused",)"
      R"("endConditions":{"deadline":"2023-11-14T22:14:20Z","maxExecutions":5,"aiCanExit":false},)"
      R"("notifyEnabled":false,"permissionMode":"plan","turnCount":2,"createdAt":"2023-11-14T22:13:20Z",)"
      R"("updatedAt":"2023-11-14T22:13:20.250Z","totalDurationMs":1500,"totalTokens":2000,)"
      R"("lastExecutedAt":"2023-11-14T22:13:20.000001Z","terminalReason":"why","revision":7,)"
      R"("controlRevision":3,"currentTurn":{"queueId":"q1","kind":"user_query","turnNumber":3,)"
      R"("sidecarGeneration":9,"createdAt":"2023-11-14T22:13:20.123456789Z"},"consecutiveFailures":4})");
  // Reading starts from the text just written, so this equality covers the nanoseconds of all the
  // times as well as the plain fields.
  auto read = goal_from_stored_text(text);
  ASSERT_TRUE(read) << read.error().render(quillop::json::Rendering::with_path_and_position);
  EXPECT_EQ(*read, goal);
}

TEST(GoalRecord, fills_totals_and_leaves_optionals_absent_when_missing) {
  auto read = goal_from_stored_text(minimal_record());
  ASSERT_TRUE(read) << read.error().render(quillop::json::Rendering::message_only);
  // A missing total reads as zero, whereas the three fields below it stay empty, so a reader of
  // the record can tell that they were not set.
  EXPECT_EQ(read->total_duration_ms, 0u);
  EXPECT_EQ(read->total_tokens, 0u);
  EXPECT_FALSE(read->last_executed_at);
  EXPECT_FALSE(read->terminal_reason);
  EXPECT_FALSE(read->current_turn);
  // An empty endConditions object equals a default-built one. The next line is still needed,
  // because it fixes what that default is: ai_can_exit is true.
  EXPECT_EQ(read->end_conditions, GoalEndConditions{});
  EXPECT_TRUE(read->end_conditions.ai_can_exit);
}

TEST(GoalRecord, reads_null_optionals_as_absent_and_writes_them_back_without_the_key) {
  auto read = goal_from_stored_text(
      minimal_record(R"(,"currentTurn":null,"terminalReason":null,"lastExecutedAt":null)"));
  ASSERT_TRUE(read) << read.error().render(quillop::json::Rendering::message_only);
  EXPECT_FALSE(read->current_turn);
  auto const written = stored_text(*read);
  // The bare key is searched for in the whole text, which works because no value in the minimal
  // record contains one of these words.
  for (auto const* key : {"currentTurn", "terminalReason", "lastExecutedAt"})
    EXPECT_EQ(written.find(key), std::string::npos) << key;
}

TEST(GoalRecord, refuses_records_that_break_its_rules) {
  struct Case {
    std::string name;
    std::string text;
    std::string wanted;  // a part of the reader's message
  };
  // Cuts one key and its value out of the minimal record. The key must be present, since the
  // result of the first search is used unchecked.
  auto without = [](std::string const& key) {
    auto text = minimal_record();
    auto const at = text.find("\"" + key + "\":");
    // The value is taken to end at the first comma or brace after the colon, so this suits numbers
    // and simple texts. It would not suit endConditions, whose own closing brace would be taken
    // for the end.
    auto const end = text.find_first_of(",}", text.find(':', at));
    // The comma after the value goes too, if there is one. The last key is followed by the closing
    // brace, which has to stay.
    text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
    // Removing the last key leaves a comma in front of the brace, as in `"controlRevision":1,}`.
    // Without this step the case would fail as broken JSON and not for its missing field.
    if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
    return text;
  };
  std::vector<Case> const cases{
      {"missing consecutiveFailures", without("consecutiveFailures"), "consecutiveFailures"},
      {"missing revision", without("revision"), "`revision`"},
      {"missing controlRevision", without("controlRevision"), "controlRevision"},
      {"a repeated key", minimal_record(R"(,"objective":"again")"), "duplicate field `objective`"},
      {"negative count", R"({"turnCount":-1})", "turnCount"},
      {"a turn without its kind",
       minimal_record(R"(,"currentTurn":{"queueId":"q","turnNumber":1,"sidecarGeneration":1,)"
                      R"("createdAt":"2023-11-14T22:13:20Z"})"),
       "kind"},
      {"a null where a default belongs", minimal_record(R"(,"totalTokens":null)"), "totalTokens"},
  };
  for (auto const& item : cases) {
    auto read = goal_from_stored_text(item.text);
    ASSERT_FALSE(read) << item.name;
    auto const message = read.error().render(quillop::json::Rendering::with_path_and_position);
    EXPECT_NE(message.find(item.wanted), std::string::npos) << item.name << ": " << message;
  }
}

TEST(GoalRecord, refuses_words_outside_its_enumerations) {
  // The words are matched with their case, so a capital letter is enough to be refused.
  auto status = quillop::json::from_text<GoalStatus>(R"("Active")");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "unknown variant `Active`, expected one of `active`, `paused`, `complete`, `blocked`, "
            "`canceled`");
  // With two choices the message joins them by "or", while the longer list above is introduced by
  // "one of". Both wordings are compared in full.
  auto kind = quillop::json::from_text<GoalTurnKind>(R"("manual")");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(),
            "unknown variant `manual`, expected `user_query` or `continuation`");
}

TEST(GoalRecord, ignores_unknown_keys_and_keeps_the_largest_revision_exact) {
  auto read = goal_from_stored_text(minimal_record(R"(,"future":{"x":1})"));
  ASSERT_TRUE(read);
  // Unknown keys are dropped on reading, so a record that is read and stored again loses them.
  EXPECT_EQ(stored_text(*read).find("future"), std::string::npos);

  auto goal = *read;
  // The largest unsigned 64-bit number fits neither a signed 64-bit integer nor, exactly, a
  // double. A path through either type would change the digits.
  goal.revision = UINT64_MAX;
  auto const text = stored_text(goal);
  EXPECT_NE(text.find("\"revision\":18446744073709551615"), std::string::npos);
  EXPECT_EQ(goal_from_stored_text(text)->revision, UINT64_MAX);
}

TEST(GoalEndConditionsForm, converts_offsets_to_utc_and_writes_the_fewest_fraction_digits) {
  struct Case {
    std::string input;
    std::string written;
  };
  // 16:00 at +08:00 is 08:00 UTC, and the offset itself is not kept. Fractions are cut to the
  // shortest group of three digits, so a quarter second stays .250 and is not shortened to .25. A
  // maxExecutions of 0 is a value of its own and is written, while a missing one leaves no key.
  std::vector<Case> const cases{
      {R"({"deadline":"2025-03-01T16:00:00+08:00"})",
       R"({"deadline":"2025-03-01T08:00:00Z","aiCanExit":true})"},
      {R"({"deadline":"2025-03-01T08:00:00.250Z"})",
       R"({"deadline":"2025-03-01T08:00:00.250Z","aiCanExit":true})"},
      {R"({"deadline":"2025-03-01T08:00:00.000001Z"})",
       R"({"deadline":"2025-03-01T08:00:00.000001Z","aiCanExit":true})"},
      {R"({"maxExecutions":0,"aiCanExit":false})", R"({"maxExecutions":0,"aiCanExit":false})"},
      {R"({})", R"({"aiCanExit":true})"},
  };
  for (auto const& item : cases) {
    auto read = end_conditions_from_value(boost::json::parse(item.input));
    ASSERT_TRUE(read) << item.input;
    // aiCanExit is written even when the input left it out, so `{}` does not come back as `{}`.
    EXPECT_EQ(quillop::json::to_text(*read), item.written) << item.input;
  }
}

TEST(GoalView, shows_the_turn_only_as_its_number) {
  auto goal = full_goal();
  auto const value = view_value(goal);
  auto const& object = value.as_object();
  EXPECT_EQ(object.at("isExecuting"), true);
  // The number comes from the running turn, which is 3 here, and not from turn_count, which is 2.
  EXPECT_EQ(object.at("executionNumber"), 3);
  EXPECT_FALSE(object.contains("currentTurn"));
  EXPECT_FALSE(object.contains("consecutiveFailures"));
  // Seventeen keys are shared with the stored record, and isExecuting and executionNumber are
  // added. Any further key that reaches the view breaks this count.
  EXPECT_EQ(object.size(), 19u);
  EXPECT_EQ(boost::json::serialize(object.at("endConditions")),
            R"({"aiCanExit":false,"deadline":"2023-11-14T22:14:20Z","maxExecutions":5})");
  std::vector<std::string> keys;
  for (auto const& member : object) keys.emplace_back(member.key());
  // A boost::json object keeps the order in which its members were inserted, so sorted keys mean
  // that they were put in sorted. The text form below has the record's own order instead.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "the value's keys come in map order";

  goal.current_turn.reset();
  goal.last_executed_at.reset();
  goal.terminal_reason.reset();
  // Without a turn, isExecuting is false and executionNumber is left out, not written as null.
  EXPECT_EQ(
      view_text(goal),
      R"({"id":"goal_0123456789abcdef0123456789abcdef","workspacePath":"/work/ws","sessionId":"s1",)"
      R"("objective":"Ship \"it\" — 完成","status":"paused",)"
      R"("endConditions":{"deadline":"2023-11-14T22:14:20Z","maxExecutions":5,"aiCanExit":false},)"
      R"("notifyEnabled":false,"permissionMode":"plan","turnCount":2,"createdAt":"2023-11-14T22:13:20Z",)"
      R"("updatedAt":"2023-11-14T22:13:20.250Z","totalDurationMs":1500,"totalTokens":2000,"revision":7,)"
      R"("controlRevision":3,"isExecuting":false})");
}

TEST(GoalConfig, defaults_everything_but_the_three_texts) {
  auto read = config_from_value(
      boost::json::parse(R"({"workspacePath":"/w","sessionId":"s","objective":"o"})"));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->notify_enabled);
  EXPECT_EQ(read->permission_mode, "");
  EXPECT_EQ(read->end_conditions, GoalEndConditions{});

  // Only the objective is missing here, so the message can be compared whole.
  auto missing = config_from_value(boost::json::parse(R"({"workspacePath":"/w","sessionId":"s"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `objective`");

  auto nested = config_from_value(boost::json::parse(
      R"({"workspacePath":"/w","sessionId":"s","objective":"o","endConditions":{"maxExecutions":-1}})"));
  ASSERT_FALSE(nested);
  // The path leads through the outer object to the nested field, so the caller learns which value
  // was wrong.
  EXPECT_EQ(nested.error().path(), "endConditions.maxExecutions");
}

TEST(GoalUpdate, reads_its_body) {
  auto read = update_request_from_value(boost::json::parse(
      R"({"sessionId":"s","goalId":"g","status":"complete","queueId":"q","workspacePath":null})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->queue_id, "q");
  // A null workspacePath and a reason that was never sent both read as absent.
  EXPECT_FALSE(read->workspace_path);
  EXPECT_FALSE(read->reason);
  // Without a status there is no update to make, so the body is refused.
  EXPECT_FALSE(update_request_from_value(boost::json::parse(R"({"sessionId":"s","goalId":"g"})")));
}

TEST(GoalError, renders_the_plain_kind_as_its_message_alone) {
  EXPECT_EQ(GoalMutationError::terminal("Goal is already terminal").text(),
            "terminal: Goal is already terminal");
  // A bare string converts to the plain kind. Its text has no prefix, though its code is still
  // goal_error, while the other kinds put their code in front of the message.
  GoalMutationError plain = std::string("objective is required");
  EXPECT_EQ(plain.kind(), GoalMutationError::Kind::plain);
  EXPECT_EQ(plain.text(), "objective is required");
  EXPECT_EQ(plain.code(), "goal_error");
  EXPECT_EQ(GoalMutationError::store_corrupt("x").text(), "store_corrupt: x");
  EXPECT_EQ(GoalMutationError::stale_revision("r").code(), "stale_revision");
  EXPECT_EQ(GoalMutationError::turn_conflict("c").code(), "turn_conflict");
  EXPECT_EQ(GoalMutationError::goal_changed("g").code(), "goal_changed");
  EXPECT_EQ(GoalMutationError::stale_turn("t").code(), "stale_turn");
}

TEST(GoalEquality, tells_apart_goals_that_differ_only_in_their_turn_time) {
  auto a = full_goal();
  auto b = a;
  EXPECT_EQ(a, b);
  // One nanosecond is the smallest step the time can hold, so equality must compare the turn's
  // time in full.
  b.current_turn->created_at.nanosecond += 1;
  EXPECT_NE(a, b);
  b = a;
  // A goal with no turn also differs from one that has a turn.
  b.current_turn.reset();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quillop::session_goal::types_tests

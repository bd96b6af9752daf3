/*
 * Pins the JSON form of scheduled-task rows, their schedules and the configuration used to create
 * them, down to exact error messages and written bytes. Most reads go through two paths, straight
 * from text and from an already parsed value, and the tables note where the two disagree. Small
 * helpers build a minimal row, splice extra members into it and reduce a read to its message, so a
 * table entry needs just the part under test. Further tests cover the written key order, UTC
 * date-times, the filters over row collections and the enum spellings.
 */
#include "cron_task/types.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace quillop::cron_task {
namespace {

// The smallest row that reads: the required keys only.
constexpr std::string_view required_keys =
    R"("id":"c1","workspacePath":"/w","sessionId":"s","prompt":"p","intervalMinutes":10,"status":"running",)"
    R"("createdAt":"2025-03-01T01:00:00Z")";

// Sets only the minutes and leaves the other members at their defaults, so comparing a read
// schedule with this result also checks that no start time or catch-up window was picked up.
EverySchedule every_minutes(std::uint32_t minutes) {
  EverySchedule out;
  out.minutes = minutes;
  return out;
}

// Takes raw JSON members, comma-separated and without a comma at either end, and puts them after
// the required keys. Naming a required key again therefore yields a duplicate: `"prompt":"again"`
// gives a row with two prompts, which the repeated-key test relies on.
std::string row_with(std::string_view more) {
  std::string out = "{";
  out += required_keys;
  // With nothing to add the comma must be left out too, since `{...,}` is not valid JSON.
  if (!more.empty()) {
    out += ",";
    out += more;
  }
  out += "}";
  return out;
}

// The message of a read from JSON text, "ok" when it read.
template <class T>
std::string text_outcome(std::string_view text) {
  // The reader works on the text itself here, so it can still see things that parsing into a value
  // would drop, such as a repeated key.
  auto read = json::from_text<T>(text);
  return read ? "ok" : read.error().message();
}

// The message of a read from the parsed value, as legacy rows and IPC arguments are read.
template <class T>
std::string value_outcome(std::string_view text) {
  auto parsed = json::parse(text);
  // The prefix keeps a syntax error apart from a refusal by the typed reader, so a malformed test
  // input can't match an expected message by accident.
  if (!parsed) return "unparsable: " + parsed.error().message();
  auto read = json::from_value<T>(*parsed);
  return read ? "ok" : read.error().message();
}

// Records a failure and hands back a default `T` when the read fails, because the ASSERT macros
// return without a value and can't be used in a function that returns one. The calling test goes
// on, so further failures after this one may just be that default object showing through.
template <class T>
T read_text(std::string_view text) {
  auto read = json::from_text<T>(text);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().message());
  return read ? *read : T{};
}

// One input that must be refused, with the message expected on each path. The fallback for an
// empty `value_message` is applied by the row test; the configuration test compares both paths
// with `text_message` and doesn't look at the other field.
struct RefusalCase {
  char const* name;
  std::string input;
  std::string text_message;
  std::string value_message;  // empty: the same as from text
};

TEST(CronTaskReading, refuses_a_row_with_the_message_naming_the_fault) {
  // The lengths in the array messages count the slots passed before the first missing one that has
  // no default, not the values given. A row array of five values reports 7, because the end
  // conditions and run mode fall back to defaults and the status in slot eight can't. Provider
  // settings with four values report 5 in the same way. For schedule arrays the kind is not
  // counted: `["cron","0 * * * *"]` reports 1. The count 4294967296 is one more than 32 bits hold,
  // and 30.0 is refused although it is whole.
  std::vector<RefusalCase> const cases = {
      {"missing createdAt",
       R"({"id":"c1","workspacePath":"/w","sessionId":"s","prompt":"p","intervalMinutes":10,"status":"running"})",
       "missing field `createdAt`", ""},
      {"missing id and status, id first",
       R"({"workspacePath":"/w","sessionId":"s","prompt":"p","intervalMinutes":10,"createdAt":"2025-03-01T01:00:00Z"})",
       "missing field `id`", ""},
      {"date without a time", row_with(R"("updatedAt":"2025-03-01")"), "premature end of input", ""},
      {"day out of range", row_with(R"("lastExecutedAt":"2025-02-30T00:00:00Z")"), "input is out of range", ""},
      {"text after the offset", row_with(R"("updatedAt":"2025-03-01T00:00:00Zx")"), "trailing input", ""},
      {"character out of place", row_with(R"("updatedAt":"2025/03/01T00:00:00Z")"),
       "input contains invalid characters", ""},
      {"date-time as a number", row_with(R"("updatedAt":5)"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", ""},
      {"empty end conditions", row_with(R"("endConditions":{})"), "missing field `aiCanExit`", ""},
      {"null end conditions", row_with(R"("endConditions":null)"),
       "invalid type: null, expected struct EndConditions", ""},
      {"null notifyEnabled", row_with(R"("notifyEnabled":null)"), "invalid type: null, expected a boolean", ""},
      {"task record run mode", row_with(R"("runMode":"single-session")"),
       "unknown variant `single-session`, expected `single_session` or `new_session`", ""},
      {"task record status", R"({"id":"c1","workspacePath":"/w","sessionId":"s","prompt":"p","intervalMinutes":10,)"
                             R"("status":"done","createdAt":"2025-03-01T01:00:00Z"})",
       "unknown variant `done`, expected `running` or `stopped`", ""},
      {"intent with a capital", row_with(R"("providerIntent":"FollowAgent")"),
       "unknown variant `FollowAgent`, expected one of `followAgent`, `subscription`, `explicit`", ""},
      {"enum as an empty object", row_with(R"("runMode":{})"), "expected value",
       "invalid value: map, expected map with a single key"},
      {"enum as a number", row_with(R"("providerIntent":3)"), "expected value",
       "invalid type: integer `3`, expected string or map"},
      {"negative count", row_with(R"("executionCount":-1)"), "invalid value: integer `-1`, expected u32", ""},
      {"fractional count", row_with(R"("executionCount":1.5)"), "invalid type: floating point `1.5`, expected u32", ""},
      {"whole count with a fraction", row_with(R"("executionCount":30.0)"),
       "invalid type: floating point `30.0`, expected u32", ""},
      {"count past 32 bits", row_with(R"("executionCount":4294967296)"),
       "invalid value: integer `4294967296`, expected u32", ""},
      {"count as a string", row_with(R"("executionCount":"30")"), "invalid type: string \"30\", expected u32", ""},
      {"schedule without its key", row_with(R"("schedule":{"kind":"at"})"), "missing field `at`", ""},
      {"schedule without kind", row_with(R"("schedule":{"minutes":5})"), "missing field `kind`", ""},
      {"unknown schedule kind", row_with(R"("schedule":{"kind":"hourly"})"),
       "unknown variant `hourly`, expected one of `at`, `every`, `cron`, `loop`", ""},
      {"every without minutes", row_with(R"("schedule":{"kind":"every","start_at":"x"})"), "missing field `minutes`",
       ""},
      {"kind not a string", row_with(R"("schedule":{"kind":1})"),
       "invalid type: integer `1`, expected variant identifier", ""},
      {"schedule as a number", row_with(R"("schedule":5)"),
       "invalid type: integer `5`, expected internally tagged enum CronSchedule", ""},
      {"schedule value of the wrong type", row_with(R"("schedule":{"kind":"every","minutes":"5"})"),
       "invalid type: string \"5\", expected u32", ""},
      {"cron array without its zone", row_with(R"("schedule":["cron","0 * * * *"])"),
       "invalid length 1, expected struct variant CronSchedule::Cron with 2 elements", ""},
      {"at array without its time", row_with(R"("schedule":["at"])"),
       "invalid length 0, expected struct variant CronSchedule::At with 1 element", ""},
      {"every array without minutes", row_with(R"("schedule":["every"])"),
       "invalid length 0, expected struct variant CronSchedule::Every with 3 elements", ""},
      {"empty schedule array", row_with(R"("schedule":[])"), "missing field `kind`", ""},
      {"schedule array too long", row_with(R"("schedule":["at","x","y"])"),
       "invalid length 2, expected fewer elements in array", ""},
      {"window without end", row_with(R"("schedule":{"kind":"every","minutes":5,)"
                                      R"("catch_up_window":{"timezone":"UTC","start":"09:00"}})"),
       "missing field `end`", ""},
      {"token limit as a string", row_with(R"("providerEnv":{"maxOutputTokens":"5"})"),
       "invalid type: string \"5\", expected u32", ""},
      {"provider array of four", row_with(R"("providerEnv":["a","b","c",4])"),
       "invalid length 5, expected struct TaskProviderEnv with 6 elements", ""},
      {"not an object", "5", "invalid type: integer `5`, expected struct CronTask", ""},
      {"a string", R"("row")", "invalid type: string \"row\", expected struct CronTask", ""},
      {"array stopping before status", R"(["c1","/w","s","p",10])",
       "invalid length 7, expected struct CronTask with 32 elements", ""},
      {"array of 33 values",
       R"(["c1","/w","s","p",10,{"aiCanExit":true},"new_session","running",0,"2025-03-01T01:00:00Z",)"
       R"(null,true,null,null,"",null,null,null,"followAgent",null,null,null,null,null,null,null,null,null,null,null,)"
       R"("2025-03-01T01:00:00Z",null,1])",
       "trailing characters", "invalid length 33, expected fewer elements in array"},
  };
  for (auto const& c : cases) {
    // Adds the case name to failures in this round, as the assertions themselves sit on the same
    // lines for every entry.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_outcome<CronTask>(c.input), c.text_message) << c.input;
    // The paths part in just a few entries. An enum given as `{}` or a number is a plain "expected
    // value" in text but is described by type once parsed, and a 33rd array element is "trailing
    // characters" in text but a wrong length as a value.
    EXPECT_EQ(value_outcome<CronTask>(c.input), c.value_message.empty() ? c.text_message : c.value_message)
        << c.input;
  }
}

// Duplicate detection belongs to the text path. Parsing first folds the repeated key into one
// entry, so the typed reader that follows has nothing left to object to.
TEST(CronTaskReading, a_repeated_key_fails_in_text_and_keeps_its_last_value_once_parsed) {
  struct Case {
    char const* name;
    std::string input;
    char const* text_message;
  };
  std::vector<Case> const cases = {
      {"prompt twice", row_with(R"("prompt":"again")"), "duplicate field `prompt`"},
      {"kind twice", row_with(R"("schedule":{"kind":"every","minutes":5,"kind":"every"})"), "duplicate field `kind`"},
      {"variant key twice", row_with(R"("schedule":{"kind":"every","minutes":5,"minutes":6})"),
       "duplicate field `minutes`"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_outcome<CronTask>(c.input), c.text_message);
    EXPECT_EQ(value_outcome<CronTask>(c.input), "ok");
  }
  // Shows which of the repeated values survives at both levels: the later prompt replaces `p` from
  // the required keys, and inside the schedule 6 replaces 5.
  auto const parsed = json::parse(row_with(R"("prompt":"again","schedule":{"kind":"every","minutes":5,"minutes":6})"));
  ASSERT_TRUE(parsed);
  auto const row = json::from_value<CronTask>(*parsed);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->prompt, "again");
  EXPECT_EQ(row->schedule, CronSchedule(every_minutes(6)));
  // An unknown key given twice is skipped both times.
  EXPECT_EQ(text_outcome<CronTask>(row_with(R"("extra":1,"extra":2)")), "ok");
  // `minutes` is not a key of the loop variant, so here it counts as unknown and may repeat, while
  // the same repetition under `every` is refused above.
  EXPECT_EQ(text_outcome<CronTask>(row_with(R"("schedule":{"kind":"loop","minutes":5,"minutes":6})")), "ok");
}

TEST(CronTaskReading, a_row_of_required_keys_takes_every_default) {
  // The default for the update time depends on the clock, so it can't be compared with a fixed
  // value. Taking the time on both sides of the read gives bounds it must fall between.
  auto const before = time::utc_now();
  auto const row = read_text<CronTask>(row_with(""));
  auto const after = time::utc_now();
  EXPECT_EQ(row.end_conditions, EndConditions{});
  // Checked apart from the comparison above, which would still hold if the default of the type
  // itself changed to true.
  EXPECT_FALSE(row.end_conditions.ai_can_exit);
  EXPECT_EQ(row.run_mode, RunMode::single_session);
  EXPECT_EQ(row.execution_count, 0u);
  EXPECT_TRUE(row.notify_enabled);
  EXPECT_EQ(row.permission_mode, "");
  EXPECT_EQ(row.provider_intent, ProviderIntent::follow_agent);
  EXPECT_FALSE(row.last_executed_at);
  EXPECT_FALSE(row.schedule);
  // "updatedAt" is the time of reading.
  EXPECT_LE(before, row.updated_at);
  EXPECT_LE(row.updated_at, after);
  EXPECT_EQ(row.created_at, *time::parse_rfc3339_utc("2025-03-01T01:00:00Z"));

  // A row in array form may stop after its tenth value, the creation time, since the remaining
  // slots have defaults. The values given differ from the defaults, so a slot read into the wrong
  // field would show.
  auto const from_array = read_text<CronTask>(
      R"(["c1","/w","s","p",10,{"aiCanExit":true},"new_session","stopped",2,"2025-03-01T01:00:00Z"])");
  // Only the lower bound applies, because `after` was taken before this second read.
  EXPECT_LE(before, from_array.updated_at);
  EXPECT_TRUE(from_array.end_conditions.ai_can_exit);
  EXPECT_EQ(from_array.run_mode, RunMode::new_session);
  EXPECT_EQ(from_array.status, cron_task::TaskStatus::stopped);
  EXPECT_EQ(from_array.execution_count, 2u);
  EXPECT_TRUE(from_array.notify_enabled);
}

// Runs each accepted form through both paths and applies the same check to both results, so a form
// that worked on one path alone would fail.
TEST(CronTaskReading, accepts_the_other_input_forms) {
  struct Case {
    char const* name;
    std::string input;
    // A plain function pointer is enough because the lambdas in the table capture nothing; one
    // with a capture would not convert.
    void (*check)(CronTask const&);
  };
  std::vector<Case> const cases = {
      {"enum object form", row_with(R"("runMode":{"new_session":null})"),
       [](CronTask const& row) { EXPECT_EQ(row.run_mode, RunMode::new_session); }},
      {"null optionals", row_with(R"("maxExecutions":null,"providerEnv":null,"tabId":null,"lastRunOk":null)"),
       [](CronTask const& row) {
         // A null leaves the settings unset. That differs from `{}`, which a later entry expects
         // to give settings that are present with default contents.
         EXPECT_FALSE(row.provider_env);
         EXPECT_FALSE(row.tab_id);
         EXPECT_FALSE(row.last_run_ok);
       }},
      {"end conditions with a null maximum", row_with(R"("endConditions":{"aiCanExit":false,"maxExecutions":null})"),
       [](CronTask const& row) { EXPECT_EQ(row.end_conditions, EndConditions{}); }},
      {"empty provider settings", row_with(R"("providerEnv":{})"),
       [](CronTask const& row) { EXPECT_EQ(row.provider_env, TaskProviderEnv{}); }},
      {"provider settings array with a null parameter name", row_with(R"("providerEnv":["u","k","p",4,null,null])"),
       [](CronTask const& row) {
         // Guards the dereferences below. Inside a lambda it returns from the lambda alone, so the
         // remaining cases still run, unlike the ASSERT lines in the loop, which end the whole
         // test.
         ASSERT_TRUE(row.provider_env);
         EXPECT_EQ(row.provider_env->api_key, "k");
         EXPECT_EQ(row.provider_env->max_output_tokens, 4u);
         EXPECT_FALSE(row.provider_env->max_output_tokens_param_name);
       }},
      {"counts at their limits", row_with(R"("executionCount":4294967295,"lastRunDurationMs":4294967296)"),
       [](CronTask const& row) {
         EXPECT_EQ(row.execution_count, 4294967295u);
         // One past the largest 32-bit value must be kept here, while the execution count beside
         // it stops at 4294967295. Narrowing the duration field would break this.
         EXPECT_EQ(row.last_run_duration_ms, 4294967296u);
       }},
      {"kind after the variant's keys", row_with(R"("schedule":{"minutes":15,"kind":"every"})"),
       [](CronTask const& row) { EXPECT_EQ(row.schedule, CronSchedule(every_minutes(15))); }},
      {"cron array with a null zone", row_with(R"("schedule":["cron","0 9 * * *",null])"),
       [](CronTask const& row) { EXPECT_EQ(row.schedule, CronSchedule(CronExpressionSchedule{.expr = "0 9 * * *", .tz = std::nullopt})); }},
      {"every array", row_with(R"("schedule":["every",30])"),
       [](CronTask const& row) { EXPECT_EQ(row.schedule, CronSchedule(every_minutes(30))); }},
      {"loop array", row_with(R"("schedule":["loop",5,"x"])"),
       [](CronTask const& row) { EXPECT_EQ(row.schedule, CronSchedule(LoopSchedule{})); }},
      {"null variant options", row_with(R"("schedule":{"kind":"every","minutes":5,"start_at":null,"catch_up_window":null})"),
       [](CronTask const& row) { EXPECT_EQ(row.schedule, CronSchedule(every_minutes(5))); }},
      {"extra key", row_with(R"("goal":{"deep":[1,2]})"),
       [](CronTask const& row) { EXPECT_EQ(row.id, "c1"); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const from_text = json::from_text<CronTask>(c.input);
    // Must stop here on failure, as the next line dereferences the result.
    ASSERT_TRUE(from_text) << from_text.error().message();
    c.check(*from_text);
    auto const parsed = json::parse(c.input);
    ASSERT_TRUE(parsed);
    auto const from_value = json::from_value<CronTask>(*parsed);
    ASSERT_TRUE(from_value) << from_value.error().message();
    c.check(*from_value);
  }
}

// The input holds 32 keys and the output 30: provider settings, which carry the API key, and the
// task id are read but left out of the text. Anyone adding a field to the row has to place it in
// the expected order here.
TEST(CronTaskWriting, writes_thirty_keys_in_order_never_the_credential_or_the_task_id) {
  // Every key of the row, in an order other than the written one.
  std::string const full =
      R"({"taskId":"t-9","updatedAt":"2025-03-02T00:00:00.000001+00:00","internalSessionId":"s1",)"
      R"("nextExecutionAt":"2025-03-03T00:00:00Z","name":"Daily","schedule":{"tz":"Asia/Shanghai","expr":"0 9 * * *","kind":"cron"},)"
      R"("lastRunDurationMs":1500,"lastRunOk":false,"lastError":"boom","managedKind":"memory_molt",)"
      R"("mcpEnabledServers":["fs","web"],"runtimeConfig":{"b":1,"a":[true,null]},"runtime":"builtin",)"
      R"("providerIntent":"explicit","providerId":"p1","providerEnv":{"baseUrl":"https://x","apiKey":"sk-secret"},)"
      R"("model":"m1","permissionMode":"plan","exitReason":"done by hand","tabId":"tab-1","notifyEnabled":false,)"
      R"("lastExecutedAt":"2025-03-01T09:00:00.250+08:00","createdAt":"2025-03-01T09:00:00+08:00","executionCount":3,)"
      R"("status":"stopped","runMode":"new_session","endConditions":{"aiCanExit":true,"maxExecutions":7,)"
      R"("deadline":"9999-12-31T23:59:59Z"},"intervalMinutes":15,"prompt":"say hi","sessionId":"s1",)"
      R"("workspacePath":"/w","id":"c1"})";
  // Beyond the key order, the text shows what writing normalises: `09:00:00+08:00` becomes
  // `01:00:00Z`, the schedule starts with its kind, and the keys inside the runtime configuration
  // come out as `a`, `b` although they were given as `b`, `a`.
  std::string const written =
      R"({"id":"c1","workspacePath":"/w","sessionId":"s1","prompt":"say hi","intervalMinutes":15,)"
      R"("endConditions":{"deadline":"9999-12-31T23:59:59Z","maxExecutions":7,"aiCanExit":true},)"
      R"("runMode":"new_session","status":"stopped","executionCount":3,"createdAt":"2025-03-01T01:00:00Z",)"
      R"("lastExecutedAt":"2025-03-01T01:00:00.250Z","notifyEnabled":false,"tabId":"tab-1","exitReason":"done by hand",)"
      R"("permissionMode":"plan","model":"m1","providerId":"p1","providerIntent":"explicit","runtime":"builtin",)"
      R"("runtimeConfig":{"a":[true,null],"b":1},"mcpEnabledServers":["fs","web"],"managedKind":"memory_molt",)"
      R"("lastError":"boom","lastRunOk":false,"lastRunDurationMs":1500,)"
      R"("schedule":{"kind":"cron","expr":"0 9 * * *","tz":"Asia/Shanghai"},"name":"Daily",)"
      R"("nextExecutionAt":"2025-03-03T00:00:00Z","internalSessionId":"s1","updatedAt":"2025-03-02T00:00:00.000001Z"})";
  auto const row = read_text<CronTask>(full);
  ASSERT_TRUE(row.provider_env);
  // Proves that the credential did reach the row, so its absence from the written text comes from
  // the writer and not from a read that lost it.
  EXPECT_EQ(row.provider_env->api_key, "sk-secret");
  EXPECT_EQ(row.task_id, "t-9");
  EXPECT_EQ(json::to_text(row), written);
  // What was written reads back to the same row, less the two keys never written.
  auto again = read_text<CronTask>(written);
  auto expected = row;
  // The expected row is the original with the two unwritten fields cleared. Comparing whole rows
  // then catches any other field lost or altered on the way.
  expected.provider_env.reset();
  expected.task_id.reset();
  EXPECT_EQ(again, expected);
}

// Unset fields fall into two groups. The last execution time, tab id and exit reason are written
// as null, while others, such as the model, the schedule and the name, are left out altogether.
TEST(CronTaskWriting, a_bare_row_writes_its_nulls_and_defaults_and_nothing_else) {
  // The update time is given because it would otherwise be the moment of reading, and the output
  // could not be compared with fixed text.
  auto const row = read_text<CronTask>(row_with(R"("updatedAt":"2025-03-01T01:00:00.250Z")"));
  EXPECT_EQ(json::to_text(row),
            R"({"id":"c1","workspacePath":"/w","sessionId":"s","prompt":"p","intervalMinutes":10,)"
            R"("endConditions":{"aiCanExit":false},"runMode":"single_session","status":"running","executionCount":0,)"
            R"("createdAt":"2025-03-01T01:00:00Z","lastExecutedAt":null,"notifyEnabled":true,"tabId":null,)"
            R"("exitReason":null,"permissionMode":"","providerIntent":"followAgent","updatedAt":"2025-03-01T01:00:00.250Z"})");
}

// Unset options differ by variant: a cron schedule writes `"tz":null`, but an `every` schedule
// omits its start time and window. Unknown keys vanish, among them `startAt` in camel case, since
// the key read is `start_at`, and `minutes` on a loop. Times inside a schedule keep their text and
// offset, unlike the row's own date-times, which are turned into UTC.
TEST(CronScheduleWriting, writes_kind_first_then_the_variants_keys) {
  struct Case {
    char const* input;
    char const* written;
  };
  Case const cases[] = {
      {R"({"kind":"every","minutes":15})", R"({"kind":"every","minutes":15})"},
      {R"({"minutes":15,"kind":"every","startAt":"2025-03-01T00:00:00Z"})", R"({"kind":"every","minutes":15})"},
      {R"({"catch_up_window":{"end":"18:00","x":1,"start":"09:00","timezone":"UTC"},"start_at":"2025-03-01T08:00:00+08:00","minutes":30,"kind":"every"})",
       R"({"kind":"every","minutes":30,"start_at":"2025-03-01T08:00:00+08:00","catch_up_window":{"timezone":"UTC","start":"09:00","end":"18:00"}})"},
      {R"({"kind":"cron","expr":"*/5 * * * *"})", R"({"kind":"cron","expr":"*/5 * * * *","tz":null})"},
      {R"({"kind":"cron","expr":"0 9 * * *","tz":null})", R"({"kind":"cron","expr":"0 9 * * *","tz":null})"},
      {R"({"kind":"loop","minutes":5})", R"({"kind":"loop"})"},
      {R"({"at":"2025-03-01T09:00:00+08:00","kind":"at"})", R"({"kind":"at","at":"2025-03-01T09:00:00+08:00"})"},
      {R"(["every",30,"2025-03-01T00:00:00Z"])", R"({"kind":"every","minutes":30,"start_at":"2025-03-01T00:00:00Z"})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    auto const from_text = json::from_text<CronSchedule>(c.input);
    ASSERT_TRUE(from_text) << from_text.error().message();
    EXPECT_EQ(json::to_text(*from_text), c.written);
    auto const parsed = json::parse(c.input);
    ASSERT_TRUE(parsed);
    auto const from_value = json::from_value<CronSchedule>(*parsed);
    ASSERT_TRUE(from_value) << from_value.error().message();
    // Compares the schedules themselves, so a difference between the two paths shows even where
    // the written text would hide it.
    EXPECT_EQ(*from_value, *from_text);
    // As a value, the keys keep the written order.
    EXPECT_EQ(json::serialize(schedule_to_value(*from_text), json::Layout::compact, json::KeyOrder::as_given),
              c.written);
  }
}

// The path names the row's field and goes no deeper: the bad value sits under `minutes`, yet the
// path is `schedule` and not `schedule.minutes`. The message is the one a bad count directly on
// the row gives.
TEST(CronScheduleReading, a_failure_is_placed_on_the_schedule) {
  auto const read = json::from_text<CronTask>(row_with(R"("schedule":{"kind":"every","minutes":-5})"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "invalid value: integer `-5`, expected u32");
  EXPECT_EQ(read.error().path(), "schedule");
}

// Fractions are written with no digits, or with three, six or nine, whichever is the fewest that
// loses nothing: `.25` becomes `.250`, `.000250` stays at six and `.123456789` needs nine. The
// table also covers the years 0000 and 9999, and half a second before 1970, where the count from
// the Unix epoch is negative and the fraction must still come out as `.500`.
TEST(DateTimes, are_written_in_utc_with_the_fewest_fraction_digits) {
  struct Case {
    char const* input;
    char const* written;
  };
  Case const cases[] = {
      {"2025-03-01T09:00:00+08:00", "2025-03-01T01:00:00Z"},
      {"2025-03-01T01:00:00.25Z", "2025-03-01T01:00:00.250Z"},
      {"2025-03-01T01:00:00.000250-00:00", "2025-03-01T01:00:00.000250Z"},
      {"2025-03-01T01:00:00.123456789Z", "2025-03-01T01:00:00.123456789Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    // `aiCanExit` has to be present, since end conditions without it are refused; the date-time
    // under test goes in through the deadline.
    std::string const conditions = std::string(R"({"deadline":")") + c.input + R"(","aiCanExit":false})";
    auto const read = read_text<EndConditions>(conditions);
    EXPECT_EQ(json::to_text(read), std::string(R"({"deadline":")") + c.written + R"(","aiCanExit":false})");
    EXPECT_EQ(json::serialize(end_conditions_to_value(read), json::Layout::compact, json::KeyOrder::as_given),
              std::string(R"({"deadline":")") + c.written + R"(","aiCanExit":false})");
  }
}

// An empty session id is accepted, so the requirement is that the key is present and not that it
// has content. A schedule does not stand in for the interval either, as the table below shows.
TEST(CronTaskConfigReading, needs_the_four_keys_and_defaults_the_rest) {
  std::string const four = R"({"workspacePath":"/w","sessionId":"","prompt":"p","intervalMinutes":30})";
  auto const config = read_text<CronTaskConfig>(four);
  EXPECT_EQ(config.end_conditions, EndConditions{});
  EXPECT_EQ(config.run_mode, RunMode::single_session);
  EXPECT_TRUE(config.notify_enabled);
  EXPECT_EQ(config.permission_mode, "");
  EXPECT_EQ(config.provider_intent, ProviderIntent::follow_agent);

  // In array form, optional fields up to the provider settings must be given, even as null,
  // although an object may omit them. Four values report length 7, because three defaults are
  // passed before the tab id in slot eight is missed; nine and ten values then stop at the model
  // and the provider settings.
  std::vector<RefusalCase> const cases = {
      {"four array values", R"(["/w","","p",30])", "invalid length 7, expected struct CronTaskConfig with 19 elements",
       ""},
      {"array stopping before the model", R"(["/w","","p",30,{"aiCanExit":true},"new_session",true,null,""])",
       "invalid length 9, expected struct CronTaskConfig with 19 elements", ""},
      {"array stopping before the provider settings",
       R"(["/w","","p",30,{"aiCanExit":true},"new_session",true,null,"",null])",
       "invalid length 10, expected struct CronTaskConfig with 19 elements", ""},
      {"interval missing beside a schedule",
       R"({"workspacePath":"/w","sessionId":"","prompt":"p","schedule":{"kind":"every","minutes":5}})",
       "missing field `intervalMinutes`", ""},
      {"prompt missing", R"({"workspacePath":"/w","sessionId":"","intervalMinutes":5})", "missing field `prompt`", ""},
      {"not an object", "true", "invalid type: boolean `true`, expected struct CronTaskConfig", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_outcome<CronTaskConfig>(c.input), c.text_message);
    EXPECT_EQ(value_outcome<CronTaskConfig>(c.input), c.text_message);
  }
  // Eleven values are the shortest array accepted, ending with the provider settings; the other
  // eight of the 19 slots take defaults. The provider settings are an object inside the array, so
  // the two forms can be mixed.
  auto const eleven = read_text<CronTaskConfig>(
      R"(["/w","s","p",30,{"aiCanExit":true},"new_session",false,"tab","","m",{"apiKey":"k"}])");
  EXPECT_EQ(eleven.tab_id, "tab");
  EXPECT_EQ(eleven.model, "m");
  ASSERT_TRUE(eleven.provider_env);
  EXPECT_EQ(eleven.provider_env->api_key, "k");
  EXPECT_FALSE(eleven.notify_enabled);
}

// Fills in only what the collection functions are tested on and leaves the rest of the row at its
// defaults, including the empty prompt that the copy test relies on.
CronTask row_of_kind(std::string id, std::optional<std::string> managed_kind) {
  CronTask row;
  row.id = std::move(id);
  row.managed_kind = std::move(managed_kind);
  return row;
}

// Keeps the order of the rows, so one comparison of the result checks which rows are there and
// their sequence.
std::vector<std::string> ids_of(std::vector<CronTask> const& rows) {
  std::vector<std::string> ids;
  for (auto const& row : rows) ids.push_back(row.id);
  return ids;
}

// A managed kind matches as a whole and with its case, after blanks around it are trimmed. The
// padded `memory_molt` is hidden even though one of its blanks is the wide space U+3000, while
// `MEMORY_MOLT` and `memory_molt_extra` stay visible, as do an empty kind and one that is not
// known.
TEST(CronTaskCollections, hides_exactly_the_managed_jobs_and_keeps_the_order) {
  std::vector<CronTask> const rows = {
      row_of_kind("none", std::nullopt),
      row_of_kind("gardener", "memory_gardener"),
      row_of_kind("molt-blanks", " \tmemory_molt\u3000"),
      row_of_kind("upper", "MEMORY_MOLT"),
      row_of_kind("batch", "memory_auto_update_batch"),
      row_of_kind("longer", "memory_molt_extra"),
      row_of_kind("empty", ""),
      row_of_kind("other", "user_job"),
  };
  EXPECT_EQ(ids_of(hide_managed_jobs(rows)), (std::vector<std::string>{"none", "upper", "longer", "empty", "other"}));
}

TEST(CronTaskCollections, legacy_rows_come_as_copies_filtered_by_the_test) {
  std::map<std::string, CronTask> rows;
  for (char const* id : {"a", "b", "c"}) rows.emplace(id, row_of_kind(id, std::nullopt));
  // The predicate answers whether a row has been taken over, so returning true drops the row: `b`
  // is left out.
  auto const open = legacy_rows_not_taken_over(rows, [](CronTask const& row) { return row.id == "b"; });
  EXPECT_EQ(ids_of(open), (std::vector<std::string>{"a", "c"}));
  auto all = all_legacy_rows(rows);
  // The expected order is that of the map, which iterates by key and not by insertion.
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"a", "b", "c"}));
  // Changing a returned row must leave the stored one alone, which would fail if the result shared
  // its rows with the map.
  all[0].prompt = "changed";
  EXPECT_EQ(rows.at("a").prompt, "");
}

// The naming style differs between the enums: run modes use underscores, provider intents camel
// case. `explicit` is a C++ keyword, so that enumerator has a longer name than its spelling. The
// reading tests use these same strings in their JSON, so a changed spelling would affect rows
// already written.
TEST(CronEnums, spell_their_values) {
  EXPECT_EQ(spelling(RunMode::single_session), "single_session");
  EXPECT_EQ(spelling(RunMode::new_session), "new_session");
  EXPECT_EQ(spelling(cron_task::TaskStatus::running), "running");
  EXPECT_EQ(spelling(cron_task::TaskStatus::stopped), "stopped");
  EXPECT_EQ(spelling(ProviderIntent::follow_agent), "followAgent");
  EXPECT_EQ(spelling(ProviderIntent::subscription), "subscription");
  EXPECT_EQ(spelling(ProviderIntent::explicit_provider), "explicit");
}

}  // namespace
}  // namespace quillop::cron_task

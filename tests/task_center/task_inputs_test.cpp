/*
 * Checks how the task input records are read from JSON: two for creating a task, one for updating
 * it, one for setting its status and one for filtering lists. The create and update records are
 * read both from text and from a parsed value, and either the results must agree or each route
 * must give its exact message. A record may be an object with named keys or an array with values
 * in declared order, so moving or adding a field affects both the arrays and the element counts in
 * the messages. Blank-text detection is tested in between.
 */
#include "task_center/task_inputs.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "task_center/task_test_support.hpp"

namespace quillop::task_center {
namespace {

using testing::read_argument;

// Reads the same text along both routes and reports a failure if either refuses it or if the two
// results differ. T needs a default constructor and equality. EXPECT is used throughout because an
// ASSERT returns without a value, which does not compile in a function that returns T.
template <class T>
T read_ok(std::string const& text) {
  auto from_text = json::from_text<T>(text);
  EXPECT_TRUE(from_text) << text << ": "
                         << (from_text ? "" : from_text.error().render(json::Rendering::with_path_and_position));
  auto from_value = json::from_value<T>(json::parse(text).value());
  EXPECT_TRUE(from_value) << text << ": " << (from_value ? "" : from_value.error().message());
  // Both results must exist before they are dereferenced; a missing one has already been reported
  // above.
  if (from_text && from_value) {
    EXPECT_TRUE(*from_text == *from_value) << text;
  }
  // After a failed text read the caller gets a default record, so its own checks still run and may
  // add further failures to the one reported here.
  return from_text ? *from_text : T{};
}

TEST(TaskCreateDirectInput, reads_every_field) {
  // The JSON names all 28 fields and puts several at an edge: texts with outer blanks, an empty
  // description, the largest unsigned 32-bit interval and the smallest signed 64-bit dispatch
  // time.
  auto const input = read_ok<TaskCreateDirectInput>(
      R"({"name":" Report ","executor":"agent","description":"","workspaceId":"ws","workspacePath":"/p",)"
      R"("taskMdContent":"# Task\n","executionMode":"recurring","runMode":"new-session",)"
      R"("endConditions":{"maxExecutions":3},"intervalMinutes":4294967295,"cronExpression":"0 * * * *",)"
      R"("cronTimezone":"UTC","startAt":"2026-01-01T00:00:00Z",)"
      R"("recurringWindow":{"timezone":"UTC","start":"08:00","end":"18:00"},)"
      R"("dispatchAt":-9223372036854775808,"trigger":{"source":{"type":"time"},"detector":{"type":"always"}},)"
      R"("model":"m","providerId":"p","permissionMode":"plan","preselectedSessionId":"s","runtime":"r",)"
      R"("runtimeConfig":[1,"two"],"mcpEnabledServers":[],"managedKind":"  ","sourceThoughtId":"th",)"
      R"("tags":["a","b"],"notification":{"desktop":false},"worktreeMode":true})");
  TaskCreateDirectInput expected;
  // The outer blanks survive: the reader stores texts as given and does no trimming.
  expected.name = " Report ";
  expected.executor = TaskExecutor::agent;
  expected.description = "";
  expected.workspace_id = "ws";
  expected.workspace_path = "/p";
  expected.task_md_content = "# Task\n";
  expected.execution_mode = TaskExecutionMode::recurring;
  expected.run_mode = TaskRunMode::new_session;
  // The JSON gives just maxExecutions, so the first value stays absent, and the third comes out
  // true although no key mentions it: that is its default when left out.
  expected.end_conditions = TaskEndConditions{std::nullopt, 3u, true};
  // 4294967295 is the highest value that fits; the malformed cases below show 4294967296 refused
  // as not being a u32.
  expected.interval_minutes = 4294967295u;
  expected.cron_expression = "0 * * * *";
  expected.cron_timezone = "UTC";
  expected.start_at = "2026-01-01T00:00:00Z";
  expected.recurring_window = RecurringWindow{"UTC", "08:00", "18:00"};
  // The lower end of the signed 64-bit range, which must arrive exactly. The upper end is probed
  // below with 9223372036854775808, one past the maximum, which is refused.
  expected.dispatch_at = std::numeric_limits<std::int64_t>::min();
  // A default trigger equals the one in the JSON, with a source of type time and a detector of
  // type always.
  expected.trigger = TaskTrigger{};
  expected.model = "m";
  expected.provider_id = "p";
  expected.permission_mode = "plan";
  expected.preselected_session_id = "s";
  expected.runtime = "r";
  // The runtime configuration is kept as free JSON, so an array mixing a number and a string is
  // accepted unchanged.
  expected.runtime_config = boost::json::array{1, "two"};
  // An empty array has to arrive as a list that is present but empty, which differs from the
  // absent list that null or a missing key gives.
  expected.mcp_enabled_servers = std::vector<std::string>{};
  // Two blanks are stored as two blanks. Deciding whether a text counts as blank is left to later
  // code.
  expected.managed_kind = "  ";
  expected.source_thought_id = "th";
  expected.tags = {"a", "b"};
  // Giving desktop alone is enough; the second setting stays absent instead of taking a value.
  expected.notification = NotificationConfig{false, std::nullopt};
  expected.worktree_mode = true;
  // One comparison covers the whole record. A new field needs an entry in the JSON and in the
  // expected record, or else it is merely compared as default against default.
  EXPECT_TRUE(input == expected);
}

TEST(TaskCreateDirectInput, left_out_and_null_fields) {
  // The seven required keys are given, four optional ones are null and the rest are missing. Null
  // and missing must lead to the same state.
  auto const input = read_ok<TaskCreateDirectInput>(
      R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t",)"
      R"("executionMode":"loop","description":null,"runtimeConfig":null,"runMode":null,"trigger":null})");
  EXPECT_EQ(input.execution_mode, TaskExecutionMode::loop);
  EXPECT_EQ(input.description, std::nullopt);
  // Although this field can hold free JSON, a null is read as no configuration, not as a stored
  // JSON null.
  EXPECT_EQ(input.runtime_config, std::nullopt);
  EXPECT_EQ(input.run_mode, std::nullopt);
  EXPECT_EQ(input.trigger, std::nullopt);
  // Tags and worktreeMode have plain defaults, an empty list and false. They may be left out but
  // not set to null, as the malformed cases below show.
  EXPECT_TRUE(input.tags.empty());
  EXPECT_FALSE(input.worktree_mode);
  // The positional form with seven values reads the same.
  auto const positional = read_ok<TaskCreateDirectInput>(R"(["n","user",null,"w","/p","t","loop"])");
  // The third value, null, stands in the description slot, and the array stops after the execution
  // mode. The 21 slots that follow take the same defaults as missing keys, so the two records are
  // equal.
  EXPECT_TRUE(positional == input);
}

TEST(TaskCreateDirectInput, a_body_may_end_with_white_space) {
  // Written with escapes instead of a raw string, so that real newline, tab and carriage return
  // bytes follow the closing brace. Other trailing text, such as an x, is refused in the table
  // below.
  EXPECT_EQ(testing::read_body<TaskCreateDirectInput>(
                "{\"name\":\"n\",\"executor\":\"user\",\"workspaceId\":\"w\",\"workspacePath\":\"/p\","
                "\"taskMdContent\":\"t\",\"executionMode\":\"once\"}\n \t\r\n")
                .text,
            "ok");
}

// The four texts in a row are the case name, the input, the outcome from text and the outcome from
// a parsed value; nullopt stands where no outcome is listed for the value route. A path such as
// tags[1] or endConditions.deadline appears on the text route alone. Missing fields are found when
// the record closes, so {} reports column 2, and unknown keys are skipped, even when repeated. A
// new field changes the 28 in the messages and needs its own slot in the array of 29.
TEST(TaskCreateDirectInput, malformed_inputs_in_both_contexts) {
  // When an array is too short, the reported length is the index of the first required slot left
  // unfilled, not the number of values given. With ["n","user"] the third slot, description, may
  // be absent, so reading goes on to workspaceId at index 3 and the message says 3, just as it
  // does for three values. In "first fault by context" the text route meets tags first, as
  // written, while the value route goes through the keys in sorted order and meets description
  // first. Whole numbers written as 60.0 are still floating point and are refused for a u32.
  testing::expect_cases<TaskCreateDirectInput>({
      {"empty object", R"({})", R"(missing field `name` at line 1 column 2)", R"(missing field `name`)"},
      {"prompt in place of taskMdContent", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","prompt":"t","executionMode":"once"})", R"(missing field `taskMdContent` at line 1 column 105)", R"(missing field `taskMdContent`)"},
      {"misspelt keys are skipped", R"({"Name":"n","executor":"user","workspaceId":"w","workspace_path":"/p","taskMdContent":"t","executionMode":"once"})", R"(missing field `name` at line 1 column 113)", R"(missing field `name`)"},
      {"snake case key is skipped", R"({"name":"n","executor":"user","workspaceId":"w","workspace_path":"/p","taskMdContent":"t","executionMode":"once"})", R"(missing field `workspacePath` at line 1 column 113)", R"(missing field `workspacePath`)"},
      {"name as a number", R"({"name": 5})", R"(name: invalid type: integer `5`, expected a string at line 1 column 10)", R"(invalid type: integer `5`, expected a string)"},
      {"null input", R"(null)", R"(invalid type: null, expected struct TaskCreateDirectInput at line 1 column 4)", R"(invalid type: null, expected struct TaskCreateDirectInput)"},
      {"text input", R"("x")", R"(invalid type: string "x", expected struct TaskCreateDirectInput at line 1 column 3)", R"(invalid type: string "x", expected struct TaskCreateDirectInput)"},
      {"tags null", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","tags":null})", R"(tags: invalid type: null, expected a sequence at line 1 column 123)", R"(invalid type: null, expected a sequence)"},
      {"tags element a number", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","tags":["a",5]})", R"(tags[1]: invalid type: integer `5`, expected a string at line 1 column 125)", R"(invalid type: integer `5`, expected a string)"},
      {"worktreeMode null", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","worktreeMode":null})", R"(worktreeMode: invalid type: null, expected a boolean at line 1 column 131)", R"(invalid type: null, expected a boolean)"},
      {"interval -1", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","intervalMinutes":-1})", R"(intervalMinutes: invalid value: integer `-1`, expected u32 at line 1 column 132)", R"(invalid value: integer `-1`, expected u32)"},
      {"interval 4294967296", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","intervalMinutes":4294967296})", R"(intervalMinutes: invalid value: integer `4294967296`, expected u32 at line 1 column 140)", R"(invalid value: integer `4294967296`, expected u32)"},
      {"interval 1.5", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","intervalMinutes":1.5})", R"(intervalMinutes: invalid type: floating point `1.5`, expected u32 at line 1 column 133)", R"(invalid type: floating point `1.5`, expected u32)"},
      {"interval 60.0", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","intervalMinutes":60.0})", R"(intervalMinutes: invalid type: floating point `60.0`, expected u32 at line 1 column 134)", R"(invalid type: floating point `60.0`, expected u32)"},
      {"interval as a string", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","intervalMinutes":"5"})", R"(intervalMinutes: invalid type: string "5", expected u32 at line 1 column 133)", R"(invalid type: string "5", expected u32)"},
      {"dispatchAt beyond i64", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","dispatchAt":9223372036854775808})", R"(dispatchAt: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 144)", R"(invalid value: integer `9223372036854775808`, expected i64)"},
      {"description twice", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","description":null,"description":"x"})", R"(duplicate field `description` at line 1 column 144)", std::nullopt},
      {"unknown key twice", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","x":1,"x":2})", R"(ok)", R"(ok)"},
      {"unknown executor", R"({"name":"n","executor":"robot","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once"})", R"(executor: unknown variant `robot`, expected `user` or `agent` at line 1 column 30)", R"(unknown variant `robot`, expected `user` or `agent`)"},
      {"executor null", R"({"executor": null})", R"(executor: expected value at line 1 column 14)", R"(invalid type: null, expected string or map)", true},
      {"runMode a number", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","runMode":5})", R"(runMode: expected value at line 1 column 123)", R"(invalid type: integer `5`, expected string or map)", true},
      {"runMode null", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","runMode":null})", R"(ok)", R"(ok)"},
      {"first fault by context", R"({"tags":5,"description":5})", R"(tags: invalid type: integer `5`, expected a sequence at line 1 column 9)", R"(invalid type: integer `5`, expected a string)"},
      {"nested record path", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","endConditions":{"deadline":"soon"}})", R"(endConditions.deadline: invalid type: string "soon", expected i64 at line 1 column 146)", R"(invalid type: string "soon", expected i64)"},
      {"trigger path", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","trigger":{"source":{"type":"time"},"detector":{"type":"Command"}}})", R"(trigger.detector.type: unknown variant `Command`, expected `always` or `command` at line 1 column 176)", R"(unknown variant `Command`, expected `always` or `command`)"},
      {"window without end", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","recurringWindow":{"timezone":"UTC","start":"22:00"}})", R"(recurringWindow: missing field `end` at line 1 column 164)", R"(missing field `end`)"},
      {"notification desktop a string", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once","notification":{"desktop":"yes"}})", R"(notification.desktop: invalid type: string "yes", expected a boolean at line 1 column 143)", R"(invalid type: string "yes", expected a boolean)"},
      {"array of 0", R"([])", R"(invalid length 0, expected struct TaskCreateDirectInput with 28 elements at line 1 column 2)", R"(invalid length 0, expected struct TaskCreateDirectInput with 28 elements)"},
      {"array of 1", R"(["n"])", R"(invalid length 1, expected struct TaskCreateDirectInput with 28 elements at line 1 column 5)", R"(invalid length 1, expected struct TaskCreateDirectInput with 28 elements)"},
      {"array of 2", R"(["n","user"])", R"(invalid length 3, expected struct TaskCreateDirectInput with 28 elements at line 1 column 12)", R"(invalid length 3, expected struct TaskCreateDirectInput with 28 elements)"},
      {"array of 3", R"(["n","user",null])", R"(invalid length 3, expected struct TaskCreateDirectInput with 28 elements at line 1 column 17)", R"(invalid length 3, expected struct TaskCreateDirectInput with 28 elements)"},
      {"array of 4", R"(["n","user",null,"w"])", R"(invalid length 4, expected struct TaskCreateDirectInput with 28 elements at line 1 column 21)", R"(invalid length 4, expected struct TaskCreateDirectInput with 28 elements)"},
      {"array of 5", R"(["n","user",null,"w","/p"])", R"(invalid length 5, expected struct TaskCreateDirectInput with 28 elements at line 1 column 26)", R"(invalid length 5, expected struct TaskCreateDirectInput with 28 elements)"},
      {"array of 6", R"(["n","user",null,"w","/p","t"])", R"(invalid length 6, expected struct TaskCreateDirectInput with 28 elements at line 1 column 30)", R"(invalid length 6, expected struct TaskCreateDirectInput with 28 elements)"},
      {"array of 7", R"(["n","user",null,"w","/p","t","once"])", R"(ok)", R"(ok)"},
      {"array of 29", R"(["n","user",null,"w","/p","t","once",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,[],null,false,null])", R"(trailing characters at line 1 column 142)", R"(invalid length 29, expected fewer elements in array)", true},
      {"array with a trailing comma", R"(["n","user",null,"w","/p","t","once",])", R"(trailing comma at line 1 column 38)", std::nullopt, true},
      {"array element of the wrong type", R"(["n","user",5])", R"([2]: invalid type: integer `5`, expected a string at line 1 column 13)", R"(invalid type: integer `5`, expected a string)"},
      {"empty body", R"()", R"(EOF while parsing a value at line 1 column 0)", std::nullopt, true},
      {"trailing characters", R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once"}x)", R"(trailing characters at line 1 column 113)", std::nullopt, true},
  });
}

TEST(TaskCreateFromAlignmentInput, reads_the_four_required_keys_alone) {
  // Name, executor, alignment session and execution mode are enough here. The workspace id and
  // path, which a direct creation requires, may be absent.
  auto const minimal =
      read_ok<TaskCreateFromAlignmentInput>(R"({"name":"n","executor":"agent","alignmentSessionId":"a1","executionMode":"once"})");
  EXPECT_EQ(minimal.workspace_id, std::nullopt);
  EXPECT_EQ(minimal.workspace_path, std::nullopt);
  EXPECT_EQ(minimal.source_thought_id, std::nullopt);
  EXPECT_TRUE(minimal.tags.empty());
  EXPECT_FALSE(minimal.worktree_mode);
  auto const with_nulls = read_ok<TaskCreateFromAlignmentInput>(
      R"({"name":"n","executor":"agent","alignmentSessionId":"a1","executionMode":"once",)"
      R"("description":null,"trigger":null,"runtimeConfig":null})");
  // Explicit nulls must leave no trace: the record equals the one read without those keys.
  EXPECT_TRUE(with_nulls == minimal);
  auto const positional = read_ok<TaskCreateFromAlignmentInput>(R"(["n","agent",null,null,null,"a1","once"])");
  // Three optional slots lie between the executor and the alignment session, so a positional
  // caller has to fill them with null to reach the sixth value.
  EXPECT_TRUE(positional == minimal);
  // The store, not the reader, refuses other modes.
  auto const scheduled = read_ok<TaskCreateFromAlignmentInput>(
      R"({"name":"n","executor":"agent","alignmentSessionId":"a1","executionMode":"scheduled"})");
  // A scheduled mode therefore reads without error, and a caller must not take a successful read
  // as proof that the mode is allowed.
  EXPECT_EQ(scheduled.execution_mode, TaskExecutionMode::scheduled);
}

TEST(TaskCreateFromAlignmentInput, malformed_inputs_in_both_contexts) {
  // If several required fields are missing, the one declared first is named: without executor and
  // executionMode, the message speaks of executor. For ["n","agent"] the next three slots may be
  // absent, so the reported length is 5, the index of the alignment session. Keys that belong to
  // other inputs are skipped without looking at their values, which is why a number for
  // taskMdContent and an array for cronExpression still give "ok".
  testing::expect_cases<TaskCreateFromAlignmentInput>({
      {"no executor and no execution mode", R"({"name":"n","alignmentSessionId":"a1"})", R"(missing field `executor` at line 1 column 38)", R"(missing field `executor`)"},
      {"no alignment session", R"({"name":"n","executor":"agent","executionMode":"once"})", R"(missing field `alignmentSessionId` at line 1 column 54)", R"(missing field `alignmentSessionId`)"},
      {"key spelt \"AlignmentSessionId\"", R"({"name":"n","executor":"agent","AlignmentSessionId":"a1","executionMode":"once"})", R"(missing field `alignmentSessionId` at line 1 column 80)", R"(missing field `alignmentSessionId`)"},
      {"key spelt \"alignment_session_id\"", R"({"name":"n","executor":"agent","alignment_session_id":"a1","executionMode":"once"})", R"(missing field `alignmentSessionId` at line 1 column 82)", R"(missing field `alignmentSessionId`)"},
      {"tags null", R"({"name":"n","executor":"agent","alignmentSessionId":"a1","executionMode":"once","tags":null})", R"(tags: invalid type: null, expected a sequence at line 1 column 91)", R"(invalid type: null, expected a sequence)"},
      {"worktreeMode null", R"({"name":"n","executor":"agent","alignmentSessionId":"a1","executionMode":"once","worktreeMode":null})", R"(worktreeMode: invalid type: null, expected a boolean at line 1 column 99)", R"(invalid type: null, expected a boolean)"},
      {"name null", R"({"name":null,"executor":"agent","alignmentSessionId":"a1","executionMode":"once"})", R"(name: invalid type: null, expected a string at line 1 column 12)", R"(invalid type: null, expected a string)"},
      {"keys of other inputs are unknown", R"({"name":"n","executor":"agent","alignmentSessionId":"a1","executionMode":"once","taskMdContent":5,"cronExpression":[]})", R"(ok)", R"(ok)"},
      {"text input", R"("x")", R"(invalid type: string "x", expected struct TaskCreateFromAlignmentInput at line 1 column 3)", R"(invalid type: string "x", expected struct TaskCreateFromAlignmentInput)"},
      {"array of 0", R"([])", R"(invalid length 0, expected struct TaskCreateFromAlignmentInput with 20 elements at line 1 column 2)", R"(invalid length 0, expected struct TaskCreateFromAlignmentInput with 20 elements)"},
      {"array of 1", R"(["n"])", R"(invalid length 1, expected struct TaskCreateFromAlignmentInput with 20 elements at line 1 column 5)", R"(invalid length 1, expected struct TaskCreateFromAlignmentInput with 20 elements)"},
      {"array of 2", R"(["n","agent"])", R"(invalid length 5, expected struct TaskCreateFromAlignmentInput with 20 elements at line 1 column 13)", R"(invalid length 5, expected struct TaskCreateFromAlignmentInput with 20 elements)"},
      {"array of 3", R"(["n","agent",null])", R"(invalid length 5, expected struct TaskCreateFromAlignmentInput with 20 elements at line 1 column 18)", R"(invalid length 5, expected struct TaskCreateFromAlignmentInput with 20 elements)"},
      {"array of 5", R"(["n","agent",null,null,null])", R"(invalid length 5, expected struct TaskCreateFromAlignmentInput with 20 elements at line 1 column 28)", R"(invalid length 5, expected struct TaskCreateFromAlignmentInput with 20 elements)"},
      {"array of 6", R"(["n","agent",null,null,null,"a1"])", R"(invalid length 6, expected struct TaskCreateFromAlignmentInput with 20 elements at line 1 column 33)", R"(invalid length 6, expected struct TaskCreateFromAlignmentInput with 20 elements)"},
      {"array of 21", R"(["n","agent",null,null,null,"a1","once",null,null,null,null,null,null,null,null,null,null,[],null,false,null])", R"(trailing characters at line 1 column 105)", R"(invalid length 21, expected fewer elements in array)", true},
  });
}

TEST(TaskUpdateInput, only_the_id_is_required) {
  // Apart from the id this is a default record, and it serves as the expected result for the
  // object, the one-element array and the object full of nulls.
  TaskUpdateInput only_id;
  only_id.id = "t";
  EXPECT_TRUE(read_ok<TaskUpdateInput>(R"({"id":"t"})") == only_id);
  EXPECT_TRUE(read_ok<TaskUpdateInput>(R"(["t"])") == only_id);
  // Unlike the create inputs, an update accepts null for tags and worktreeMode, meaning no change
  // was given. The status key is unknown to this record and is skipped, so a status sent this way
  // has no effect on the result.
  EXPECT_TRUE(read_ok<TaskUpdateInput>(R"({"id":"t","name":null,"tags":null,"worktreeMode":null,"status":"done"})") ==
              only_id);
}

TEST(TaskUpdateInput, keeps_blank_texts_and_clear_flags) {
  // Some pairs here pull in different directions, such as a runtime together with its clear flag.
  // The reader accepts them as they are and does not settle which one wins.
  auto const input = read_ok<TaskUpdateInput>(
      R"({"id":"t","cronExpression":"   ","description":"","providerId":"","clearProviderOverride":true,)"
      R"("runtime":"x","clearRuntimeOverride":true,"clearTrigger":false,"clearMcpOverride":true,)"
      R"("mcpEnabledServers":[],"worktreeMode":false,"tags":[],"prompt":"new"})");
  EXPECT_EQ(input.cron_expression, "   ");
  EXPECT_EQ(input.description, "");
  EXPECT_EQ(input.provider_id, "");
  EXPECT_TRUE(input.clear_provider_override);
  EXPECT_TRUE(input.clear_runtime_override);
  // A clear flag is a plain boolean: it may be left out or false, but null is refused, as the
  // malformed cases below show.
  EXPECT_FALSE(input.clear_trigger);
  EXPECT_TRUE(input.clear_mcp_override);
  // An empty list is a given value and must stay distinct from a missing one, even with
  // clearMcpOverride set beside it.
  EXPECT_EQ(input.mcp_enabled_servers, std::vector<std::string>{});
  // Comparing with false demands a value that is present and false; an absent optional would not
  // be equal to it.
  EXPECT_EQ(input.worktree_mode, false);
  EXPECT_EQ(input.tags, std::vector<std::string>{});
  EXPECT_EQ(input.prompt, "new");
  // A text field in an update has three meanings. Three blanks ask for the stored text to be
  // cleared, a missing field such as model keeps what is there, and "new" replaces it. This is why
  // the reader must neither trim blanks nor turn them into absent values.
  EXPECT_EQ(text_change(input.cron_expression), TextChange::clear);
  EXPECT_EQ(text_change(input.model), TextChange::keep);
  EXPECT_EQ(text_change(input.prompt), TextChange::set);
}

TEST(TaskUpdateInput, malformed_inputs_in_both_contexts) {
  // Values are checked as they are read, and the missing id is noticed once the record ends, so
  // {"name":5} reports the bad name. A repeated key is refused at the key itself: in
  // {"id":"t","id":"u"} column 14 is the closing quote of the second id, before its value is read.
  // The array of 30 has false in the slots of clear flags, because null there would raise a type
  // error before the surplus value was reached.
  testing::expect_cases<TaskUpdateInput>({
      {"no id", R"({"name":"x","status":"done"})", R"(missing field `id` at line 1 column 28)", R"(missing field `id`)"},
      {"a bad value wins over the missing id", R"({"name":5})", R"(name: invalid type: integer `5`, expected a string at line 1 column 9)", R"(invalid type: integer `5`, expected a string)"},
      {"empty array", R"([])", R"(invalid length 0, expected struct TaskUpdateInput with 29 elements at line 1 column 2)", R"(invalid length 0, expected struct TaskUpdateInput with 29 elements)"},
      {"clearTrigger null", R"({"id":"t","clearTrigger":null})", R"(clearTrigger: invalid type: null, expected a boolean at line 1 column 29)", R"(invalid type: null, expected a boolean)"},
      {"clear flag a number", R"({"id":"t","clearMcpOverride":1})", R"(clearMcpOverride: invalid type: integer `1`, expected a boolean at line 1 column 30)", R"(invalid type: integer `1`, expected a boolean)"},
      {"nulls of optionals read", R"({"id":"t","worktreeMode":null,"name":null,"tags":null})", R"(ok)", R"(ok)"},
      {"execution mode spelt with a capital", R"({"id":"t","executionMode":"Loop"})", R"(executionMode: unknown variant `Loop`, expected one of `once`, `scheduled`, `recurring`, `loop` at line 1 column 32)", R"(unknown variant `Loop`, expected one of `once`, `scheduled`, `recurring`, `loop`)"},
      {"id a number", R"({"id":7})", R"(id: invalid type: integer `7`, expected a string at line 1 column 7)", R"(invalid type: integer `7`, expected a string)"},
      {"id twice", R"({"id":"t","id":"u"})", R"(duplicate field `id` at line 1 column 14)", std::nullopt},
      {"array of 30", R"(["t",null,null,null,null,null,null,null,null,null,null,null,null,null,false,null,null,false,null,null,null,null,false,null,false,null,null,null,null,null])", R"(trailing characters at line 1 column 150)", R"(invalid length 30, expected fewer elements in array)", true},
  });
}

TEST(BlankTexts, white_space_as_unicode_defines_it) {
  struct Case {
    std::string text;
    bool blank;
  };
  std::vector<Case> const cases = {
      {"", true},
      {" \t\r\n", true},
      {"\u00a0\u2003\u3000", true},  // no-break, em and ideographic spaces
      {"\u200b", false},             // zero-width space is not White_Space
      {" x ", false},
      {"\xff", false},  // not UTF-8
      {std::string(" \0 ", 3), false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_blank(c.text), c.blank);
  }
}

// The status input and the list filter are read from parsed values only.
TEST(UiTaskUpdateStatusInput, reads_from_a_parsed_value) {
  struct Case {
    std::string input;
    std::string message;
  };
  // Id and status are required and the message is optional, so two positional values suffice and
  // four are too many. With {} the id is named, being declared before the status. The status also
  // accepts its object form, and the unknown taskId is skipped.
  std::vector<Case> const cases = {
      {R"({"id":"t","status":"done"})", "ok"},
      {R"({"id":"t","status":{"done":null},"message":null,"taskId":"x"})", "ok"},
      {R"(["t","done"])", "ok"},
      {R"(["t","done","m"])", "ok"},
      {R"({"id":"t"})", "missing field `status`"},
      {"{}", "missing field `id`"},
      {R"({"id":"t","status":"Done"})",
       "unknown variant `Done`, expected one of `todo`, `running`, `verifying`, `done`, `blocked`, `stopped`, "
       "`archived`, `deleted`"},
      {R"({"id":"t","status":null})", "invalid type: null, expected string or map"},
      {R"({"id":"t","status":"done","message":5})", "invalid type: integer `5`, expected a string"},
      {"[]", "invalid length 0, expected struct UiTaskUpdateStatusInput with 3 elements"},
      {R"(["t"])", "invalid length 1, expected struct UiTaskUpdateStatusInput with 3 elements"},
      {R"(["t","done","m",null])", "invalid length 4, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct UiTaskUpdateStatusInput"},
      {"null", "invalid type: null, expected struct UiTaskUpdateStatusInput"},
  };
  // Successful cases yield just "ok", so the loop proves acceptance and wording but not the values
  // stored.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_argument<UiTaskUpdateStatusInput>(c.input).text, c.message);
  }
  // Fills in what the loop leaves open by checking that the three positional values land in id,
  // status and message, in that order.
  auto read = json::from_value<UiTaskUpdateStatusInput>(json::parse(R"(["t","blocked","why"])").value());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (UiTaskUpdateStatusInput{"t", TaskStatus::blocked, "why"}));
}

TEST(TaskListFilter, reads_from_a_parsed_value) {
  struct Case {
    std::string input;
    std::string message;
  };
  // No field is required, so {} and [] are both accepted, where the other records refuse an empty
  // array. There are five slots: five values read, six do not. The key tags is unknown and
  // skipped, whereas tag is a real field and must be a string. A bad status gives the general
  // StatusFilter message, without saying which element was wrong.
  std::vector<Case> const cases = {
      {"{}", "ok"},
      {"[]", "ok"},
      {R"({"tags":["x"],"includeDeleted":null,"includeManaged":null})", "ok"},
      {R"(["ws",["done"],"Tag",true,false])", "ok"},
      {R"(["ws",null,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct TaskListFilter"},
      {"true", "invalid type: boolean `true`, expected struct TaskListFilter"},
      {R"({"status":5})", "data did not match any variant of untagged enum StatusFilter"},
      {R"({"status":["done","Done"]})", "data did not match any variant of untagged enum StatusFilter"},
      {R"({"includeDeleted":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"workspaceId":1,"tag":2})", "invalid type: integer `2`, expected a string"},  // "tag" sorts first
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_argument<TaskListFilter>(c.input).text, c.message);
  }
  // The same status is given once alone and once as a list of one; the reader must accept both
  // shapes inside the filter record.
  auto one = json::from_value<TaskListFilter>(json::parse(R"({"status":"done"})").value());
  auto list = json::from_value<TaskListFilter>(json::parse(R"({"status":["done"]})").value());
  ASSERT_TRUE(one && list);
  // The status is itself optional within the filter, so its presence is checked separately before
  // the lists are reached through it.
  ASSERT_TRUE(one->status && list->status);
  // Just the lists of statuses are compared, since the two filters were written in different
  // shapes.
  EXPECT_EQ(one->status->statuses, list->status->statuses);
  // An empty object sets nothing, so the result must equal a default filter, with no status
  // condition at all.
  EXPECT_EQ(*json::from_value<TaskListFilter>(json::parse("{}").value()), TaskListFilter{});
}

}  // namespace
}  // namespace quillop::task_center

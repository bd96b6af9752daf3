/*
 * Checks that a task record survives reading from a line of JSON and writing back, and that bad
 * lines fail with an exact message and position. The file-level tests split a fixture into lines,
 * pass each through Task::deserialize and to_json_text, and compare the joined result with the
 * expected bytes. Others look into single fixture lines by index, so the order of lines in the
 * fixtures matters. The rest give lines inline to cover the array form, number limits and
 * malformed input.
 */
#include "task_center/task.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "task_center/task_test_support.hpp"

namespace quillop::task_center {
namespace {

using testing::read_fixture;
using testing::read_line;

// Splits at newlines and leaves them out. A final newline adds no empty line, but a blank line in
// the middle does: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // The last line may lack a newline, in which case it runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // For such a last line this puts start one past the size, which ends the loop.
    start = end + 1;
  }
  return lines;
}

// Reads each line of a tasks file and writes the file back as the store would.
std::string rewrite_tasks_file(std::string const& text) {
  std::string out;
  for (auto const& line : lines_of(text)) {
    auto task = Task::deserialize(line);
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // here and the loop goes on. The message needs the conditional because it is evaluated against
    // a result that holds an error only on failure.
    EXPECT_TRUE(task) << line << "\n" << (task ? "" : task.error().render(json::Rendering::with_position));
    // The failed line adds nothing to the output, and the lines after it are still tried.
    if (!task) continue;
    out += task->to_json_text();
    // Each record ends in a newline, the last one too, so a fixture must end with one to come back
    // unchanged.
    out += '\n';
  }
  return out;
}

TEST(TaskRecord, canonical_file_round_trips_byte_for_byte) {
  auto const text = read_fixture("tasks.jsonl");
  // Empty text would be rewritten to empty text and pass the comparison without testing a single
  // record.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(rewrite_tasks_file(text), text);
}

TEST(TaskRecord, canonical_file_holds_every_optional_field) {
  auto const lines = lines_of(read_fixture("tasks.jsonl"));
  ASSERT_FALSE(lines.empty());
  // The first line of the fixture is the one that has to carry every member.
  auto full = Task::deserialize(lines.front());
  ASSERT_TRUE(full);
  auto const value = full->to_json_value();
  // The keys come from the record description of Task, not from a list kept here. Absent optionals
  // are left out of the value, so a newly described optional member fails here until the first
  // fixture line sets it.
  for (auto const& entry : json_record(std::type_identity<Task>{}).entries())
    EXPECT_TRUE(value.as_object().contains(entry.key)) << entry.key;
  ASSERT_TRUE(full->trigger);
  // get_if gives a null pointer when the detector is of another kind, hence the fatal check before
  // the pointer is used.
  auto const* command = std::get_if<CommandDetector>(&full->trigger->detector);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->timeout_ms, 5000u);
  EXPECT_EQ(command->command.cwd, "/home/user/project");
  // The extra parentheses protect the commas in the braces from the macro.
  EXPECT_EQ(full->recurring_window, (RecurringWindow{"Europe/Berlin", "22:00", "06:00"}));
  // This is 2^32 - 1, the largest count a u32 holds, so a narrower or signed type would show up
  // here.
  EXPECT_EQ(full->execution_count, 4294967295u);
  // The size is checked fatally because elements 0 and 3 are read next.
  ASSERT_EQ(full->status_history.size(), 4u);
  EXPECT_EQ(full->status_history[0].from, std::nullopt);
  EXPECT_EQ(full->status_history[3].source, TransitionSource::end_condition);
}

// Input that is accepted but not in the written form must come out normalised, so here the output
// is compared with a separate golden file and not with the input.
TEST(TaskRecord, non_canonical_file_gives_its_golden_output) {
  EXPECT_EQ(rewrite_tasks_file(read_fixture("tasks_noncanonical.jsonl")),
            read_fixture("tasks_noncanonical.golden.jsonl"));
}

TEST(TaskRecord, non_canonical_values_read_as_given) {
  auto const lines = lines_of(read_fixture("tasks_noncanonical.jsonl"));
  ASSERT_GE(lines.size(), 2u);
  auto first = Task::deserialize(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->executor, TaskExecutor::agent);  // the one-member object form
  EXPECT_EQ(first->status, TaskStatus::done);       // a Unicode escape in the spelling
  EXPECT_EQ(first->description, std::nullopt);
  EXPECT_EQ(first->runtime_config, std::nullopt);
  EXPECT_EQ(first->mcp_enabled_servers, std::nullopt);
  auto second = Task::deserialize(lines[1]);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->runtime_config);
  // runtime_config is kept as a free JSON value, so its members are reached by key. Elsewhere the
  // same member holds a plain string.
  EXPECT_EQ(second->runtime_config->at("m"), "second");
  ASSERT_TRUE(second->end_conditions);
  EXPECT_TRUE(second->end_conditions->ai_can_exit);
  ASSERT_TRUE(second->notification);
  EXPECT_TRUE(second->notification->desktop);
  // Absent events must stay absent and not become an empty list, since an empty list would turn
  // off the default notifications.
  EXPECT_EQ(second->notification->events, std::nullopt);
}

TEST(TaskRecord, json_value_shape_orders_members_by_key) {
  auto const lines = lines_of(read_fixture("tasks.jsonl"));
  // The exact count guards index 3, the last line, whose content is spelt out below.
  ASSERT_EQ(lines.size(), 4u);
  auto task = Task::deserialize(lines[3]);
  ASSERT_TRUE(task);
  // Members are sorted by key at each level, so createdAt comes first and, within the trigger,
  // detector precedes source. Empty lists such as tags are written, while absent optionals such as
  // the model are left out. The spaces around "node" are kept, so the executable is not trimmed.
  EXPECT_EQ(json::serialize(task->to_json_value()),
            R"({"createdAt":1,"dispatchAt":1700000000000,"dispatchOrigin":"direct","executionCount":1,)"
            R"("executionMode":"scheduled","executor":"agent","id":"t-cmd","name":"Check",)"
            R"("notification":{"desktop":true,"events":[]},"runtimeConfig":"plain","sessionIds":[],)"
            R"("status":"verifying","statusHistory":[],"tags":[],)"
            R"("trigger":{"detector":{"command":{"args":[],"executable":" node "},"type":"command"},)"
            R"("source":{"type":"time"}},"updatedAt":2,"workspaceId":"ws-1","workspacePath":"/w"})");
  // The same members and values as the text shape.
  EXPECT_EQ(json::parse(task->to_json_text()).value(), task->to_json_value());
}

// Elements of the array form are matched to members by position alone, so inserting or moving a
// member in the record changes what such lines mean.
TEST(TaskRecord, array_form_may_leave_off_deleted_and_deleted_at) {
  // There are 38 elements here out of 40. Counting from 0, the session ids are at 25, the status
  // at 26, the execution count at 32, worktreeMode at 36 and dispatchOrigin at 37, which leaves
  // the last two positions to their defaults.
  std::string const line =
      R"(["t","n","user",null,"w","/p","once",null,null,null,null,null,null,null,null,null,null,null,null,)"
      R"(null,null,null,null,null,null,["s"],"done",["a"],1,2,null,null,3,null,[],null,true,"direct"])";
  auto task = Task::deserialize(line);
  ASSERT_TRUE(task) << task.error().render(json::Rendering::with_position);
  EXPECT_EQ(task->session_ids, std::vector<std::string>{"s"});
  EXPECT_EQ(task->status, TaskStatus::done);
  EXPECT_EQ(task->execution_count, 3u);
  EXPECT_TRUE(task->worktree_mode);
  // The missing positions 38 and 39 give false and no time, just as leaving the members out of an
  // object does.
  EXPECT_FALSE(task->deleted);
  EXPECT_EQ(task->deleted_at, std::nullopt);
}

TEST(TaskRecord, count_and_time_limits) {
  // The text stops after a comma with createdAt still missing, so each use has to add that member
  // and the closing brace.
  std::string const base =
      R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo",)"
      R"("updatedAt":2,"dispatchOrigin":"direct",)";
  // Times are signed, so a moment before the epoch is accepted.
  auto counted = Task::deserialize(base + R"("createdAt":-5,"executionCount":4294967295})");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->execution_count, 4294967295u);
  EXPECT_EQ(counted->created_at, -5);
  // 1.7e12 is a whole number, but its exponent makes it a floating point literal, which is refused
  // for an i64. The matchers leave open how the number is printed and the exact column.
  EXPECT_THAT(read_line<Task>(base + R"("createdAt":1.7e12})"),
              ::testing::AllOf(::testing::StartsWith("invalid type: floating point `"),
                               ::testing::HasSubstr("`, expected i64 at line 1 column ")));
}

TEST(TaskRecord, malformed_lines_fail_with_their_messages) {
  struct Case {
    std::string name;
    std::string line;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"missing status", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct"})", R"(missing field `status` at line 1 column 134)"},
      {"missing id and name names id", R"({"executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct"})", R"(missing field `id` at line 1 column 130)"},
      {"key differing in case is unknown", R"({"id":"t","name":"n","executor":"user","WorkspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct"})", R"(missing field `workspaceId` at line 1 column 150)"},
      {"model given twice", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","model":"a","model":"a"})", R"(duplicate field `model` at line 1 column 169)"},
      {"model given twice, first null", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","model":null,"model":"a"})", R"(duplicate field `model` at line 1 column 170)"},
      {"tags null", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","tags":null})", R"(invalid type: null, expected a sequence at line 1 column 161)"},
      {"worktreeMode null", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","worktreeMode":null})", R"(invalid type: null, expected a boolean at line 1 column 169)"},
      {"count above u32", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","executionCount":4294967296})", R"(invalid value: integer `4294967296`, expected u32 at line 1 column 177)"},
      {"negative count", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","executionCount":-1})", R"(invalid value: integer `-1`, expected u32 at line 1 column 169)"},
      {"count with a fraction", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","executionCount":1.0})", R"(invalid type: floating point `1.0`, expected u32 at line 1 column 170)"},
      {"time beyond i64", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","dispatchAt":9223372036854775808})", R"(invalid value: integer `9223372036854775808`, expected i64 at line 1 column 182)"},
      {"status spelt with a capital", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"Done","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct"})", R"(unknown variant `Done`, expected one of `todo`, `running`, `verifying`, `done`, `blocked`, `stopped`, `archived`, `deleted` at line 1 column 95)"},
      {"status given twice", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"running","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct"})", R"(duplicate field `status` at line 1 column 107)"},
      {"status as a number", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":3,"createdAt":1,"updatedAt":2,"dispatchOrigin":"direct"})", R"(expected value at line 1 column 90)"},
      {"enum object form with a value", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":{"running":true},"createdAt":1,"updatedAt":2,"dispatchOrigin":"direct"})", R"(invalid type: boolean `true`, expected unit at line 1 column 104)"},
      {"required enum null", R"({"id":"t","name":"n","executor":null,"workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct"})", R"(expected value at line 1 column 33)"},
      {"run mode with underscore", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","runMode":"single_session"})", R"(unknown variant `single_session`, expected `single-session` or `new-session` at line 1 column 176)"},
      {"history entry without to", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","statusHistory":[{"at":1,"actor":"user"}]})", R"(missing field `to` at line 1 column 190)"},
      {"history entry without at", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","statusHistory":[{"to":"done","actor":"user"}]})", R"(missing field `at` at line 1 column 195)"},
      {"history entry without actor", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","statusHistory":[{"to":"done","at":1}]})", R"(missing field `actor` at line 1 column 187)"},
      {"history entry array too short", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","statusHistory":[[null,"done",1]]})", R"(invalid length 3, expected struct StatusTransition with 6 elements at line 1 column 182)"},
      {"history source unknown", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","statusHistory":[{"to":"done","at":1,"actor":"user","source":"CLI"}]})", R"(unknown variant `CLI`, expected one of `cli`, `ui`, `watchdog`, `crash`, `scheduler`, `endCondition`, `rerun`, `migration` at line 1 column 216)"},
      {"aiCanExit null", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","endConditions":{"aiCanExit":null}})", R"(invalid type: null, expected a boolean at line 1 column 183)"},
      {"window without end", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","recurringWindow":{"timezone":"UTC","start":"01:00"}})", R"(missing field `end` at line 1 column 202)"},
      {"window as a string", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","recurringWindow":"daily"})", R"(invalid type: string "daily", expected struct RecurringWindow at line 1 column 175)"},
      {"notification event not a string", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","notification":{"events":[1]}})", R"(invalid type: integer `1`, expected a string at line 1 column 177)"},
      {"runtimeConfig malformed", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","runtimeConfig":{"a":}})", R"(expected value at line 1 column 172)"},
      {"unknown member malformed", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","unknown":[1,}})", R"(expected value at line 1 column 164)"},
      {"trailing characters", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct"} x)", R"(trailing characters at line 1 column 152)"},
      {"not an object", R"(5)", R"(invalid type: integer `5`, expected struct Task at line 1 column 1)"},
      {"empty text", R"()", R"(EOF while parsing a value at line 1 column 0)"},
      {"text ending early", R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,"dispatchOrigin":"direct")", R"(EOF while parsing an object at line 1 column 149)"},
      {"array of 20 fails at status", R"(["t","n","user",null,"w","/p","once",null,null,null,null,null,null,null,null,null,null,null,null,null])", R"(invalid length 26, expected struct Task with 40 elements at line 1 column 102)"},
      {"array of 41", R"(["t","n","user",null,"w","/p","once",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,[],"todo",[],1,2,null,null,0,null,[],null,false,"direct",false,null,null])", R"(trailing characters at line 1 column 196)"},
  };
  for (auto const& c : cases) {
    // The trace uses the case name, as the lines are long and differ in small details.
    SCOPED_TRACE(c.name);
    // The whole message is compared, including the column. A status value starts at column 90: the
    // number 3 fails there, at its first character, while "Done" is read as a string first and
    // fails at its closing quote, column 95.
    EXPECT_EQ(read_line<Task>(c.line), c.message);
  }
}

// Duplicates are refused for members the record knows. An unknown key is skipped each time it
// appears, even when its values differ in type, as 1 and [2] do here.
TEST(TaskRecord, unknown_key_given_twice_is_no_failure) {
  auto task = Task::deserialize(
      R"({"id":"t","name":"n","executor":"user","workspaceId":"w","executionMode":"once","status":"todo",)"
      R"("createdAt":1,"updatedAt":2,"dispatchOrigin":"direct","x":1,"x":[2]})");
  EXPECT_TRUE(task);
}

}  // namespace
}  // namespace quillop::task_center

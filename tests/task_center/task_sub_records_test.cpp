/*
 * Checks how the small records around a task are read from JSON and written back, and the rules
 * built on them. Inputs go through rewrite when the written form matters and through read_line
 * when the error text does. The expected strings fix member order, defaults, what is left out when
 * absent, and the exact column of each error. The remaining tests cover the conversion of a
 * deadline to milliseconds, the choice of which status changes notify, and the indented metadata
 * file, whose expected bytes come partly from a fixture.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "task_center/alignment_session_metadata.hpp"
#include "task_center/notification_config.hpp"
#include "task_center/status_transition.hpp"
#include "task_center/task_end_conditions.hpp"
#include "task_center/task_op_error.hpp"
#include "task_center/task_test_support.hpp"

namespace quillop::task_center {
namespace {

using testing::read_fixture;
using testing::read_line;

// Reads `input` from text and writes it back compact.
template <class T>
std::string rewrite(std::string const& input) {
  // A read failure comes back as a string starting with "error: ", so in a comparison with the
  // expected JSON it shows the parser's message instead of stopping the test.
  auto read = json::from_text<T>(input);
  if (!read) return "error: " + read.error().render(json::Rendering::with_position);
  return json::to_text(*read);
}

TEST(StatusTransition, absent_from_is_written_as_null_and_null_optionals_vanish) {
  struct Case {
    std::string input;
    std::string written;
  };
  // An absent `from` is written as null, while an absent message or source is left out. An empty
  // message is a value and stays. Members come back in the record's own order whatever the input
  // order, and the unknown `x` is dropped. The array form follows that same order, from, to, at,
  // actor, message, source, and may end after actor.
  std::vector<Case> const cases = {
      {R"({"to":"todo","at":1,"actor":"user"})", R"({"from":null,"to":"todo","at":1,"actor":"user"})"},
      {R"({"from":null,"to":"todo","at":1,"actor":"user","message":null,"source":null})",
       R"({"from":null,"to":"todo","at":1,"actor":"user"})"},
      {R"({"source":"rerun","message":"","actor":"agent","at":-3,"to":"done","from":"running","x":[1]})",
       R"({"from":"running","to":"done","at":-3,"actor":"agent","message":"","source":"rerun"})"},
      {R"([null,"todo",1,"system"])", R"({"from":null,"to":"todo","at":1,"actor":"system"})"},
      {R"(["todo","done",2,"user","m"])", R"({"from":"todo","to":"done","at":2,"actor":"user","message":"m"})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(rewrite<StatusTransition>(c.input), c.written);
  }
  StatusTransition created;
  created.to = TaskStatus::todo;
  created.at = 1;
  created.actor = TransitionActor::user;
  // The value shape sorts members by key, so actor comes first here, whereas the text shape starts
  // with from. The null `from` is present in both.
  EXPECT_EQ(json::serialize(json::to_value(created)), R"({"actor":"user","at":1,"from":null,"to":"todo"})");
}

TEST(StatusTransition, malformed_entries) {
  struct Case {
    std::string input;
    std::string message;
  };
  std::vector<Case> const cases = {
      {R"({"actor":"user"})", "missing field `to` at line 1 column 16"},
      {R"({"to":"done","actor":"user"})", "missing field `at` at line 1 column 28"},
      {R"({"to":"done","at":1})", "missing field `actor` at line 1 column 20"},
      {R"({"to":"done","at":1,"actor":"user","to":"done"})", "duplicate field `to` at line 1 column 39"},
      {R"({"to":null,"at":1,"actor":"user"})", "expected value at line 1 column 7"},
      {R"({"to":"done","at":"1","actor":"user"})", "invalid type: string \"1\", expected i64 at line 1 column 21"},
      {"[]", "invalid length 0, expected struct StatusTransition with 6 elements at line 1 column 2"},
      {R"(["todo"])", "invalid length 1, expected struct StatusTransition with 6 elements at line 1 column 8"},
      {R"([null,"todo",1])", "invalid length 3, expected struct StatusTransition with 6 elements at line 1 column 15"},
      {R"([null,"todo",1,"user",null,null,1])", "trailing characters at line 1 column 33"},
      {R"("todo")", "invalid type: string \"todo\", expected struct StatusTransition at line 1 column 6"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_line<StatusTransition>(c.input), c.message);
  }
}

TEST(TaskEndConditions, no_member_is_required_and_ai_can_exit_is_always_written) {
  struct Case {
    std::string input;
    std::string written;
  };
  // Zero executions and a deadline of -1 are kept as values, while null counts as absent and is
  // not written. The array order is deadline, maxExecutions, aiCanExit, so [5,null,false] sets the
  // first and the last.
  std::vector<Case> const cases = {
      {"{}", R"({"aiCanExit":true})"},
      {"[]", R"({"aiCanExit":true})"},
      {R"({"deadline":null,"maxExecutions":null})", R"({"aiCanExit":true})"},
      {R"({"aiCanExit":false,"maxExecutions":0,"deadline":-1})", R"({"deadline":-1,"maxExecutions":0,"aiCanExit":false})"},
      {R"([5,null,false])", R"({"deadline":5,"aiCanExit":false})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(rewrite<TaskEndConditions>(c.input), c.written);
  }
  // Leaving aiCanExit out gives true, but an explicit null is an error, unlike null for the two
  // optional members.
  EXPECT_EQ(read_line<TaskEndConditions>(R"({"aiCanExit":null})"),
            "invalid type: null, expected a boolean at line 1 column 17");
  EXPECT_EQ(read_line<TaskEndConditions>(R"({"maxExecutions":-1})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 19");
  EXPECT_EQ(read_line<TaskEndConditions>("5"), "invalid type: integer `5`, expected struct TaskEndConditions at line 1 column 1");
  // Three elements fill the record, so the fourth is reported at its own position, column 11, and
  // not as a wrong length.
  EXPECT_EQ(read_line<TaskEndConditions>("[1,2,true,4]"), "trailing characters at line 1 column 11");
}

TEST(TaskEndConditions, cron_deadline_becomes_whole_milliseconds) {
  struct Case {
    std::int64_t unix_seconds;
    std::uint32_t nanosecond;
    std::int64_t milliseconds;
  };
  // The result is seconds times 1000 plus the whole milliseconds in the nanosecond part. For -1 s
  // and 999'999 ns the instant is -999.000001 ms: the sum is -1000 + 0 = -1000, whereas cutting
  // the fraction off towards zero would give -999.
  std::vector<Case> const cases = {
      {1700000000, 0, 1700000000000},
      {1700000000, 999'999, 1700000000000},  // below a millisecond: dropped
      {1700000000, 1'000'000, 1700000000001},
      {1700000000, 999'999'999, 1700000000999},
      {-1, 999'999, -1000},                   // before the epoch: still towards the past
      {253402300799, 999'999'999, 253402300799999},  // 9999-12-31T23:59:59.999999999Z
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    auto const converted =
        TaskEndConditions::from(time::UtcDateTime{.unix_seconds = c.unix_seconds, .nanosecond = c.nanosecond}, 3u, false);
    EXPECT_EQ(converted.deadline, c.milliseconds);
    EXPECT_EQ(converted.max_executions, 3u);
    EXPECT_FALSE(converted.ai_can_exit);
  }
  auto const far = time::parse_rfc3339_utc("9999-12-31T23:59:59Z");
  // The parse result is dereferenced below, so a failure has to end the test here.
  ASSERT_TRUE(far);
  EXPECT_EQ(TaskEndConditions::from(*far, std::nullopt, true).deadline, 253402300799000);
  // Two absent limits with ai_can_exit true equal a default-constructed record, the same state
  // that reading {} gives.
  EXPECT_EQ(TaskEndConditions::from(std::nullopt, std::nullopt, true), TaskEndConditions{});
}

TEST(NotificationConfig, defaults_when_members_are_left_out) {
  struct Case {
    std::string input;
    std::string written;
  };
  // A null `events` reads as absent and is not written, but an empty list is kept. The two must
  // stay apart, because an absent list means the default keys and an empty one means no
  // notification. Event names are not checked on reading, so "nonsense" survives the round trip.
  std::vector<Case> const cases = {
      {"{}", R"({"desktop":true})"},
      {"[]", R"({"desktop":true})"},
      {R"({"events":null})", R"({"desktop":true})"},
      {R"({"desktop":false})", R"({"desktop":false})"},
      {R"({"events":[]})", R"({"desktop":true,"events":[]})"},
      {R"([false,["done","nonsense"]])", R"({"desktop":false,"events":["done","nonsense"]})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(rewrite<NotificationConfig>(c.input), c.written);
  }
  EXPECT_EQ(read_line<NotificationConfig>(R"({"desktop":null})"),
            "invalid type: null, expected a boolean at line 1 column 15");
  EXPECT_EQ(read_line<NotificationConfig>(R"({"events":"done"})"),
            "invalid type: string \"done\", expected a sequence at line 1 column 16");
}

TEST(NotificationConfig, event_keys_decide_which_changes_notify) {
  // Builds a change out of running with a user as actor, so that the cases differ in the target
  // status and the source. Passing nullopt as the source makes a change without one, while leaving
  // the argument out gives ui.
  auto const change = [](TaskStatus to, std::optional<TransitionSource> source = TransitionSource::ui) {
    StatusTransition out;
    out.from = TaskStatus::running;
    out.to = to;
    out.at = 1;
    out.actor = TransitionActor::user;
    out.source = source;
    return out;
  };
  auto const config = [](std::string const& text) {
    return std::optional<NotificationConfig>(json::from_text<NotificationConfig>(text).value());
  };
  struct Case {
    std::string name;
    std::optional<NotificationConfig> config;
    StatusTransition change;
    bool raises;
  };
  // A stop caused by an end condition has its own key, which replaces "stopped". It therefore
  // notifies by default, where a plain stop does not, and a list holding just "stopped" does not
  // match it. A given events list replaces the defaults: with ["stopped"], done no longer
  // notifies. Running has no key, so even listing "running" has no effect.
  std::vector<Case> const cases = {
      {"defaults: done", std::nullopt, change(TaskStatus::done), true},
      {"defaults: blocked", std::nullopt, change(TaskStatus::blocked), true},
      {"defaults: stopped", std::nullopt, change(TaskStatus::stopped), false},
      {"defaults: verifying", std::nullopt, change(TaskStatus::verifying), false},
      {"defaults: end condition", std::nullopt, change(TaskStatus::stopped, TransitionSource::end_condition), true},
      {"defaults: running has no key", std::nullopt, change(TaskStatus::running), false},
      {"defaults without source", std::nullopt, change(TaskStatus::done, std::nullopt), true},
      {"desktop off keeps default keys", config(R"({"desktop":false})"), change(TaskStatus::done), true},
      {"no events", config(R"({"events":[]})"), change(TaskStatus::done), false},
      {"only stopped", config(R"({"events":["stopped"]})"), change(TaskStatus::stopped), true},
      {"only stopped, by end condition", config(R"({"events":["stopped"]})"),
       change(TaskStatus::stopped, TransitionSource::end_condition), false},
      {"only stopped, done", config(R"({"events":["stopped"]})"), change(TaskStatus::done), false},
      {"a status without key never matches", config(R"({"events":["running","todo"]})"), change(TaskStatus::running),
       false},
      {"verifying listed", config(R"({"events":["verifying"]})"), change(TaskStatus::verifying), true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // This answers whether the change is a notifying one, apart from where it is shown: with
    // desktop off and no list, done still gives true. The desktop switch is read by
    // shows_on_desktop.
    EXPECT_EQ(raises_notification(c.config, c.change), c.raises);
  }
  EXPECT_EQ(notification_event_key(change(TaskStatus::stopped, TransitionSource::end_condition)), "endCondition");
  EXPECT_EQ(notification_event_key(change(TaskStatus::archived)), std::nullopt);
  EXPECT_TRUE(shows_on_desktop(std::nullopt));
  // An empty events list leaves the desktop switch at its default of true, so the two settings do
  // not influence each other.
  EXPECT_TRUE(shows_on_desktop(config(R"({"events":[]})")));
  EXPECT_FALSE(shows_on_desktop(config(R"({"desktop":false})")));
}

TEST(AlignmentSessionMetadata, file_text_has_golden_bytes_and_reads_back) {
  AlignmentSessionMetadata metadata;
  metadata.workspace_id = "ws-1";
  metadata.workspace_path = "/home/user/my \"project\"";
  metadata.created_at = 1767200000000;
  auto const golden = read_fixture("metadata.json");
  // Writing and reading are checked against the same bytes, so a change made to both sides alike
  // would still be noticed.
  EXPECT_EQ(metadata.to_file_text(), golden);
  auto read = AlignmentSessionMetadata::from_file_text(golden);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, metadata);

  auto with_thought = metadata;
  with_thought.source_thought_id = "th-1";
  // The optional thought id goes between workspacePath and createdAt. The text is indented by two
  // spaces and ends at the brace without a newline.
  EXPECT_EQ(with_thought.to_file_text(),
            "{\n  \"workspaceId\": \"ws-1\",\n  \"workspacePath\": \"/home/user/my \\\"project\\\"\",\n"
            "  \"sourceThoughtId\": \"th-1\",\n  \"createdAt\": 1767200000000\n}");
}

TEST(AlignmentSessionMetadata, reading_the_file) {
  auto read = AlignmentSessionMetadata::from_file_text(R"({"workspaceId":"w","workspacePath":"/p","createdAt":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->source_thought_id, std::nullopt);
  // Turns either outcome into a string, so accepted and refused texts can be checked with the same
  // comparison.
  auto const message = [](std::string const& text) {
    auto result = AlignmentSessionMetadata::from_file_text(text);
    return result ? std::string("ok") : result.error().render(json::Rendering::with_position);
  };
  EXPECT_EQ(message(R"({"workspaceId":"w","workspacePath":"/p"})"), "missing field `createdAt` at line 1 column 40");
  EXPECT_EQ(message("{\n  \"workspaceId\": \"w\",\n  \"workspaceId\": \"w\"\n}"),
            "duplicate field `workspaceId` at line 3 column 15");
  EXPECT_EQ(message(R"(["w","/p",null,1])"), "ok");
  // The null holds the place of the thought id, so the first element not found is createdAt at
  // index 3.
  EXPECT_EQ(message(R"(["w","/p",null])"),
            "invalid length 3, expected struct AlignmentSessionMetadata with 4 elements at line 1 column 15");
  // Here the array ends before the thought id, and the length given is 2, not 3. In array form
  // even this optional member needs its place filled, although the object form may omit it.
  EXPECT_EQ(message(R"(["w","/p"])"),
            "invalid length 2, expected struct AlignmentSessionMetadata with 4 elements at line 1 column 10");
  // Whitespace after the closing brace is accepted, but a further brace is not.
  EXPECT_EQ(message("{\"workspaceId\":\"w\",\"workspacePath\":\"/p\",\"createdAt\":1}\n\n  "), "ok");
  EXPECT_EQ(message(R"({"workspaceId":"w","workspacePath":"/p","createdAt":1}})"),
            "trailing characters at line 1 column 55");
}

TEST(TaskOpError, compact_text_is_the_error_text) {
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((TaskOpError{"not_found", "task not found: t-1"}.to_text()), read_fixture("task_op_error.golden.txt"));
  // Quotes, the newline and the tab are escaped, while the slash and the non-ASCII character are
  // written as they are.
  EXPECT_EQ((TaskOpError{"invalid", "name \"x\"\nis\tbad / 名"}.to_text()),
            R"({"code":"invalid","message":"name \"x\"\nis\tbad / 名"})");
}

}  // namespace
}  // namespace quillop::task_center

/*
 * Checks how the task enums and StatusFilter are written to and read from JSON. Readers are
 * exercised along two routes, straight from text and from a value parsed beforehand, because the
 * two word their errors differently and only the text route reports a line and column. Accepted
 * spellings come first, then the exact messages for refused input, then StatusFilter, which takes
 * one status or a list of them. The messages are compared as whole strings, so adding, renaming or
 * reordering an enum member changes expectations in several tests here.
 */
#include "task_center/task_enums.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "task_center/task_test_support.hpp"

namespace quillop::task_center {
namespace {

using testing::read_line;

// Takes each pair through four checks: enum to spelling, enum to JSON text, JSON text back to
// enum, and parsed string back to enum. An ASSERT that fails leaves this function, so the
// remaining members of that enum go unchecked while the calling test carries on with its next
// enum.
template <class E>
void expect_spellings(std::vector<std::pair<E, std::string>> const& members) {
  for (auto const& [value, text] : members) {
    SCOPED_TRACE(text);
    EXPECT_EQ(spelling(value), text);
    // Adding bare quotes is enough to build the JSON form, since none of the listed spellings
    // holds a character that JSON must escape.
    EXPECT_EQ(json::to_text(value), "\"" + text + "\"");
    auto read = json::from_text<E>("\"" + text + "\"");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, value);
    auto from_value = json::from_value<E>(boost::json::value(text));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, value);
  }
}

TEST(TaskEnums, every_member_has_its_one_spelling) {
  // The enum type is named explicitly because a braced list cannot deduce E. Nothing walks the
  // enum itself, so a new member is covered once it is added to this list.
  expect_spellings<TaskStatus>({{TaskStatus::todo, "todo"},
                                {TaskStatus::running, "running"},
                                {TaskStatus::verifying, "verifying"},
                                {TaskStatus::done, "done"},
                                {TaskStatus::blocked, "blocked"},
                                {TaskStatus::stopped, "stopped"},
                                {TaskStatus::archived, "archived"},
                                {TaskStatus::deleted, "deleted"}});
  expect_spellings<TaskExecutor>({{TaskExecutor::user, "user"}, {TaskExecutor::agent, "agent"}});
  expect_spellings<TaskExecutionMode>({{TaskExecutionMode::once, "once"},
                                       {TaskExecutionMode::scheduled, "scheduled"},
                                       {TaskExecutionMode::recurring, "recurring"},
                                       {TaskExecutionMode::loop, "loop"}});
  // Spellings cannot be derived from the enumerator names by one rule: new_session becomes
  // "new-session", end_condition becomes "endCondition", and stop_failed keeps its underscore.
  expect_spellings<TaskRunMode>(
      {{TaskRunMode::single_session, "single-session"}, {TaskRunMode::new_session, "new-session"}});
  expect_spellings<TaskDispatchOrigin>({{TaskDispatchOrigin::direct, "direct"},
                                        {TaskDispatchOrigin::ai_aligned, "ai-aligned"},
                                        {TaskDispatchOrigin::attached_session, "attached-session"}});
  expect_spellings<TransitionActor>(
      {{TransitionActor::system, "system"}, {TransitionActor::user, "user"}, {TransitionActor::agent, "agent"}});
  expect_spellings<TransitionSource>({{TransitionSource::cli, "cli"},
                                      {TransitionSource::ui, "ui"},
                                      {TransitionSource::watchdog, "watchdog"},
                                      {TransitionSource::crash, "crash"},
                                      {TransitionSource::scheduler, "scheduler"},
                                      {TransitionSource::end_condition, "endCondition"},
                                      {TransitionSource::rerun, "rerun"},
                                      {TransitionSource::migration, "migration"}});
  expect_spellings<TaskExecutionState>({{TaskExecutionState::checking, "checking"},
                                        {TaskExecutionState::running, "running"},
                                        {TaskExecutionState::stopping, "stopping"},
                                        {TaskExecutionState::stop_failed, "stop_failed"}});
}

// The text form is separate from the JSON spelling: once is written "once" in JSON but "Once"
// here, and the JSON reader matches case exactly.
TEST(TaskEnums, execution_modes_have_text_forms) {
  EXPECT_EQ(text_form(TaskExecutionMode::once), "Once");
  EXPECT_EQ(text_form(TaskExecutionMode::scheduled), "Scheduled");
  EXPECT_EQ(text_form(TaskExecutionMode::recurring), "Recurring");
  EXPECT_EQ(text_form(TaskExecutionMode::loop), "Loop");
}

// The unknown-variant message names each enum's spellings in declared order.
TEST(TaskEnums, unknown_spellings_list_the_accepted_ones) {
  // The argument is an empty tag that carries the enum type, so one lambda serves enums of
  // different types without needing a value of any of them.
  auto const unknown = [](auto tag) {
    using E = typename decltype(tag)::type;
    auto read = json::from_value<E>(boost::json::value("nope"));
    // A read that unexpectedly succeeds comes back as "ok", which then fails the comparison
    // instead of asking a successful result for its error.
    return read ? std::string("ok") : read.error().message();
  };
  EXPECT_EQ(unknown(std::type_identity<TaskStatus>{}),
            "unknown variant `nope`, expected one of `todo`, `running`, `verifying`, `done`, `blocked`, "
            "`stopped`, `archived`, `deleted`");
  // With exactly two members the message joins them with "or"; from three members on it switches
  // to "expected one of" and a comma-separated list.
  EXPECT_EQ(unknown(std::type_identity<TaskExecutor>{}), "unknown variant `nope`, expected `user` or `agent`");
  EXPECT_EQ(unknown(std::type_identity<TaskExecutionMode>{}),
            "unknown variant `nope`, expected one of `once`, `scheduled`, `recurring`, `loop`");
  EXPECT_EQ(unknown(std::type_identity<TaskRunMode>{}),
            "unknown variant `nope`, expected `single-session` or `new-session`");
  EXPECT_EQ(unknown(std::type_identity<TaskDispatchOrigin>{}),
            "unknown variant `nope`, expected one of `direct`, `ai-aligned`, `attached-session`");
  EXPECT_EQ(unknown(std::type_identity<TransitionActor>{}),
            "unknown variant `nope`, expected one of `system`, `user`, `agent`");
  EXPECT_EQ(unknown(std::type_identity<TransitionSource>{}),
            "unknown variant `nope`, expected one of `cli`, `ui`, `watchdog`, `crash`, `scheduler`, "
            "`endCondition`, `rerun`, `migration`");
}

TEST(TaskEnums, malformed_statuses_in_both_contexts) {
  // Starts with "one of" so that it can follow "expected " directly in the messages built below.
  std::string const list =
      "one of `todo`, `running`, `verifying`, `done`, `blocked`, `stopped`, `archived`, `deleted`";
  struct Case {
    std::string name;
    std::string input;
    std::string text;   // read directly from text: message and position
    std::string value;  // read from a parsed value: message alone
  };
  // Strings are matched without trimming or case folding, and the column is that of the closing
  // quote: "Done" with its quotes is six characters, hence column 6. For other kinds of input the
  // text route says just "expected value", while the value route names the type it met. An object
  // must hold a single member whose value is null; in {"running":true} the fault is reported at
  // column 15, where true ends.
  std::vector<Case> const cases = {
      {"capitalised", R"("Done")", "unknown variant `Done`, expected " + list + " at line 1 column 6",
       "unknown variant `Done`, expected " + list},
      {"upper case", R"("DONE")", "unknown variant `DONE`, expected " + list + " at line 1 column 6",
       "unknown variant `DONE`, expected " + list},
      {"leading blank", R"(" done")", "unknown variant ` done`, expected " + list + " at line 1 column 7",
       "unknown variant ` done`, expected " + list},
      {"a number", "3", "expected value at line 1 column 1", "invalid type: integer `3`, expected string or map"},
      {"null", "null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {"a boolean", "true", "expected value at line 1 column 1", "invalid type: boolean `true`, expected string or map"},
      {"an array", R"(["done"])", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
      {"empty object", "{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {"two members", R"({"running":null,"done":null})", "expected value at line 1 column 15",
       "invalid value: map, expected map with a single key"},
      {"member with a value", R"({"running":true})",
       "invalid type: boolean `true`, expected unit at line 1 column 15",
       "invalid type: boolean `true`, expected unit"},
      {"unknown member", R"({"Running":null})", "unknown variant `Running`, expected " + list + " at line 1 column 10",
       "unknown variant `Running`, expected " + list},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_line<TaskStatus>(c.input), c.text);
    EXPECT_EQ(testing::read_argument<TaskStatus>(c.input).text, c.value);
  }
  // Stands outside the table because {5:null} is not valid JSON, so there is no parsed value to
  // read it from.
  EXPECT_EQ(read_line<TaskStatus>(R"({5:null})"), "key must be a string at line 1 column 2");
}

TEST(TaskEnums, object_form_and_escapes_read_like_the_string) {
  for (std::string const input : {R"({"running":null})", R"({ "running" : null })", R"("\u0072unning")"}) {
    SCOPED_TRACE(input);
    auto from_text = json::from_text<TaskStatus>(input);
    ASSERT_TRUE(from_text);
    EXPECT_EQ(*from_text, TaskStatus::running);
    auto parsed = json::parse(input);
    ASSERT_TRUE(parsed);
    auto from_value = json::from_value<TaskStatus>(*parsed);
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, TaskStatus::running);
  }
}

TEST(TaskEnums, optional_enum_reads_null_as_absent) {
  auto absent = json::from_text<std::optional<TaskRunMode>>("null");
  // Two layers are checked: the read itself succeeds, and the optional inside it is empty. Without
  // the optional, null is an error for an enum.
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
}

TEST(StatusFilter, reads_one_status_or_a_list) {
  struct Case {
    std::string input;
    StatusFilter expected;
  };
  std::vector<Case> const cases = {
      {R"("blocked")", {StatusFilter::Shape::one, {TaskStatus::blocked}}},
      {R"({"blocked":null})", {StatusFilter::Shape::one, {TaskStatus::blocked}}},
      {R"(["done","todo","done"])", {StatusFilter::Shape::list, {TaskStatus::done, TaskStatus::todo, TaskStatus::done}}},
      {"[]", {StatusFilter::Shape::list, {}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    auto read = json::from_value<StatusFilter>(json::parse(c.input).value());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.expected);
  }
  EXPECT_TRUE((StatusFilter{StatusFilter::Shape::list, {TaskStatus::done, TaskStatus::todo}}.matches(TaskStatus::todo)));
  EXPECT_FALSE((StatusFilter{StatusFilter::Shape::list, {}}.matches(TaskStatus::todo)));
}

TEST(StatusFilter, anything_else_matches_no_variant) {
  // One bad element spoils the whole list, and whatever the inner cause, the same general message
  // comes out. Null is refused as well; leaving the filter out is a matter for the record that
  // holds it.
  for (std::string const input : {R"(["done","Done"])", "5", R"("Done")", "null", R"({"done":1})", R"([["done"]])"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(testing::read_argument<StatusFilter>(input).text,
              "data did not match any variant of untagged enum StatusFilter");
  }
}

}  // namespace
}  // namespace quillop::task_center

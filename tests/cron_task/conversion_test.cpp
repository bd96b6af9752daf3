/*
 * Checks two conversions row by row: a stored cron configuration becomes the input that creates a
 * task, and a JSON patch becomes a task update. Each table row starts from a fresh base value,
 * changes what it is about and compares the result or the exact refusal text, so rows do not
 * depend on one another. The workspace test is the exception to working purely in memory: it
 * writes a config.json into the data folder, which the conversion consults for agents, and removes
 * it before its last check.
 */
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cron_task/manager.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "support/scratch.hpp"
#include "time/rfc3339.hpp"

namespace quillop::cron_task {
namespace {

using task_center::TaskCreateDirectInput;
using task_center::TaskExecutionMode;
using task_center::TaskUpdateInput;

// The starting point for the configuration tests. Fields left unset here matter too: rows with an
// empty arrange step check what the conversion makes of no provider, no permission mode and no
// deadline. Changing a value here therefore changes what those rows prove.
CronTaskConfig base_config() {
  CronTaskConfig config;
  config.workspace_path = "/work/space";
  config.session_id = "";
  config.prompt = "Summarise the inbox";
  config.interval_minutes = 30;
  config.run_mode = RunMode::new_session;
  return config;
}

// Gets the expected wording from the date reader itself, so the refusal tables fix only the text
// put in front of it and survive a rewording of the reader's messages. Text that does parse gives
// the marker "parsed", which lets a test notice that its bad example was accepted after all.
std::string describe_at_fault(std::string_view text) {
  auto parsed = time::parse_rfc3339_utc(text);
  return parsed ? std::string("parsed") : std::string(time::describe(parsed.error()));
}

// The floor of five minutes belongs to the plain interval only: with no schedule 0 and 1 both
// become 5 and 7 stays 7, while an explicit every-schedule of 1 minute stays 1.
TEST(CronConfigConversion, schedules_become_execution_modes) {
  struct Case {
    std::string name;
    std::optional<CronSchedule> schedule;
    // Rows that carry a schedule pass 30 here on purpose. It differs from what they expect, so an
    // interval leaking past the schedule would show up as 30.
    std::uint32_t interval = 30;
    std::function<void(TaskCreateDirectInput const&)> check;
  };
  // One row's check captures this by reference, so it has to be declared before the table and
  // outlive the loop that runs the checks.
  task_center::RecurringWindow const window{.timezone = "UTC", .start = "08:00", .end = "20:00"};
  std::vector<Case> const cases = {
      {"no schedule and one minute is raised to five", std::nullopt, 1,
       [](TaskCreateDirectInput const& in) {
         EXPECT_EQ(in.execution_mode, TaskExecutionMode::recurring);
         EXPECT_EQ(in.interval_minutes, 5u);
       }},
      {"no schedule and zero minutes is raised to five", std::nullopt, 0,
       [](TaskCreateDirectInput const& in) { EXPECT_EQ(in.interval_minutes, 5u); }},
      {"no schedule and seven minutes stays", std::nullopt, 7,
       [](TaskCreateDirectInput const& in) {
         EXPECT_EQ(in.interval_minutes, 7u);
         EXPECT_FALSE(in.cron_expression.has_value());
         EXPECT_FALSE(in.dispatch_at.has_value());
       }},
      {"every keeps one minute, its start and window",
       EverySchedule{.minutes = 1, .start_at = "07:15", .catch_up_window = window}, 30,
       [&](TaskCreateDirectInput const& in) {
         EXPECT_EQ(in.execution_mode, TaskExecutionMode::recurring);
         // The schedule's own minute wins over the configuration's 30 and is not raised to five.
         EXPECT_EQ(in.interval_minutes, 1u);
         EXPECT_EQ(in.start_at, "07:15");
         EXPECT_EQ(in.recurring_window, window);
       }},
      {"cron carries its expression and zone, no interval",
       CronExpressionSchedule{.expr = " 0 9 * * * ", .tz = "Asia/Tokyo"}, 30,
       [](TaskCreateDirectInput const& in) {
         EXPECT_EQ(in.execution_mode, TaskExecutionMode::recurring);
         // The blanks around the expression survive: this conversion hands the text on as written
         // and does not trim it.
         EXPECT_EQ(in.cron_expression, " 0 9 * * * ");
         EXPECT_EQ(in.cron_timezone, "Asia/Tokyo");
         // The configuration still says 30 minutes; a cron task must not carry both an expression
         // and an interval.
         EXPECT_FALSE(in.interval_minutes.has_value());
       }},
      {"at with an offset is a dispatch instant", AtSchedule{.at = "2025-03-01T09:00:00+08:00"}, 30,
       [](TaskCreateDirectInput const& in) {
         EXPECT_EQ(in.execution_mode, TaskExecutionMode::scheduled);
         // Milliseconds since the Unix epoch: 09:00 at +08:00 is 01:00 UTC, which is 1740790800
         // seconds. The next row adds a fraction of .2509 to the same instant and expects 250 at
         // the end, so digits below a millisecond are cut; rounding would give 251.
         EXPECT_EQ(in.dispatch_at, 1740790800000);
         EXPECT_FALSE(in.interval_minutes.has_value());
       }},
      {"at keeps milliseconds, dropping what is below",
       AtSchedule{.at = "2025-03-01T01:00:00.2509Z"}, 30,
       [](TaskCreateDirectInput const& in) { EXPECT_EQ(in.dispatch_at, 1740790800250); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    CronTaskConfig config = base_config();
    config.schedule = c.schedule;
    config.interval_minutes = c.interval;
    auto const input = task_input_from_cron_config(config);
    // A failed ASSERT leaves the whole test, so later rows do not run; it has to be fatal because
    // the next line dereferences the result. The streamed error() is evaluated only when the
    // assertion fails, which is the only time there is an error to read.
    ASSERT_TRUE(input.has_value()) << input.error();
    c.check(*input);
  }
}

// Refusals are compared as whole strings, so any change of wording in the conversion has to be
// made here as well.
TEST(CronConfigConversion, refusals_name_what_is_retired_or_wrong) {
  struct Case {
    std::string name;
    // Edits a fresh copy of the base configuration, which would convert successfully if left
    // alone; the refusal therefore comes from this edit.
    std::function<void(CronTaskConfig&)> arrange;
    std::string error;
  };
  // The provider environment row also sets the subscription intent, which is accepted on its own
  // in the next test. Expecting the credential refusal shows that the mere presence of an
  // environment, even an empty one, is enough to refuse.
  std::vector<Case> const cases = {
      {"loop", [](CronTaskConfig& c) { c.schedule = LoopSchedule{}; },
       "Loop scheduling is retired; create a Session Goal"},
      {"at that is not a date-time",
       [](CronTaskConfig& c) { c.schedule = AtSchedule{.at = "tomorrow"}; },
       "invalid at schedule: " + describe_at_fault("tomorrow")},
      {"at without an offset",
       [](CronTaskConfig& c) { c.schedule = AtSchedule{.at = "2025-03-01T09:00:00"}; },
       "invalid at schedule: " + describe_at_fault("2025-03-01T09:00:00")},
      {"provider environment, even with the subscription",
       [](CronTaskConfig& c) {
         c.provider_env = TaskProviderEnv{};
         c.provider_intent = ProviderIntent::subscription;
       },
       "Credential snapshots are retired; create the task with providerId"},
      {"explicit provider",
       [](CronTaskConfig& c) { c.provider_intent = ProviderIntent::explicit_provider; },
       "Explicit provider snapshots are retired; use providerId"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    CronTaskConfig config = base_config();
    c.arrange(config);
    EXPECT_EQ(test_support::error_of(task_input_from_cron_config(config)), c.error);
  }
  // The fault descriptions themselves are the date reader's; they must not be empty.
  EXPECT_NE(describe_at_fault("tomorrow"), "parsed");
}

// Each row pairs an edit of the base configuration with a check of the few input fields that edit
// should affect.
TEST(CronConfigConversion, fields_of_the_input) {
  struct Case {
    std::string name;
    std::function<void(CronTaskConfig&)> arrange;
    std::function<void(TaskCreateDirectInput const&)> check;
  };
  std::vector<Case> const cases = {
      {"subscription ignores the given provider",
       [](CronTaskConfig& c) {
         // The subscription intent decides the provider by itself: the result is its fixed id, and
         // the "x" given beside it is dropped.
         c.provider_intent = ProviderIntent::subscription;
         c.provider_id = "x";
       },
       [](TaskCreateDirectInput const& in) { EXPECT_EQ(in.provider_id, "anthropic-sub"); }},
      {"following the agent keeps the provider", [](CronTaskConfig& c) { c.provider_id = "x"; },
       [](TaskCreateDirectInput const& in) { EXPECT_EQ(in.provider_id, "x"); }},
      {"following the agent without a provider", [](CronTaskConfig&) {},
       [](TaskCreateDirectInput const& in) { EXPECT_FALSE(in.provider_id.has_value()); }},
      {"single session trims the session",
       [](CronTaskConfig& c) {
         c.run_mode = RunMode::single_session;
         // Mixed blanks on both sides, a tab included, so trimming spaces alone would not pass.
         c.session_id = "  s-42 \t";
       },
       [](TaskCreateDirectInput const& in) {
         EXPECT_EQ(in.preselected_session_id, "s-42");
         EXPECT_EQ(in.run_mode, task_center::TaskRunMode::single_session);
       }},
      {"single session with a blank session",
       [](CronTaskConfig& c) {
         c.run_mode = RunMode::single_session;
         c.session_id = "   ";
       },
       [](TaskCreateDirectInput const& in) {
         // Three blanks trim down to nothing, and nothing is stored as an absent session rather
         // than as an empty id.
         EXPECT_FALSE(in.preselected_session_id.has_value());
       }},
      {"new session ignores the session", [](CronTaskConfig& c) { c.session_id = "s-42"; },
       [](TaskCreateDirectInput const& in) {
         // The same session id that a single-session task would keep is dropped here, because the
         // run mode decides whether it is looked at.
         EXPECT_FALSE(in.preselected_session_id.has_value());
         EXPECT_EQ(in.run_mode, task_center::TaskRunMode::new_session);
       }},
      {"empty permission mode is none", [](CronTaskConfig&) {},
       [](TaskCreateDirectInput const& in) { EXPECT_FALSE(in.permission_mode.has_value()); }},
      {"permission mode kept", [](CronTaskConfig& c) { c.permission_mode = "plan"; },
       [](TaskCreateDirectInput const& in) { EXPECT_EQ(in.permission_mode, "plan"); }},
      {"end conditions always present",
       [](CronTaskConfig& c) {
         // The last representable moments of the year 9999, with a fraction finer than a
         // millisecond. Cutting .9999 to 999 gives 253402300799999; rounding up would give
         // 253402300800000, which is already the year 10000.
         c.end_conditions =
             EndConditions{.deadline = *time::parse_rfc3339_utc("9999-12-31T23:59:59.9999Z"),
                           .max_executions = 4,
                           .ai_can_exit = false};
       },
       [](TaskCreateDirectInput const& in) {
         // Inside a lambda a failed ASSERT returns from the lambda only: it protects the
         // dereferences below, and the loop still goes on to the next row.
         ASSERT_TRUE(in.end_conditions.has_value());
         EXPECT_EQ(in.end_conditions->deadline, 253402300799999);
         EXPECT_EQ(in.end_conditions->max_executions, 4u);
         EXPECT_FALSE(in.end_conditions->ai_can_exit);
       }},
      {"no deadline", [](CronTaskConfig&) {},
       [](TaskCreateDirectInput const& in) {
         // The base configuration names no end conditions, yet the input still carries the block;
         // only the deadline inside it is absent.
         ASSERT_TRUE(in.end_conditions.has_value());
         EXPECT_FALSE(in.end_conditions->deadline.has_value());
       }},
      {"what is carried over",
       [](CronTaskConfig& c) {
         c.model = "m";
         c.runtime = "rt";
         c.runtime_config = boost::json::value{{"a", true}};
         c.mcp_enabled_servers = std::vector<std::string>{"git"};
         c.managed_kind = "memory_gardener";
         c.notify_enabled = false;
         c.tab_id = "tab-1";
         // Leading blanks, the inner line break and the trailing newline are there to show that
         // the prompt reaches the task document untouched, although deriving a name from a prompt
         // does trim.
         c.prompt = "  Line one\nline two\n";
       },
       [](TaskCreateDirectInput const& in) {
         EXPECT_EQ(in.model, "m");
         EXPECT_EQ(in.runtime, "rt");
         // The extra parentheses are needed: the preprocessor splits macro arguments at commas
         // inside braces, but not at commas inside parentheses.
         EXPECT_EQ(in.runtime_config, (boost::json::value{{"a", true}}));
         EXPECT_EQ(in.mcp_enabled_servers, std::vector<std::string>{"git"});
         EXPECT_EQ(in.managed_kind, "memory_gardener");
         // Switching notifications off turns into desktop = false with no event list, which is
         // different from an empty list.
         EXPECT_EQ(in.notification,
                   (task_center::NotificationConfig{.desktop = false, .events = std::nullopt}));
         EXPECT_EQ(in.task_md_content, "  Line one\nline two\n");
         EXPECT_EQ(in.executor, task_center::TaskExecutor::agent);
         EXPECT_EQ(in.workspace_path, "/work/space");
         // From here on the fields have no source in the configuration and must stay empty or
         // false. In particular, the two-line prompt is not also used as a description.
         EXPECT_TRUE(in.tags.empty());
         EXPECT_FALSE(in.worktree_mode);
         EXPECT_FALSE(in.description.has_value());
         EXPECT_FALSE(in.trigger.has_value());
         EXPECT_FALSE(in.source_thought_id.has_value());
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    CronTaskConfig config = base_config();
    c.arrange(config);
    auto const input = task_input_from_cron_config(config);
    ASSERT_TRUE(input.has_value()) << input.error();
    c.check(*input);
  }
}

// A name is derived only when none is given. The prompt's lines are tried in order, the first that
// is not blank is trimmed, and a prompt with no such line falls back to a fixed title.
TEST(CronConfigConversion, a_missing_name_comes_from_the_first_line_that_says_something) {
  struct Case {
    std::string name;
    // Absent and empty differ: no value asks for a derived name, while an empty string counts as
    // given and stays empty, as do blanks around a given name.
    std::optional<std::string> given;
    std::string prompt;
    std::string expected;
  };
  // Well over the limit of sixty. The expected name is 59 of these characters plus the ellipsis,
  // so the ellipsis counts towards the sixty; a line of exactly sixty is left whole.
  std::string const long_line(100, 'x');
  std::vector<Case> const cases = {
      {"first line without its carriage return", std::nullopt, "Check the build\r\nand report",
       "Check the build"},
      {"single line", std::nullopt, "Tidy up", "Tidy up"},
      {"empty prompt", std::nullopt, "", "定时任务"},
      {"blank prompt", std::nullopt, " \n\t\r\n ", "定时任务"},
      {"leading blank lines are passed over", std::nullopt, "\n   \n  Water the plants  \nlater",
       "Water the plants"},
      {"a long line is cut to sixty characters", std::nullopt, long_line,
       std::string(59, 'x') + "…"},
      {"sixty characters stay", std::nullopt, std::string(60, 'y') + "\nz", std::string(60, 'y')},
      {"characters, not bytes", std::nullopt, std::string(30, 'a') + "两次两次",
       std::string(30, 'a') + "两次两次"},
      {"a given name is taken as given", "  Mine ", "Other", "  Mine "},
      {"a given empty name stays empty", "", "Other", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    CronTaskConfig config = base_config();
    config.name = c.given;
    config.prompt = c.prompt;
    auto const input = task_input_from_cron_config(config);
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_EQ(input->name, c.expected);
  }
}

// The identity comes from comparing normalised paths: backslashes become slashes, a trailing slash
// goes, and letter case is ignored for drive paths. An agent with an equal path gives its id;
// otherwise the normalised path itself is the identity.
TEST(CronConfigConversion, the_workspace_identity_is_the_matching_agent_or_the_normalised_path) {
  auto const config_path = *identity::quillop_data_dir() / "config.json";
  // In these raw strings the doubled backslashes are JSON escapes for single ones. The paths of
  // agent-b and agent-c both normalise to c:/work/proj, so the rows that expect agent-b also fix
  // that the first agent in the list wins.
  test_support::write_file(config_path, R"({"agents":[{"id":"agent-a","workspacePath":"/other"},)"
                                        R"({"id":"agent-b","workspacePath":"C:\\Work\\Proj\\"},)"
                                        R"({"id":"agent-c","workspacePath":"c:/work/proj"}]})");
  struct Case {
    std::string workspace;
    std::string identity;
  };
  std::vector<Case> const cases = {
      {"c:/work/proj/", "agent-b"},
      {"C:\\WORK\\PROJ", "agent-b"},
      {"/other", "agent-a"},
      {"D:\\Elsewhere\\", "d:/elsewhere"},
      {"/home/me/code/", "/home/me/code"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.workspace);
    CronTaskConfig config = base_config();
    config.workspace_path = c.workspace;
    auto const input = task_input_from_cron_config(config);
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_EQ(input->workspace_id, c.identity);
    // Only the identity is normalised; the path itself is kept exactly as configured, slashes and
    // case included.
    EXPECT_EQ(input->workspace_path, c.workspace);
  }
  // With the file gone the same folder must fall back to its path. Had the agents read earlier
  // been remembered, "/other/" would still give agent-a instead of "/other".
  std::filesystem::remove(config_path);
  CronTaskConfig config = base_config();
  config.workspace_path = "/other/";
  EXPECT_EQ(task_input_from_cron_config(config)->workspace_id, "/other");
}

// The task a patch is applied to. Its id is the one each expected update names, and it sets no
// notification events, so a change of notifyEnabled in the table has none to carry over.
task_center::Task patched_task() {
  task_center::Task task;
  task.id = "t1";
  task.name = "Old";
  task.workspace_path = "/work/space";
  return task;
}

// The update the patch should give, read the way the store's callers read one.
TaskUpdateInput update_from(std::string const& object_text) {
  auto value = json::parse(object_text);
  EXPECT_TRUE(value.has_value());
  auto input = json::from_value<TaskUpdateInput>(*value);
  EXPECT_TRUE(input.has_value()) << input.error().render(json::Rendering::message_only);
  // After a failed read the comparison goes on with a default update instead of dereferencing an
  // error; the expectation above has already failed the test.
  return input ? *input : TaskUpdateInput{};
}

// A patch yields an update that names the task and only the fields to change, so a field missing
// from the expected text is also a claim that the conversion left it alone.
TEST(CronPatchConversion, patches_become_updates) {
  struct Case {
    std::string patch;
    // Written as JSON and read into the update type before comparing, so key order and spacing
    // have no effect on the result.
    std::string update;
  };
  // A schedule outranks intervalMinutes in the same patch: 30 beside an every-schedule of 15 gives
  // 15, and 3 beside a cron schedule vanishes. Switching to an every-schedule sends blank cron
  // fields, since leaving them out would mean no change and keep the old expression. The last row
  // shows runMode and tabId being passed over without a refusal.
  std::vector<Case> const cases = {
      {R"({"intervalMinutes":30})", R"({"id":"t1","intervalMinutes":30})"},
      {R"({"intervalMinutes":30,"schedule":{"kind":"every","minutes":15}})",
       R"({"id":"t1","executionMode":"recurring","intervalMinutes":15,"cronExpression":"","cronTimezone":""})"},
      {R"({"schedule":{"kind":"every","minutes":10,"start_at":"09:00",)"
       R"("catch_up_window":{"timezone":"UTC","start":"08:00","end":"20:00"}}})",
       R"({"id":"t1","executionMode":"recurring","intervalMinutes":10,"cronExpression":"","cronTimezone":"",)"
       R"("startAt":"09:00","recurringWindow":{"timezone":"UTC","start":"08:00","end":"20:00"}})"},
      // A cron schedule without a zone is UTC: the blank text clears the task's zone.
      {R"({"schedule":{"kind":"cron","expr":"0 9 * * *"}})",
       R"({"id":"t1","executionMode":"recurring","cronExpression":"0 9 * * *","cronTimezone":""})"},
      {R"({"schedule":{"kind":"cron","expr":"0 9 * * *","tz":null}})",
       R"({"id":"t1","executionMode":"recurring","cronExpression":"0 9 * * *","cronTimezone":""})"},
      {R"({"schedule":{"tz":"Europe/Berlin","expr":" 0 9 * * * ","kind":"cron"},"intervalMinutes":3})",
       R"({"id":"t1","executionMode":"recurring","cronExpression":" 0 9 * * * ","cronTimezone":"Europe/Berlin"})"},
      {R"({"schedule":{"kind":"at","at":"2025-03-01T09:00:00+08:00"}})",
       R"({"id":"t1","executionMode":"scheduled","dispatchAt":1740790800000})"},
      {R"({"prompt":"  new text  "})", R"({"id":"t1","prompt":"  new text  "})"},
      {R"({"notifyEnabled":false})", R"({"id":"t1","notification":{"desktop":false}})"},
      {R"({"endConditions":{"deadline":"2025-03-01T09:00:00.250+08:00","maxExecutions":2,"aiCanExit":false}})",
       R"({"id":"t1","endConditions":{"deadline":1740790800250,"maxExecutions":2,"aiCanExit":false}})"},
      {R"({"name":"New","model":"m2","providerId":"p","permissionMode":"","runtime":"rt",)"
       R"("runtimeConfig":{"x":1},"mcpEnabledServers":["a"],"runMode":"single_session","tabId":"z"})",
       R"({"id":"t1","name":"New","model":"m2","providerId":"p","permissionMode":"","runtime":"rt",)"
       R"("runtimeConfig":{"x":1},"mcpEnabledServers":["a"]})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.patch);
    auto const update = task_update_from_cron_patch(patched_task(), *json::parse(c.patch));
    ASSERT_TRUE(update.has_value()) << update.error();
    EXPECT_EQ(*update, update_from(c.update));
  }
}

// The update replaces the notification as one value, so the conversion must copy the task's event
// list into it; otherwise toggling the desktop switch would lose "done" and "stopped".
TEST(CronPatchConversion, a_desktop_change_keeps_the_tasks_events) {
  task_center::Task task = patched_task();
  task.notification = task_center::NotificationConfig{
      .desktop = true, .events = std::vector<std::string>{"done", "stopped"}};
  auto const update = task_update_from_cron_patch(task, *json::parse(R"({"notifyEnabled":false})"));
  ASSERT_TRUE(update.has_value()) << update.error();
  EXPECT_EQ(update->notification,
            (task_center::NotificationConfig{
                .desktop = false, .events = std::vector<std::string>{"done", "stopped"}}));

  // A task without an event list must not gain one: absent stays absent and does not turn into an
  // empty list.
  task.notification = task_center::NotificationConfig{.desktop = false, .events = std::nullopt};
  auto const plain = task_update_from_cron_patch(task, *json::parse(R"({"notifyEnabled":true})"));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->notification,
            (task_center::NotificationConfig{.desktop = true, .events = std::nullopt}));
}

TEST(CronPatchConversion, refusals) {
  struct Case {
    std::string patch;
    std::string error;
  };
  // Shared by the empty patch and by a patch made up only of keys the conversion passes over:
  // neither would change anything, so both are refused alike.
  std::string const none = "patch must contain at least one supported update field";
  // The rows with two nulls fix the order of the checks: the key reported is the one written
  // second, so the conversion follows its own order and not the patch's. The prompt and the
  // notification switch have type messages of their own, while a wrong type for the name or
  // interval is reported by the general reader behind "invalid Task update: ".
  std::vector<Case> const cases = {
      {"[]", "patch must be an object"},
      {R"("name")", "patch must be an object"},
      {"{}", none},
      {R"({"runMode":"single_session","workspacePath":"/x","sessionId":"s","tabId":"t","providerIntent":"subscription",)"
       R"("providerEnv":{},"managedKind":"memory_molt"})",
       none},
      {R"({"name":null})", "name must not be null"},
      {R"({"model":null,"name":null})", "name must not be null"},
      {R"({"notifyEnabled":null,"schedule":null})", "schedule must not be null"},
      {R"({"notifyEnabled":null})", "notifyEnabled must not be null"},
      {R"({"mcpEnabledServers":null,"runtime":null})", "runtime must not be null"},
      {R"({"prompt":"   "})", "prompt is empty"},
      {R"({"prompt":5})", "prompt must be a string"},
      {R"({"notifyEnabled":"yes"})", "notifyEnabled must be a boolean"},
      {R"({"schedule":{"kind":"loop"}})", "Loop scheduling is retired"},
      {R"({"schedule":{"kind":"hourly"}})",
       "invalid schedule: unknown variant `hourly`, expected one of `at`, `every`, `cron`, `loop`"},
      {R"({"schedule":{"kind":"at","at":"soon"}})",
       "invalid at schedule: " + describe_at_fault("soon")},
      {R"({"endConditions":{"maxExecutions":1}})",
       "invalid endConditions: missing field `aiCanExit`"},
      {R"({"name":5})", "invalid Task update: invalid type: integer `5`, expected a string"},
      {R"({"intervalMinutes":-1})",
       "invalid Task update: invalid value: integer `-1`, expected u32"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.patch);
    EXPECT_EQ(
        test_support::error_of(task_update_from_cron_patch(patched_task(), *json::parse(c.patch))),
        c.error);
  }
}

}  // namespace
}  // namespace quillop::cron_task

/*
 * Exercises the conversion of one legacy cron row into the input, status and note of a task-center
 * task, together with the agent lookup by workspace and the character-wise cut of long text. The
 * table-driven tests build a base row, change the few fields a case is about, run the conversion
 * and compare the result with literals. Status, schedule, name and session rules have tables of
 * their own, so a failing case points at one rule. No store, runtime or fixture is involved, and
 * rows are built anew per case, so the order of cases does not matter.
 */
#include "cron_task/legacy_upgrade.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillop::legacy_upgrade {
namespace {

using cron_task::AtSchedule;
using cron_task::CronExpressionSchedule;
using cron_task::CronTask;
using cron_task::EverySchedule;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;

// Sets nothing but the interval, so start_at and catch_up_window keep their defaults and the
// expected input has neither.
EverySchedule every_minutes(std::uint32_t minutes) {
  EverySchedule out;
  out.minutes = minutes;
  return out;
}

// Holds a key and nothing else, which is enough for a row to count as having its own provider
// credentials.
cron_task::TaskProviderEnv provider_settings(std::string api_key) {
  cron_task::TaskProviderEnv out;
  out.api_key = std::move(api_key);
  return out;
}

// The base row. It leaves runtime, model, provider and schedule unset, so by itself it meets none
// of the blocking rules. The blanks around sess-1 and the line break in the prompt are relied on
// later: the session id is expected trimmed and the prompt whole.
CronTask running_row() {
  CronTask row;
  row.id = "c1";
  row.workspace_path = "/work/w";
  row.session_id = "  sess-1 ";
  row.prompt = "Check the build\nand report";
  row.interval_minutes = 30;
  // Qualified because the plain name TaskStatus means the task center's enum here, while a legacy
  // row uses the one in cron_task.
  row.status = cron_task::TaskStatus::running;
  return row;
}

// The parts of the result the status rules decide.
struct Expected {
  TaskStatus status;
  std::string note;
  // Empty for the blocked cases even where the row names p1: a provider is not carried over half
  // configured.
  std::optional<std::string> provider_id;
};

struct StatusCase {
  char const* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; a
  // capturing one would not convert.
  void (*change)(CronTask&);
  Expected expected;
};

// The table pins the precedence of the rules: blocking comes first, then done, then the row's own
// running or stopped. The last case meets both the subscription rule and the rule for a stop with
// a reason, and ends blocked. Notes of unblocked rows name the resulting status, and add the exit
// reason where a stopped row became done.
TEST(LegacyUpgrade, decides_the_status_the_note_and_the_provider) {
  std::string const credentials = "Legacy provider credentials were not copied; select a provider before rerun";
  std::string const routing = "Legacy provider routing has no model; select a provider and model before rerun";
  std::string const subscription = "Legacy subscription routing has no model; select a model before rerun";
  std::vector<StatusCase> const cases = {
      {"plain running row", [](CronTask&) {}, {TaskStatus::running, "migrated from legacy cron (running)", std::nullopt}},
      {"builtin runtime with credentials",
       [](CronTask& row) {
         // Credentials outrank an otherwise complete provider and model. Without the key, p1 with
         // m would be carried over, as in the explicit provider case below.
         row.runtime = "builtin";
         row.provider_env = provider_settings("sk");
         row.provider_id = "p1";
         row.model = "m";
       },
       {TaskStatus::blocked, credentials, std::nullopt}},
      {"credentials under another runtime",
       [](CronTask& row) {
         // The runtime decides whether the provider fields matter. Under codex neither the key nor
         // a provider without a model blocks the row; p1 is dropped and the stopped status is
         // kept.
         row.runtime = "codex";
         row.provider_env = provider_settings("sk");
         row.provider_id = "p1";
         row.status = cron_task::TaskStatus::stopped;
       },
       {TaskStatus::stopped, "migrated from legacy cron (stopped)", std::nullopt}},
      {"provider without a model, any intent",
       [](CronTask& row) {
         // Two rules fit this row, a provider without a model and a subscription without a model.
         // The note of the provider rule is the one expected.
         row.provider_id = "p1";
         row.provider_intent = cron_task::ProviderIntent::subscription;
       },
       {TaskStatus::blocked, routing, std::nullopt}},
      {"subscription with a model",
       [](CronTask& row) {
         // The subscription intent outranks provider_id: p1 is replaced by the fixed subscription
         // id.
         row.provider_intent = cron_task::ProviderIntent::subscription;
         row.model = "m";
         row.provider_id = "p1";
       },
       {TaskStatus::running, "migrated from legacy cron (running)", "anthropic-sub"}},
      {"subscription without a model",
       [](CronTask& row) { row.provider_intent = cron_task::ProviderIntent::subscription; },
       {TaskStatus::blocked, subscription, std::nullopt}},
      {"explicit provider with a model",
       [](CronTask& row) {
         row.runtime = "builtin";
         row.provider_intent = cron_task::ProviderIntent::explicit_provider;
         row.provider_id = "p1";
         row.model = "m";
       },
       {TaskStatus::running, "migrated from legacy cron (running)", "p1"}},
      {"one-shot that ran once",
       [](CronTask& row) {
         // One run makes a one-shot done, although the row still says running and has no exit
         // reason. The next case has the same schedule without a run and stays running.
         row.schedule = AtSchedule{.at = "2025-03-01T09:00:00+08:00"};
         row.execution_count = 1;
       },
       {TaskStatus::done, "migrated from legacy cron (done)", std::nullopt}},
      {"one-shot not yet run",
       [](CronTask& row) { row.schedule = AtSchedule{.at = "2025-03-01T09:00:00+08:00"}; },
       {TaskStatus::running, "migrated from legacy cron (running)", std::nullopt}},
      {"stopped with a reason",
       [](CronTask& row) {
         // A stopped row with an exit reason counts as done. The two cases after this one show
         // that a reason on a running row changes nothing, and that a stop without a reason stays
         // stopped.
         row.status = cron_task::TaskStatus::stopped;
         row.exit_reason = "max executions reached";
       },
       {TaskStatus::done, "migrated from legacy cron (done: max executions reached)", std::nullopt}},
      {"running with a reason",
       [](CronTask& row) { row.exit_reason = "ignored while running"; },
       {TaskStatus::running, "migrated from legacy cron (running)", std::nullopt}},
      {"stopped without a reason",
       [](CronTask& row) { row.status = cron_task::TaskStatus::stopped; },
       {TaskStatus::stopped, "migrated from legacy cron (stopped)", std::nullopt}},
      {"blocked before done",
       [](CronTask& row) {
         row.provider_intent = cron_task::ProviderIntent::subscription;
         row.status = cron_task::TaskStatus::stopped;
         row.exit_reason = "r";
       },
       {TaskStatus::blocked, subscription, std::nullopt}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new row per case keeps one case's change from leaking into the next.
    auto row = running_row();
    c.change(row);
    auto const result = migration_input(row, "ws-1");
    EXPECT_EQ(result.status, c.expected.status);
    EXPECT_EQ(result.note, c.expected.note);
    EXPECT_EQ(result.input.provider_id, c.expected.provider_id);
  }
}

// Intervals and cron expressions become recurring, one-shots become scheduled. A mode fills just
// the fields that belong to it, so the empty columns are as much a part of the check as the filled
// ones.
TEST(LegacyUpgrade, maps_each_schedule_to_its_execution_mode) {
  struct Case {
    char const* name;
    // Without a schedule the row's interval_minutes counts; with one it is ignored, so the 30
    // given beside the schedules below must not turn up in the result.
    std::optional<cron_task::CronSchedule> schedule;
    std::uint32_t interval_minutes;
    TaskExecutionMode mode;
    // The two sources have different lower limits: a bare interval_minutes of 1 comes out as 5,
    // while an every schedule of 1 minute stays 1.
    std::optional<std::uint32_t> interval;
    // Milliseconds since the Unix epoch: 09:00:00.250 at +08:00 is 01:00:00.250 UTC on 2025-03-01,
    // hence 1740790800250. The year 9999 case needs the 64 bits. Text that does not read as a time
    // still gives the scheduled mode but leaves this empty.
    std::optional<std::int64_t> dispatch_at;
    std::optional<std::string> cron_expression;
    // Stays empty when the schedule names no zone; no default is filled in.
    std::optional<std::string> cron_timezone;
    std::optional<std::string> start_at;
    std::optional<task_center::RecurringWindow> window;
  };
  task_center::RecurringWindow const window{.timezone = "UTC", .start = "09:00", .end = "18:00"};
  std::vector<Case> const cases = {
      {"no schedule, short interval", std::nullopt, 1, TaskExecutionMode::recurring, 5u, {}, {}, {}, {}, {}},
      {"no schedule", std::nullopt, 45, TaskExecutionMode::recurring, 45u, {}, {}, {}, {}, {}},
      {"one minute every", every_minutes(1), 30, TaskExecutionMode::recurring, 1u, {}, {}, {}, {}, {}},
      {"every with start and window",
       EverySchedule{.minutes = 10, .start_at = "2025-03-01T08:00:00Z", .catch_up_window = window}, 30,
       TaskExecutionMode::recurring, 10u, {}, {}, {}, "2025-03-01T08:00:00Z", window},
      {"at", AtSchedule{.at = "2025-03-01T09:00:00.250+08:00"}, 30, TaskExecutionMode::scheduled, {},
       1740790800250, {}, {}, {}, {}},
      {"at far away", AtSchedule{.at = "9999-12-31T23:59:59Z"}, 30, TaskExecutionMode::scheduled, {},
       253402300799000, {}, {}, {}, {}},
      {"at that does not read", AtSchedule{.at = "tomorrow"}, 30, TaskExecutionMode::scheduled, {}, {}, {}, {}, {},
       {}},
      {"cron with zone", CronExpressionSchedule{.expr = "0 9 * * *", .tz = "Asia/Shanghai"}, 30,
       TaskExecutionMode::recurring, {}, {}, "0 9 * * *", "Asia/Shanghai", {}, {}},
      {"cron without zone", CronExpressionSchedule{.expr = "*/5 * * * *", .tz = std::nullopt}, 30, TaskExecutionMode::recurring, {}, {},
       "*/5 * * * *", {}, {}, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = running_row();
    row.schedule = c.schedule;
    row.interval_minutes = c.interval_minutes;
    auto const input = migration_input(row, "ws-1").input;
    EXPECT_EQ(input.execution_mode, c.mode);
    EXPECT_EQ(input.interval_minutes, c.interval);
    EXPECT_EQ(input.dispatch_at, c.dispatch_at);
    EXPECT_EQ(input.cron_expression, c.cron_expression);
    EXPECT_EQ(input.cron_timezone, c.cron_timezone);
    EXPECT_EQ(input.start_at, c.start_at);
    EXPECT_EQ(input.recurring_window, c.window);
  }
}

// The sources are tried in order: the trimmed name, the first prompt line that is not blank, also
// trimmed, and then a fixed title. A name is limited to 120 characters and a prompt line to 60,
// with the ellipsis counted: 200 become 119 plus the ellipsis, and 70 become 59 plus it.
TEST(LegacyUpgrade, names_the_task_from_its_name_or_prompt) {
  struct Case {
    char const* name_label;
    std::optional<std::string> name;
    std::string prompt;
    std::string expected;
  };
  std::string const two_hundred(200, 'n');
  // Exactly at the limit, so it has to come back without an ellipsis.
  std::string const hundred_twenty(120, 'x');
  std::string const long_line(70, 'l');
  // The multi-byte case has 130 characters in 136 bytes: three of 3 bytes and 127 of one. The cut
  // keeps 119 characters, the three and 116 x, where counting bytes would keep fewer. The blank
  // name contains U+3000, so trimming has to know blanks outside ASCII too.
  std::vector<Case> const cases = {
      {"trimmed name", "  Daily report \t", "p", "Daily report"},
      {"name of 200 characters", two_hundred, "p", std::string(119, 'n') + "…"},
      {"name of exactly 120", hundred_twenty, "p", hundred_twenty},
      {"multi-byte name cut by characters", std::string(130, 'x').replace(0, 3, "定时任"), "p",
       "定时任" + std::string(116, 'x') + "…"},
      {"blank name, blank first lines", " \u3000", "\n  \r\n\t\r\n  second line \r\nthird", "second line"},
      {"no name, long first line", std::nullopt, long_line + "\nrest", std::string(59, 'l') + "…"},
      {"no name, empty prompt", std::nullopt, "", "未命名定时任务"},
      {"no name, blank prompt", std::nullopt, " \r\n \n", "未命名定时任务"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name_label);
    auto row = running_row();
    row.name = c.name;
    row.prompt = c.prompt;
    EXPECT_EQ(migration_input(row, "ws").input.name, c.expected);
  }
}

// Sets the fields the other tables leave alone and checks where they land, along with the fields
// of the input that stay empty for a legacy row.
TEST(LegacyUpgrade, assembles_the_rest_of_the_input_from_the_row) {
  auto row = running_row();
  row.model = "m";
  row.permission_mode = "plan";
  row.runtime = "codex";
  row.runtime_config = boost::json::value{{"effort", "high"}};
  row.mcp_enabled_servers = std::vector<std::string>{"fs"};
  row.managed_kind = "memory_molt";
  row.notify_enabled = false;
  // Seconds and nanoseconds become whole milliseconds by cutting, not by rounding: 1740790800 s
  // and 250,999,999 ns give 1740790800250, where rounding would end in 251.
  row.end_conditions = cron_task::EndConditions{
      .deadline = time::UtcDateTime{.unix_seconds = 1740790800, .nanosecond = 250'999'999},
      .max_executions = 4,
      .ai_can_exit = true};
  auto const input = migration_input(row, "ws-9").input;
  EXPECT_EQ(input.executor, task_center::TaskExecutor::agent);
  EXPECT_FALSE(input.description);
  EXPECT_EQ(input.workspace_id, "ws-9");
  EXPECT_EQ(input.workspace_path, "/work/w");
  EXPECT_EQ(input.task_md_content, "Check the build\nand report");
  EXPECT_EQ(input.run_mode, task_center::TaskRunMode::single_session);
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(input.end_conditions,
            (task_center::TaskEndConditions{.deadline = 1740790800250, .max_executions = 4, .ai_can_exit = true}));
  EXPECT_FALSE(input.trigger);
  EXPECT_EQ(input.model, "m");
  EXPECT_EQ(input.permission_mode, "plan");
  EXPECT_EQ(input.preselected_session_id, "sess-1");
  EXPECT_EQ(input.runtime, "codex");
  EXPECT_EQ(input.runtime_config, row.runtime_config);
  EXPECT_EQ(input.mcp_enabled_servers, row.mcp_enabled_servers);
  EXPECT_EQ(input.managed_kind, "memory_molt");
  EXPECT_FALSE(input.source_thought_id);
  EXPECT_TRUE(input.tags.empty());
  // notify_enabled reaches the desktop flag alone; the event list is filled in even when
  // notifications are off.
  EXPECT_EQ(input.notification, (task_center::NotificationConfig{
                                    .desktop = false,
                                    .events = std::vector<std::string>{"done", "blocked", "endCondition"}}));
  EXPECT_FALSE(input.worktree_mode);

  // The defaults of a bare row: no deadline, nothing optional carried over.
  auto const bare = migration_input(running_row(), "ws").input;
  EXPECT_EQ(bare.end_conditions, (task_center::TaskEndConditions{.deadline = std::nullopt, .max_executions = std::nullopt, .ai_can_exit = false}));
  EXPECT_FALSE(bare.permission_mode);
  EXPECT_FALSE(bare.model);
  EXPECT_FALSE(bare.runtime);
  // Dereferencing relies on notification being set for a bare row as well. A row that leaves
  // notify_enabled at its default has the desktop flag on.
  EXPECT_TRUE(bare.notification->desktop);
}

// An id is preselected when the mode is single_session and something is left of it after trimming.
// A new_session row drops even a usable id such as s1.
TEST(LegacyUpgrade, preselects_the_session_of_single_session_rows_only) {
  struct Case {
    cron_task::RunMode mode;
    std::string session_id;
    std::optional<std::string> preselected;
    task_center::TaskRunMode run_mode;
  };
  Case const cases[] = {
      {cron_task::RunMode::single_session, " s1 ", "s1", task_center::TaskRunMode::single_session},
      {cron_task::RunMode::single_session, " \t", std::nullopt, task_center::TaskRunMode::single_session},
      {cron_task::RunMode::single_session, "", std::nullopt, task_center::TaskRunMode::single_session},
      {cron_task::RunMode::new_session, "s1", std::nullopt, task_center::TaskRunMode::new_session},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.session_id);
    auto row = running_row();
    row.run_mode = c.mode;
    row.session_id = c.session_id;
    auto const input = migration_input(row, "ws").input;
    EXPECT_EQ(input.preselected_session_id, c.preselected);
    EXPECT_EQ(input.run_mode, c.run_mode);
  }
}

// Paths are compared by the folder they name: trailing slashes are ignored and backslashes equal
// slashes. Case still counts for /work/W, and a parent such as /work is no match.
TEST(LegacyUpgrade, finds_the_first_agent_with_the_rows_workspace) {
  // The entries first and second name the same folder, so their order in the list decides which id
  // is returned.
  std::vector<agent_config::AgentConfigEntry> const agents = {
      {.id = "other", .workspace_path = "/work/x"},
      {.id = "first", .workspace_path = "/work/w/"},
      {.id = "second", .workspace_path = "/work/w"},
      {.id = "windows", .workspace_path = "C:\\Users\\me\\w\\"},
  };
  struct Case {
    char const* workspace_path;
    std::optional<std::string> id;
  };
  Case const cases[] = {
      {"/work/w", "first"},
      {"/work/w//", "first"},
      {"C:/Users/me/w", "windows"},
      {"/work/W", std::nullopt},
      {"/work", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.workspace_path);
    auto row = running_row();
    row.workspace_path = c.workspace_path;
    EXPECT_EQ(workspace_id_for(row, agents), c.id);
  }
  EXPECT_EQ(workspace_id_for(running_row(), {}), std::nullopt);
}

// The limit counts characters of the result including the ellipsis, so a cut keeps one fewer: abcd
// at 3 gives ab and the ellipsis, and ab at 1 leaves the ellipsis alone. The emoji case tells code
// points from UTF-16 units: the a, emoji and b that are kept make three code points but four
// units.
TEST(LegacyUpgrade, truncates_by_characters_with_an_ellipsis) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  Case const cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"", 1, ""},
      {"ab", 1, "…"},
      {"定时任务", 4, "定时任务"},
      {"定时任务", 3, "定时…"},
      {"a😀b😀c", 4, "a😀b…"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncate_chars(c.text, c.max), c.expected);
  }
}

}  // namespace
}  // namespace quillop::legacy_upgrade

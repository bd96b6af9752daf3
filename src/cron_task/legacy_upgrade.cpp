/*
 * Translates one legacy row into the input, status and note of a new task, leaving the store
 * itself to the caller. migration_input drives the work: it settles the provider, maps the
 * schedule, derives the status and then copies the remaining settings. A blocker found while
 * choosing the provider carries through to the status, where it outranks everything else. The
 * workspace id is resolved separately by workspace_id_for, so that the caller can supply a
 * substitute when no agent matches.
 */
#include "cron_task/legacy_upgrade.hpp"

#include <utility>

#include "task_center/task_end_conditions.hpp"
#include "text/utf8.hpp"
#include "text/utf8_prefix.hpp"
#include "text/white_space.hpp"
#include "time/rfc3339.hpp"
#include "workspace_files/workspace_path.hpp"

namespace quillop::legacy_upgrade {

namespace {

using cron_task::CronTask;
using task_center::TaskStatus;

// These limits count characters, not bytes, and include the ellipsis that truncation adds.
constexpr std::size_t max_name_chars = 120;
constexpr std::size_t max_prompt_line_chars = 60;
constexpr std::string_view unnamed_task = "未命名定时任务";

// Step 1: the provider of the new task, and why it cannot run as it is, if it cannot.
struct ProviderChoice {
  std::optional<std::string> provider_id;
  // Views string literals only, so it stays valid without the row. When set, the provider id is
  // left empty.
  std::optional<std::string_view> blocker;
};

// The first matching case wins, so a row with its own provider environment and no model is told
// about the credentials, not the model.
ProviderChoice choose_provider(CronTask const& row) {
  // A runtime of its own picks its own provider; only the built-in one takes the row's.
  if (row.runtime && *row.runtime != "builtin") return {};
  if (row.provider_env) {
    // The credential is never copied into a task, so the user has to choose again.
    return {.provider_id = std::nullopt, .blocker = "Legacy provider credentials were not copied; select a provider before rerun"};
  }
  // A provider id is not enough without a model. A row with neither passes this check and, unless
  // the subscription case applies, ends with no provider and no blocker.
  if (row.provider_id && !row.model) {
    return {.provider_id = std::nullopt, .blocker = "Legacy provider routing has no model; select a provider and model before rerun"};
  }
  // Here the intent decides: the fixed id is used even if the row names another provider.
  if (row.provider_intent == cron_task::ProviderIntent::subscription) {
    if (!row.model) return {.provider_id = std::nullopt, .blocker = "Legacy subscription routing has no model; select a model before rerun"};
    return {.provider_id = "anthropic-sub", .blocker = std::nullopt};
  }
  return {.provider_id = row.provider_id, .blocker = std::nullopt};
}

// Step 2: the schedule, written into the input.
void map_schedule(CronTask const& row, task_center::TaskCreateDirectInput& input) {
  using task_center::TaskExecutionMode;
  if (!row.schedule) {
    input.execution_mode = TaskExecutionMode::recurring;
    // Raises short intervals to five minutes: 3 becomes 5, while 5 and 30 stay.
    input.interval_minutes = row.interval_minutes < 5 ? 5 : row.interval_minutes;
    return;
  }
  if (auto const* at = std::get_if<cron_task::AtSchedule>(&*row.schedule)) {
    input.execution_mode = TaskExecutionMode::scheduled;
    // A fire time that does not read is left out; the store refuses the task later.
    if (auto const instant = time::parse_rfc3339_utc(at->at)) input.dispatch_at = time::unix_millis(*instant);
    return;
  }
  if (auto const* every = std::get_if<cron_task::EverySchedule>(&*row.schedule)) {
    input.execution_mode = TaskExecutionMode::recurring;
    // Copied as it stands; the five-minute minimum above applies only to rows without a schedule.
    input.interval_minutes = every->minutes;
    input.start_at = every->start_at;
    input.recurring_window = every->catch_up_window;
    return;
  }
  // A Loop schedule matches none of the branches and would leave the input without a mode set
  // here, which is why Loop rows must be filtered out before this code is reached.
  if (auto const* cron = std::get_if<cron_task::CronExpressionSchedule>(&*row.schedule)) {
    input.execution_mode = TaskExecutionMode::recurring;
    input.cron_expression = cron->expr;
    input.cron_timezone = cron->tz;
  }
}

// With the reason "deadline" the note ends in "(done: deadline)", without one in "(done)".
std::string done_note(CronTask const& row) {
  std::string note = "migrated from legacy cron (done";
  if (row.exit_reason) {
    note += ": ";
    note += *row.exit_reason;
  }
  note += ")";
  return note;
}

// Step 4: the name, else the first line of the prompt with something in it.
std::string task_name(CronTask const& row) {
  // A name made only of white space counts as missing and falls through to the prompt.
  if (row.name) {
    auto const trimmed = text::trim(*row.name);
    if (!trimmed.empty()) return truncate_chars(trimmed, max_name_chars);
  }
  std::string_view rest = row.prompt;
  // Each pass cuts one line off the front. For "\r\n  Check mail\r\nmore" the first line is empty
  // once its "\r" is gone, and the second gives "Check mail".
  while (!rest.empty()) {
    auto const end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line has no newline and needs its own case: npos + 1 wraps to 0, which would keep
    // the whole text and loop forever.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto const trimmed = text::trim(line);
    if (!trimmed.empty()) return truncate_chars(trimmed, max_prompt_line_chars);
  }
  return truncate_chars(unnamed_task, max_prompt_line_chars);
}

}  // namespace

// Compares normalized identities, and the first agent in list order wins when several share a
// workspace. An empty result makes migrate_one block the task.
std::optional<std::string> workspace_id_for(CronTask const& row,
                                            std::vector<agent_config::AgentConfigEntry> const& agents) {
  auto const identity = workspace_files::normalize_workspace_path_identity(row.workspace_path);
  for (auto const& agent : agents)
    if (workspace_files::normalize_workspace_path_identity(agent.workspace_path) == identity) return agent.id;
  return std::nullopt;
}

MigrationInput migration_input(CronTask const& row, std::string workspace_id) {
  MigrationInput out;
  auto& input = out.input;

  auto provider = choose_provider(row);
  input.provider_id = std::move(provider.provider_id);
  map_schedule(row, input);

  // A one-time row that has already fired counts as finished whatever its status says; otherwise
  // it would be carried over as running.
  bool const ran_once =
      row.schedule && std::holds_alternative<cron_task::AtSchedule>(*row.schedule) && row.execution_count > 0;
  bool const stopped = row.status == cron_task::TaskStatus::stopped;
  // Checked before the finished and stopped cases, so a stopped row with an exit reason still
  // becomes blocked if its provider cannot be carried over.
  if (provider.blocker) {
    out.status = TaskStatus::blocked;
    out.note = std::string(*provider.blocker);
  } else if (ran_once || (stopped && row.exit_reason)) {
    out.status = TaskStatus::done;
    out.note = done_note(row);
  } else if (stopped) {
    out.status = TaskStatus::stopped;
    out.note = "migrated from legacy cron (stopped)";
  } else {
    // The fallback for everything not stopped, finished or blocked.
    out.status = TaskStatus::running;
    out.note = "migrated from legacy cron (running)";
  }

  input.name = task_name(row);
  input.executor = task_center::TaskExecutor::agent;
  input.workspace_id = std::move(workspace_id);
  input.workspace_path = row.workspace_path;
  input.task_md_content = row.prompt;
  input.run_mode = row.run_mode == cron_task::RunMode::single_session ? task_center::TaskRunMode::single_session
                                                                      : task_center::TaskRunMode::new_session;
  input.end_conditions = task_center::TaskEndConditions::from(
      row.end_conditions.deadline, row.end_conditions.max_executions, row.end_conditions.ai_can_exit);
  // Copied even when a blocker has left the provider id empty.
  input.model = row.model;
  // An empty mode means the row has none, so the field keeps its default.
  if (!row.permission_mode.empty()) input.permission_mode = row.permission_mode;
  // A session is handed over only when the task goes on in one session, and an id of mere white
  // space is dropped.
  if (row.run_mode == cron_task::RunMode::single_session) {
    auto const session = text::trim(row.session_id);
    if (!session.empty()) input.preselected_session_id = std::string(session);
  }
  input.runtime = row.runtime;
  input.runtime_config = row.runtime_config;
  input.mcp_enabled_servers = row.mcp_enabled_servers;
  input.managed_kind = row.managed_kind;
  input.notification = task_center::NotificationConfig{
      .desktop = row.notify_enabled,
      .events = std::vector<std::string>{"done", "blocked", "endCondition"},
  };
  input.worktree_mode = false;
  return out;
}

// The ellipsis takes the place of one character, so the result never exceeds the limit: with a
// limit of 60, a text of 61 characters becomes 59 plus "…", and one of 60 is returned whole. The
// limit must be at least 1, because max - 1 wraps around at zero.
std::string truncate_chars(std::string_view text, std::size_t max) {
  if (text::count_chars(text) <= max) return std::string(text);
  std::string out(text::utf8_prefix(text, max - 1));
  out += "…";
  return out;
}

}  // namespace quillop::legacy_upgrade

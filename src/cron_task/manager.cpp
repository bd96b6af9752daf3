/*
 * Presents tasks of the task center as cron tasks: reads turn a `Task` into a `CronTask`, and
 * writes turn a cron-shaped config or patch into the task center's own input before handing it on.
 * The starting, stopping and editing methods first acquire the control key of the task id, then
 * fetch the link, then read the task, and pass the guard along with the calls that change it.
 * Their results come back through `project`, which does the file-reading conversion off the
 * coroutine's own thread. The old JSON store is separate from this traffic: it is read during
 * construction and held as either rows or an error.
 */
#include "cron_task/manager.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "agent_config/agent_config.hpp"
#include "cron_task/legacy_upgrade.hpp"
#include "cron_task/run_records.hpp"
#include "fs/file_io.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/workspace_path.hpp"

namespace quillop::cron_task {

namespace {

using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskRunMode;
using time::UtcDateTime;
using workspace_files::normalize_workspace_path_identity;

// The provider id under which a task runs on the user's subscription.
constexpr std::string_view subscription_provider_id = "anthropic-sub";
// The name of a created task whose prompt gives none.
constexpr std::string_view fallback_task_name = "定时任务";
// Derived names stay well inside the store's limit of 120 characters.
constexpr std::size_t derived_name_max_chars = 60;

// Task times outside what a date-time can name become the current time, so a damaged record
// still projects.
UtcDateTime date_time_or_now(std::int64_t millis) {
  if (auto value = time::utc_date_time_from_unix_millis(millis)) return *value;
  return time::utc_now();
}

std::string numeric_utc_text(UtcDateTime value) {
  return time::format_rfc3339_utc(value, time::UtcDesignator::numeric);
}

// A missing link, a missing folder, an unreadable file and text that is not UTF-8 end alike in an
// empty prompt, so one broken task folder cannot spoil a whole listing. The read blocks on the
// disk.
std::string read_prompt(Task const& task, TaskCenterLink const* link) {
  if (link == nullptr) return {};
  auto folder = link->task_docs_dir(task.id);
  if (!folder) return {};
  // Not through a link or a pipe an agent left in the task's folder.
  auto text = fs::read_regular_file(*folder / "task.md", fs::LastLink::refuse);
  if (!text || !text::is_valid_utf8(*text)) return {};
  return std::move(*text);
}

// The run mode decides which source wins, and the other one is the fallback. With "a" preselected
// and past sessions "b", "c", a single-session task gives "a" and a new-session task gives "c",
// the latest. With neither source the result is empty, which `task_to_cron` treats as no session.
std::string chosen_session(Task const& task) {
  std::optional<std::string> const last =
      task.session_ids.empty() ? std::nullopt : std::optional<std::string>(task.session_ids.back());
  std::optional<std::string> const preselected = task.preselected_session_id;
  if (task.run_mode == TaskRunMode::single_session)
    return preselected ? *preselected : last.value_or("");
  return last ? *last : preselected.value_or("");
}

EndConditions projected_end_conditions(
    std::optional<task_center::TaskEndConditions> const& conditions) {
  if (!conditions) return EndConditions{};
  EndConditions out;
  // A deadline that no date-time can name is dropped. Replacing it by the current time, as
  // `date_time_or_now` does for other times, would show the task as ending right now.
  if (conditions->deadline)
    out.deadline = time::utc_date_time_from_unix_millis(*conditions->deadline);
  out.max_executions = conditions->max_executions;
  out.ai_can_exit = conditions->ai_can_exit;
  return out;
}

// No schedule comes out for a one-time task, nor for a scheduled one that has no dispatch time
// yet.
std::optional<CronSchedule> projected_schedule(Task const& task) {
  switch (task.execution_mode) {
    case TaskExecutionMode::once:
      return std::nullopt;
    case TaskExecutionMode::scheduled:
      if (!task.dispatch_at) return std::nullopt;
      return AtSchedule{.at = numeric_utc_text(date_time_or_now(*task.dispatch_at))};
    case TaskExecutionMode::recurring:
      // A usable cron expression wins over the interval. Blank counts as absent because
      // `task_update_from_cron_patch` writes an empty text to switch a task back to its interval.
      if (task.cron_expression && !text::is_blank(*task.cron_expression)) {
        return CronExpressionSchedule{.expr = *task.cron_expression, .tz = task.cron_timezone};
      }
      // The fallback of 60 must stay equal to the one in `task_to_cron`, or the schedule and the
      // plain interval field of one row would disagree.
      return EverySchedule{.minutes = task.interval_minutes.value_or(60),
                           .start_at = task.start_at,
                           .catch_up_window = task.recurring_window};
    case TaskExecutionMode::loop:
      return LoopSchedule{};
  }
  return std::nullopt;
}

// The answer of the link has two layers, and either of them can be empty. Both cases, and a null
// link, leave the row without a next time.
std::optional<std::string> next_execution_text(Task const& task, TaskCenterLink const* link) {
  if (link == nullptr) return std::nullopt;
  auto next = link->next_execution_at(task);
  if (!next || !*next) return std::nullopt;
  return time::format_rfc3339_utc(**next, time::UtcDesignator::numeric);
}

bool has_detector_command(Task const& task) {
  // A task without a trigger of its own runs under the default one, whose detector is "always".
  return task.trigger &&
         std::holds_alternative<task_center::CommandDetector>(task.trigger->detector);
}

task_center::TaskEndConditions task_end_conditions(EndConditions const& conditions) {
  return task_center::TaskEndConditions::from(conditions.deadline, conditions.max_executions,
                                              conditions.ai_can_exit);
}

// Creation and patching both come through here, so they refuse the same malformed times with the
// same words.
std::expected<std::int64_t, std::string> at_schedule_millis(std::string_view at) {
  auto parsed = time::parse_rfc3339_utc(at);
  if (!parsed)
    return std::unexpected("invalid at schedule: " + std::string(time::describe(parsed.error())));
  return time::unix_millis(*parsed);
}

// The first line of the prompt that is not blank, trimmed and shortened; a blank or over-long
// line would make the store refuse the create.
std::string name_from_prompt(std::string_view prompt) {
  // For the prompt "\n  \nBuild report\nmore" the first two passes trim to nothing and are cut
  // off, and the third returns "Build report". On the last line `find` gives `npos`, and `substr`
  // then takes all that is left.
  while (true) {
    auto const end = prompt.find('\n');
    std::string_view const line = text::trim(prompt.substr(0, end));
    // The limit counts characters, not bytes: a trimmed line of 75 characters becomes its first 59
    // followed by "…", 60 in all.
    if (!line.empty()) return legacy_upgrade::truncate_chars(line, derived_name_max_chars);
    // This test must come before the cut below: `npos + 1` wraps to 0, so nothing would be removed
    // and the loop would never end.
    if (end == std::string_view::npos) return std::string(fallback_task_name);
    prompt.remove_prefix(end + 1);
  }
}

// The result is one of two kinds of text: the id of the first configured agent with the same
// normalized path or, when none matches, that normalized path itself. The agent configs are read
// from disk on each call.
std::string workspace_identity_for(std::string const& workspace_path) {
  std::string const identity = normalize_workspace_path_identity(workspace_path);
  for (auto const& agent : agent_config::read_agent_configs_from_disk()) {
    if (normalize_workspace_path_identity(agent.workspace_path) == identity) return agent.id;
  }
  return identity;
}

std::string message_of(json::Error const& error) {
  return error.render(json::Rendering::message_only);
}

}  // namespace

// Has no failure result: damaged or absent parts fall back to defaults. A null link is allowed and
// costs only the prompt and the next execution time. The prompt and the run records are read from
// disk, so this belongs on a blocking thread, where `project` puts it.
CronTask task_to_cron(Task const& task, TaskCenterLink const* link) {
  CronTask out;
  out.id = task.id;
  out.workspace_path = task.workspace_path;
  out.session_id = chosen_session(task);
  out.prompt = read_prompt(task, link);
  out.interval_minutes = task.interval_minutes.value_or(60);
  out.end_conditions = projected_end_conditions(task.end_conditions);
  out.run_mode =
      task.run_mode == TaskRunMode::single_session ? RunMode::single_session : RunMode::new_session;
  out.status =
      task.status == task_center::TaskStatus::running ? TaskStatus::running : TaskStatus::stopped;
  out.execution_count = task.execution_count;
  out.created_at = date_time_or_now(task.created_at);
  if (task.last_executed_at) out.last_executed_at = date_time_or_now(*task.last_executed_at);
  // A task without notification settings counts as having desktop notifications on.
  out.notify_enabled = task.notification ? task.notification->desktop : true;
  // This is the message of the latest status change whatever its kind, so a task that was not
  // stopped can carry a text here too.
  if (!task.status_history.empty()) out.exit_reason = task.status_history.back().message;
  // Empty stands for "not set". `task_input_from_cron_config` keeps the same convention in the
  // other direction and leaves an empty mode out.
  out.permission_mode = task.permission_mode.value_or("");
  out.model = task.model;
  out.provider_id = task.provider_id;
  // The intent is not stored in the task but worked out from the provider id. An absent id
  // compares unequal and so gives `follow_agent`.
  out.provider_intent = task.provider_id == subscription_provider_id ? ProviderIntent::subscription
                                                                     : ProviderIntent::follow_agent;
  out.runtime = task.runtime;
  out.runtime_config = task.runtime_config;
  out.mcp_enabled_servers = task.mcp_enabled_servers;
  out.managed_kind = task.managed_kind;
  // Asks for one record at most. A task that has never run keeps the default values of the three
  // fields.
  if (auto runs = read_cron_runs(task.id, 1); !runs.empty()) {
    CronRunRecord const& last = runs.back();
    out.last_error = last.error;
    out.last_run_ok = last.ok;
    out.last_run_duration_ms = last.duration_ms;
  }
  out.schedule = projected_schedule(task);
  out.name = task.name;
  out.next_execution_at = next_execution_text(task, link);
  // Left unset when there is no session, so an empty text does not pass for a session id.
  if (!out.session_id.empty()) out.internal_session_id = out.session_id;
  out.updated_at = date_time_or_now(task.updated_at);
  return out;
}

// Owns the config and moves its parts into the input, so the order matters: a value derived from a
// field must be computed before that field is moved away. An error leaves nothing created, since
// this only builds the input.
std::expected<task_center::TaskCreateDirectInput, std::string> task_input_from_cron_config(
    CronTaskConfig config) {
  task_center::TaskCreateDirectInput input;

  // The session id counts only in single-session mode and is otherwise ignored. A blank id means
  // none was chosen.
  if (config.run_mode == RunMode::single_session) {
    std::string_view const session = text::trim(config.session_id);
    if (!session.empty()) input.preselected_session_id = std::string(session);
  }

  if (!config.schedule) {
    input.execution_mode = TaskExecutionMode::recurring;
    // Without a schedule the plain interval is raised to at least 5 minutes: 2 becomes 5, 30 stays
    // 30. An interval that comes inside a schedule does not pass through this floor.
    input.interval_minutes = std::max<std::uint32_t>(config.interval_minutes, 5);
  } else if (auto const* at = std::get_if<AtSchedule>(&*config.schedule)) {
    auto millis = at_schedule_millis(at->at);
    if (!millis) return std::unexpected(std::move(millis).error());
    input.execution_mode = TaskExecutionMode::scheduled;
    input.dispatch_at = *millis;
  } else if (auto* every = std::get_if<EverySchedule>(&*config.schedule)) {
    input.execution_mode = TaskExecutionMode::recurring;
    input.interval_minutes = every->minutes;
    input.start_at = std::move(every->start_at);
    input.recurring_window = std::move(every->catch_up_window);
  } else if (auto* cron = std::get_if<CronExpressionSchedule>(&*config.schedule)) {
    // The interval stays unset here, since the expression alone sets the rhythm.
    input.execution_mode = TaskExecutionMode::recurring;
    input.cron_expression = std::move(cron->expr);
    input.cron_timezone = std::move(cron->tz);
  } else {
    // `create_task` turns a loop away before it calls this, so the answer here serves other
    // callers.
    return std::unexpected(std::string("Loop scheduling is retired; create a Session Goal"));
  }

  if (config.provider_env)
    return std::unexpected(
        std::string("Credential snapshots are retired; create the task with providerId"));
  // Following the agent passes on whatever provider id the config has, even none. The subscription
  // ignores that id and puts its own fixed one in place, the same one `task_to_cron` recognises on
  // the way back.
  switch (config.provider_intent) {
    case ProviderIntent::follow_agent:
      input.provider_id = std::move(config.provider_id);
      break;
    case ProviderIntent::subscription:
      input.provider_id = std::string(subscription_provider_id);
      break;
    case ProviderIntent::explicit_provider:
      return std::unexpected(
          std::string("Explicit provider snapshots are retired; use providerId"));
  }

  // Must run before `workspace_path` is moved into the input below.
  input.workspace_id = workspace_identity_for(config.workspace_path);
  // Reads the prompt, so it must also stay ahead of the move of `config.prompt`. A given name is
  // passed on as it is; only a derived one is trimmed and shortened.
  input.name = config.name ? std::move(*config.name) : name_from_prompt(config.prompt);
  input.executor = task_center::TaskExecutor::agent;
  input.workspace_path = std::move(config.workspace_path);
  input.task_md_content = std::move(config.prompt);
  input.run_mode = config.run_mode == RunMode::single_session ? TaskRunMode::single_session
                                                              : TaskRunMode::new_session;
  input.end_conditions = task_end_conditions(config.end_conditions);
  input.model = std::move(config.model);
  if (!config.permission_mode.empty()) input.permission_mode = std::move(config.permission_mode);
  input.runtime = std::move(config.runtime);
  input.runtime_config = std::move(config.runtime_config);
  input.mcp_enabled_servers = std::move(config.mcp_enabled_servers);
  input.managed_kind = std::move(config.managed_kind);
  input.notification =
      task_center::NotificationConfig{.desktop = config.notify_enabled, .events = std::nullopt};
  input.worktree_mode = false;
  return input;
}

// Collects the accepted keys in a new JSON object that uses the task center's names and parses
// that object at the end. Fields copied without a check here therefore get their type check from
// that parse. Keys of the patch that are not looked up are ignored. The task itself supplies the
// id and the event choice to keep.
std::expected<task_center::TaskUpdateInput, std::string> task_update_from_cron_patch(
    Task const& task, boost::json::value patch) {
  auto const* given = patch.if_object();
  if (given == nullptr) return std::unexpected(std::string("patch must be an object"));

  // These keys may be left out but not set to null: {"model": null} is refused with "model must
  // not be null" instead of being taken as a wish to clear the model.
  static constexpr std::array<std::string_view, 12> not_nullable = {
      "name",    "model",         "providerId",        "permissionMode",
      "runtime", "runtimeConfig", "mcpEnabledServers", "intervalMinutes",
      "prompt",  "endConditions", "schedule",          "notifyEnabled"};
  for (std::string_view key : not_nullable) {
    if (auto const* value = given->if_contains(key); value != nullptr && value->is_null()) {
      return std::unexpected(std::string(key) + " must not be null");
    }
  }

  boost::json::object update;
  // Present from the start, which the size check near the end counts on.
  update["id"] = task.id;
  for (std::string_view key : {"name", "model", "providerId", "permissionMode", "runtime",
                               "runtimeConfig", "mcpEnabledServers"}) {
    if (auto const* value = given->if_contains(key)) update[key] = *value;
  }
  // A schedule in the patch overrides the plain interval. With "intervalMinutes" 30 and an
  // every-15-minutes schedule, only the 15 reaches the task.
  if (!given->contains("schedule")) {
    if (auto const* minutes = given->if_contains("intervalMinutes"))
      update["intervalMinutes"] = *minutes;
  }

  if (auto const* prompt = given->if_contains("prompt")) {
    if (!prompt->is_string()) return std::unexpected(std::string("prompt must be a string"));
    // Blankness is only tested; the prompt that gets saved keeps its surrounding white space.
    if (text::is_blank(prompt->get_string()))
      return std::unexpected(std::string("prompt is empty"));
    update["prompt"] = *prompt;
  }

  if (auto const* value = given->if_contains("endConditions")) {
    // Parsed and rebuilt instead of copied, because the two sides differ in form: the task center
    // holds the deadline as Unix milliseconds, the cron side as a date-time.
    auto conditions = json::from_value<EndConditions>(*value);
    if (!conditions)
      return std::unexpected("invalid endConditions: " + message_of(conditions.error()));
    update["endConditions"] = json::to_value(task_end_conditions(*conditions));
  }

  if (auto const* value = given->if_contains("schedule")) {
    auto schedule = json::from_value<CronSchedule>(*value);
    if (!schedule) return std::unexpected("invalid schedule: " + message_of(schedule.error()));
    // Old cron fields can stay in the task in this case, since `projected_schedule` reads nothing
    // but the dispatch time of a scheduled task.
    if (auto const* at = std::get_if<AtSchedule>(&*schedule)) {
      update["executionMode"] = "scheduled";
      auto millis = at_schedule_millis(at->at);
      if (!millis) return std::unexpected(std::move(millis).error());
      update["dispatchAt"] = *millis;
    } else if (auto const* every = std::get_if<EverySchedule>(&*schedule)) {
      update["executionMode"] = "recurring";
      update["intervalMinutes"] = every->minutes;
      // Empty texts clear the cron fields, so the interval governs again.
      update["cronExpression"] = "";
      update["cronTimezone"] = "";
      // An absent start time or window adds no key, so the update makes no statement about them.
      if (every->start_at) update["startAt"] = *every->start_at;
      if (every->catch_up_window)
        update["recurringWindow"] = json::to_value(*every->catch_up_window);
    } else if (auto const* cron = std::get_if<CronExpressionSchedule>(&*schedule)) {
      update["executionMode"] = "recurring";
      update["cronExpression"] = cron->expr;
      // No zone means UTC; the blank text clears a zone the task had.
      update["cronTimezone"] = cron->tz.value_or("");
    } else {
      return std::unexpected(std::string("Loop scheduling is retired"));
    }
  }

  if (auto const* value = given->if_contains("notifyEnabled")) {
    if (!value->is_bool()) return std::unexpected(std::string("notifyEnabled must be a boolean"));
    boost::json::object notification;
    notification["desktop"] = value->get_bool();
    // The task's own choice of events survives a change of the desktop flag.
    if (task.notification && task.notification->events) {
      boost::json::array events;
      for (auto const& event : *task.notification->events) events.emplace_back(event);
      notification["events"] = std::move(events);
    }
    update["notification"] = std::move(notification);
  }

  // The id alone is one entry, so {"color": "red"} ends here with size 1 and is refused. Otherwise
  // it would pass as an edit that changes nothing, and a running task would be stopped and
  // restarted for it.
  if (update.size() == 1)
    return std::unexpected(std::string("patch must contain at least one supported update field"));

  auto input =
      json::from_value<task_center::TaskUpdateInput>(boost::json::value(std::move(update)));
  if (!input) return std::unexpected("invalid Task update: " + message_of(input.error()));
  return std::move(*input);
}

// Tells whether a task has taken over the legacy row. An explicit `task_id` settles it alone: if
// that task is gone the answer is false, even when some task shares the row's own id.
bool legacy_row_has_task_authority(CronTask const& row, std::map<std::string, Task> const& tasks) {
  if (row.task_id) return tasks.contains(*row.task_id);
  auto const found = tasks.find(row.id);
  if (found == tasks.end()) return false;
  Task const& task = found->second;
  // A shared id proves little by itself, so the task must also show a migration and belong to the
  // same workspace. The whole history is searched because later status changes follow the
  // migration entry.
  bool const migrated =
      std::ranges::any_of(task.status_history, [](task_center::StatusTransition const& change) {
        return change.source == task_center::TransitionSource::migration;
      });
  return migrated && normalize_workspace_path_identity(task.workspace_path) ==
                         normalize_workspace_path_identity(row.workspace_path);
}

namespace {

// All or nothing: one invalid row or one repeated id rejects the whole document, so a caller never
// works with part of it. The path goes into each error text.
std::expected<std::map<std::string, CronTask>, std::string> read_legacy_rows(
    std::filesystem::path const& path, std::string_view text) {
  std::string const shown = path.string();
  // A UTF-8 byte order mark is not part of the JSON text, so it is cut off before the parser sees
  // it.
  if (text.size() >= 3 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto document = json::parse(text);
  if (!document)
    return std::unexpected("parse " + shown + ": " +
                           document.error().render(json::Rendering::with_position));
  auto const* root = document->if_object();
  auto const* tasks = root == nullptr ? nullptr : root->if_contains("tasks");
  // A root that is not an object, a missing key and a value of another type all give this one
  // message.
  if (tasks == nullptr || !tasks->is_array()) return std::unexpected(shown + " has no tasks array");

  std::map<std::string, CronTask> rows;
  for (boost::json::value const& element : tasks->get_array()) {
    auto const* fields = element.if_object();
    // Rows with a goal status are passed over before they are parsed. They need not be valid cron
    // rows, and their ids do not count as duplicates.
    if (fields != nullptr && (fields->contains("goalStatus") || fields->contains("goal_status")))
      continue;
    auto row = json::from_value<CronTask>(element);
    if (!row) {
      // The row failed to parse, so its id for the message has to come from the raw JSON, where it
      // may be missing or not a string.
      auto const* id = fields == nullptr ? nullptr : fields->if_contains("id");
      std::string const shown_id =
          id != nullptr && id->is_string() ? std::string(id->get_string()) : "unknown";
      return std::unexpected(shown + " contains invalid row id=" + shown_id + ": " +
                             message_of(row.error()));
    }
    // Copied out first, because the row that holds the id is moved in the very same call.
    std::string id = row->id;
    // `emplace` leaves an existing entry alone and reports false, which is how a repeated id shows
    // up.
    if (!rows.emplace(std::move(id), std::move(*row)).second) {
      return std::unexpected(shown + " contains duplicate cron ids");
    }
  }
  return rows;
}

}  // namespace

// Three outcomes: no file gives no rows and no error, a valid file gives its rows, and anything
// else gives an error with no rows. A caller must look at the error before it takes an empty map
// to mean that there is nothing to upgrade.
LegacyStore read_legacy_store(std::filesystem::path const& path) {
  auto text = fs::read_file(path);
  if (!text && fs::is_missing_file(text.error())) return {};
  auto rows = text ? read_legacy_rows(path, *text)
                   : std::unexpected("read " + path.string() + ": " + text.error().message());
  if (rows) return LegacyStore{.error = std::nullopt, .rows = std::move(*rows)};
  log::unified_log(log::LogLevel::error,
                   "[legacy-cron] store is invalid and will remain read-only: " + rows.error());
  return LegacyStore{.error = std::move(rows).error(), .rows = {}};
}

// The legacy store is read from disk right here, so constructing a manager blocks for the length
// of that read.
CronTaskManager::CronTaskManager(
    runtime::Runtime& runtime, TaskCenterHandle& task_center,
    session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry& task_control,
    std::filesystem::path legacy_store_path)
    : runtime_(runtime),
      task_center_(task_center),
      task_control_(task_control),
      legacy_(read_legacy_store(legacy_store_path)) {}

// The task and the link are taken by value because a coroutine may outlive the caller's references
// across a suspension. `project` returns one row per task, so the first row exists.
boost::asio::awaitable<CronTask> CronTaskManager::project_one(
    Task task, std::shared_ptr<TaskCenterLink> link) {
  std::vector<Task> one;
  one.push_back(std::move(task));
  auto rows = co_await project(std::move(one), std::move(link));
  co_return std::move(rows.front());
}

// Rows come back in the order of the tasks. Converting them means file reads for the prompts and
// run records, which would hold up other coroutines if done in place.
boost::asio::awaitable<std::vector<CronTask>> CronTaskManager::project(
    std::vector<Task> tasks, std::shared_ptr<TaskCenterLink> link) {
  // The closure owns both the tasks and the shared link. `task_to_cron` gets only a raw pointer,
  // which stays valid because the closure keeps the link alive until the work is done.
  auto work = runtime_.spawn_blocking([tasks = std::move(tasks), link = std::move(link)] {
    std::vector<CronTask> out;
    out.reserve(tasks.size());
    for (Task const& task : tasks) out.push_back(task_to_cron(task, link.get()));
    return out;
  });
  co_return co_await std::move(work);
}

boost::asio::awaitable<std::vector<CronTask>> CronTaskManager::get_all_tasks() {
  auto link = task_center_.get();
  // A task center that is not there yet reads as an empty list, not as an error, so this result
  // alone does not tell the two apart.
  if (!link) co_return std::vector<CronTask>{};
  auto tasks = co_await link->list(task_center::TaskListFilter{.workspace_id = std::nullopt,
                                                               .status = std::nullopt,
                                                               .tag = std::nullopt,
                                                               .include_deleted = false,
                                                               .include_managed = true});
  co_return co_await project(std::move(tasks), std::move(link));
}

// The filter runs on the projected rows and compares normalized paths. The stored workspace id
// would not do, since `workspace_identity_for` may have set it to an agent's id or to a path.
boost::asio::awaitable<std::vector<CronTask>> CronTaskManager::get_tasks_for_workspace(
    std::string workspace_path) {
  std::string const identity = normalize_workspace_path_identity(workspace_path);
  auto all = co_await get_all_tasks();
  std::erase_if(all, [&](CronTask const& row) {
    return normalize_workspace_path_identity(row.workspace_path) != identity;
  });
  co_return all;
}

// No task center, an unknown id and a deleted task all give the same empty answer.
boost::asio::awaitable<std::optional<CronTask>> CronTaskManager::get_task(std::string id) {
  auto link = task_center_.get();
  if (!link) co_return std::nullopt;
  auto task = co_await link->get(std::move(id));
  if (!task || task->deleted) co_return std::nullopt;
  co_return co_await project_one(std::move(*task), std::move(link));
}

// A running task only has its scheduler loop armed again, while any other task is dispatched anew.
// The guard is held until the return, so other operations that acquire this key wait.
boost::asio::awaitable<std::expected<CronTask, std::string>> CronTaskManager::start_task(
    std::string id) {
  std::vector<std::string> keys{id};
  // Acquired before the task is read: a status seen earlier could have changed while this call
  // waited for its turn, and the choice below would rest on it.
  auto guard = co_await task_control_.acquire(std::move(keys));
  auto link = task_center_.get();
  if (!link) co_return std::unexpected(std::string("task store not initialized"));
  auto task = co_await link->get(id);
  if (!task) co_return std::unexpected("Task not found: " + id);

  using task_center::TaskStatus;
  using task_center::TransitionActor;
  using task_center::TransitionSource;
  std::vector<Task> projected;
  // The status already says running, so no status change is needed. If arming fails, the task is
  // moved to blocked, because it would otherwise claim to run with nothing driving it.
  if (task->status == TaskStatus::running) {
    auto armed = co_await link->start_with_control_held(id, guard);
    if (!armed) {
      std::string reason = std::move(armed).error();
      // The arming's reason is what the caller needs, whatever the block answers.
      std::optional<std::string> note = "scheduler start failed: " + reason;
      auto blocked = co_await link->update_status_with_task_control_held(
          id, TaskStatus::blocked, TransitionActor::system, TransitionSource::scheduler,
          std::move(note), guard);
      // A running task left without a loop must at least be traced.
      if (!blocked)
        log::unified_log(log::LogLevel::error,
                         "[task-scheduler] failed to block task " + id + ": " + blocked.error());
      co_return std::unexpected(std::move(reason));
    }
    projected.push_back(std::move(*task));
  } else {
    if (task->status != TaskStatus::todo) {
      std::optional<std::string> note = "scheduled task restarted";
      auto moved = co_await link->update_status_with_task_control_held(
          id, TaskStatus::todo, TransitionActor::system, TransitionSource::scheduler,
          std::move(note), guard);
      if (!moved) co_return std::unexpected(std::move(moved).error());
    }
    auto dispatched = co_await link->run_task_by_id_with_control(id, guard);
    if (!dispatched) co_return std::unexpected(std::move(dispatched).error());
    projected.push_back(std::move(*dispatched));
  }
  auto rows = co_await project(std::move(projected), std::move(link));
  co_return std::move(rows.front());
}

// Stopping a task that is not running is no error: leftover work is ended and the task is returned
// as it was read. The exit reason is recorded only when a running task moves to stopped.
boost::asio::awaitable<std::expected<CronTask, std::string>> CronTaskManager::stop_task(
    std::string id, std::optional<std::string> exit_reason) {
  std::vector<std::string> keys{id};
  auto guard = co_await task_control_.acquire(std::move(keys));
  auto link = task_center_.get();
  if (!link) co_return std::unexpected(std::string("task store not initialized"));
  auto task = co_await link->get(id);
  if (!task) co_return std::unexpected("Task not found: " + id);

  std::vector<Task> projected;
  if (task->status == task_center::TaskStatus::running) {
    // The move itself stops the scheduler's loop and cancels a pending activation.
    auto moved = co_await link->update_status_with_task_control_held(
        id, task_center::TaskStatus::stopped, task_center::TransitionActor::user,
        task_center::TransitionSource::ui, std::move(exit_reason), guard);
    if (!moved) co_return std::unexpected(std::move(moved).error());
    projected.push_back(std::move(*moved));
  } else {
    // The status and the execution are separate facts, so a task that is not marked running can
    // still have a run in progress.
    if (co_await link->is_executing(id)) {
      auto stopped = co_await link->stop_with_control_held(id, guard);
      if (!stopped) co_return std::unexpected(std::move(stopped).error());
    }
    // Only a task with a command detector is asked to give up a pending activation. This is
    // separate from the run stopped above, and both can apply to one task.
    if (has_detector_command(*task)) {
      auto cancelled = co_await link->cancel_pending_activation(id);
      if (!cancelled) co_return std::unexpected(std::move(cancelled).error());
    }
    projected.push_back(std::move(*task));
  }
  auto rows = co_await project(std::move(projected), std::move(link));
  co_return std::move(rows.front());
}

// The variant of `get_task` for callers that may touch only the user's own tasks. Managed jobs,
// which `get_task` and the listings do return, are refused here.
boost::asio::awaitable<std::expected<CronTask, std::string>>
CronTaskManager::get_ordinary_cron_task(std::string id) {
  auto found = co_await get_task(id);
  if (!found) co_return std::unexpected("Task not found: " + id);
  if (is_managed_job(*found)) co_return std::unexpected(std::string(kManagedJobRefusal));
  co_return std::move(*found);
}

boost::asio::awaitable<std::expected<CronTask, std::string>> CronTaskManager::create_task(
    CronTaskConfig config) {
  // These two refusals come before the task center is looked up, so they are given even when it is
  // not ready. They also must precede the call that moves the config away.
  if (config.managed_kind && !text::trim(*config.managed_kind).empty())
    co_return std::unexpected(std::string(kManagedJobRefusal));
  if (config.schedule && std::holds_alternative<LoopSchedule>(*config.schedule))
    co_return std::unexpected(
        std::string("Loop scheduling is retired; create a Session Goal for persistent work"));
  auto link = task_center_.get();
  if (!link) co_return std::unexpected(std::string("task store not initialized"));
  auto input = task_input_from_cron_config(std::move(config));
  if (!input) co_return std::unexpected(std::move(input).error());
  // Only a blank kind is left here; the system-managed creation refuses it with its own text.
  std::expected<Task, std::string> created = std::unexpected(std::string());
  // The kind is read before the input is moved, and it picks one of two creation calls that share
  // the result variable.
  if (input->managed_kind)
    created = co_await link->create_system_managed_direct(std::move(*input));
  else
    created = co_await link->create_direct(std::move(*input));
  if (!created) co_return std::unexpected(std::move(created).error());
  co_return co_await project_one(std::move(*created), std::move(link));
}

boost::asio::awaitable<std::expected<CronTask, std::string>> CronTaskManager::update_task_fields(
    std::optional<framework::AppHandle> app, std::string id, boost::json::value patch) {
  using task_center::TaskStatus;
  using task_center::TransitionActor;
  using task_center::TransitionSource;
  // Only a completed edit fills this in. The failure paths return from inside the block, so they
  // emit no event.
  std::expected<CronTask, std::string> answer = std::unexpected(std::string());
  {
    std::vector<std::string> keys{id};
    auto guard = co_await task_control_.acquire(std::move(keys));
    auto link = task_center_.get();
    if (!link) co_return std::unexpected(std::string("task store not initialized"));
    auto task = co_await link->get(id);
    if (!task) co_return std::unexpected("Task not found: " + id);
    // The patch is checked before anything is stopped, so a malformed one leaves a running task
    // undisturbed.
    auto input = task_update_from_cron_patch(*task, std::move(patch));
    if (!input) co_return std::unexpected(std::move(input).error());

    // The restart rests on this one observation, made under the lock.
    bool const was_running = task->status == TaskStatus::running;
    if (was_running) {
      std::optional<std::string> note = "scheduled task settings changed";
      auto stopped = co_await link->update_status_with_task_control_held(
          id, TaskStatus::stopped, TransitionActor::system, TransitionSource::scheduler,
          std::move(note), guard);
      if (!stopped) co_return std::unexpected(std::move(stopped).error());
    }
    auto edited = co_await link->update_with_task_control_held(std::move(*input), guard);
    if (!edited) {
      // The refused edit changed nothing, so the schedule the user had must not end with it.
      if (was_running) co_await restart_after_refused_edit(*link, id, guard);
      co_return std::unexpected(std::move(edited).error());
    }
    Task current = std::move(*edited);
    if (was_running) {
      std::optional<std::string> note = "scheduled task settings saved";
      auto saved = co_await link->update_status_with_task_control_held(
          id, TaskStatus::todo, TransitionActor::system, TransitionSource::scheduler,
          std::move(note), guard);
      if (!saved) co_return std::unexpected(std::move(saved).error());
      auto dispatched = co_await link->run_task_by_id_with_control(id, guard);
      if (!dispatched) co_return std::unexpected(std::move(dispatched).error());
      // The copy from the edit predates the restart and would still show the task as stopped. If
      // the second read finds nothing, that copy is kept.
      if (auto fresh = co_await link->get(id)) current = std::move(*fresh);
    }
    answer = co_await project_one(std::move(current), std::move(link));
  }
  // Failure to deliver the event is ignored, since the edit is already saved and the caller gets
  // its row either way.
  if (app) {
    boost::json::object payload;
    payload["taskId"] = id;
    (void)app->emit("cron:task-updated", std::move(payload));
  }
  co_return answer;
}

boost::asio::awaitable<void> CronTaskManager::restart_after_refused_edit(
    TaskCenterLink& link, std::string const& id, TaskControlGuard const& guard) {
  std::optional<std::string> note = "scheduled task restarted";
  auto back = co_await link.update_status_with_task_control_held(
      id, task_center::TaskStatus::todo, task_center::TransitionActor::system,
      task_center::TransitionSource::scheduler, std::move(note), guard);
  std::string failure;
  if (!back) {
    failure = std::move(back).error();
  } else if (auto dispatched = co_await link.run_task_by_id_with_control(id, guard); !dispatched) {
    failure = std::move(dispatched).error();
  }
  if (!failure.empty())
    log::unified_log(log::LogLevel::warn, "[CronTask] failed to restart task " + id +
                                              " after a refused edit: " + failure);
}

// The row is projected from the task that the binding call returns, so no second read is needed.
boost::asio::awaitable<std::expected<CronTask, std::string>> CronTaskManager::update_task_session(
    std::string id, std::string session_id) {
  auto link = task_center_.get();
  if (!link) co_return std::unexpected(std::string("task store not initialized"));
  auto bound = co_await link->set_execution_session(std::move(id), std::move(session_id));
  if (!bound) co_return std::unexpected(std::move(bound).error());
  co_return co_await project_one(std::move(*bound), std::move(link));
}

// A task center that is not ready is an error here, unlike in `get_task`, so a caller cannot
// mistake it for a finished deletion.
boost::asio::awaitable<std::expected<void, std::string>> CronTaskManager::delete_task(
    std::string id) {
  auto link = task_center_.get();
  if (!link) co_return std::unexpected(std::string("task store not initialized"));
  co_return co_await link->remove(std::move(id));
}

// Only keeps what the manager will need. Nothing is read from disk until `get` is first called.
CronTaskManagerCell::CronTaskManagerCell(
    runtime::Runtime& runtime, TaskCenterHandle& task_center,
    session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry& task_control,
    std::filesystem::path legacy_store_path)
    : runtime_(runtime),
      task_center_(task_center),
      task_control_(task_control),
      legacy_store_path_(std::move(legacy_store_path)) {}

// `call_once` makes concurrent first callers wait for a single construction, so the legacy store
// is read once and all get the same manager. If the construction throws, the flag stays unset and
// the next call tries again. The manager is owned by this cell, so the reference must not outlive
// it.
CronTaskManager& CronTaskManagerCell::get() {
  std::call_once(once_, [this] {
    manager_ = std::make_unique<CronTaskManager>(runtime_, task_center_, task_control_,
                                                 legacy_store_path_);
  });
  return *manager_;
}

}  // namespace quillop::cron_task

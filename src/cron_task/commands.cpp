#include "cron_task/commands.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cron_task/manager.hpp"
#include "cron_task/run_records.hpp"
#include "framework/command_args.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"

namespace quillop::cron_task::commands {

namespace {

using framework::CommandCall;
using framework::CommandResult;
using framework::CommandTextResult;

constexpr std::size_t default_run_limit = 20;

// The manager, made on first use (which reads the legacy store, so off the workers).
boost::asio::awaitable<CronTaskManager*> manager_of(CommandCall const& call) {
  auto cell = call.app.try_state<CronTaskManagerCell>();
  if (!cell) co_return nullptr;
  auto made = call.app.runtime().spawn_blocking([cell] { return &cell->get(); });
  co_return co_await std::move(made);
}

// The manager, once the task has passed the ordinary gate (it exists and is not a managed
// job); the refusal's text otherwise.
boost::asio::awaitable<std::expected<CronTaskManager*, std::string>> gated_manager(
    CommandCall const& call, std::string const& id) {
  auto* manager = co_await manager_of(call);
  if (!manager) co_return std::unexpected("Task not found: " + id);
  auto checked = co_await manager->get_ordinary_cron_task(id);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return manager;
}

CommandResult not_set_up() {
  return framework::command_error("task store not initialized");
}

boost::json::value rows_value(std::vector<CronTask> const& rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (auto const& row : rows) out.push_back(json::to_value(row));
  return out;
}

CommandResult answer(std::expected<CronTask, std::string> result) {
  if (!result) return framework::command_error(result.error());
  return CommandResult(json::to_value(*result));
}

boost::json::value task_id_payload(std::string const& id) {
  boost::json::object payload;
  payload["taskId"] = id;
  return payload;
}

// A listing can hold thousands of rows: written straight to text, it skips a value tree
// that the bridge would only write out again.
CommandTextResult rows_text(std::vector<CronTask> const& rows) { return json::write_json(rows); }

boost::asio::awaitable<CommandTextResult> cmd_get_cron_tasks(CommandCall call) {
  auto* manager = co_await manager_of(call);
  if (!manager) co_return rows_text({});
  auto rows = hide_managed_jobs(co_await manager->get_all_tasks());
  co_return rows_text(rows);
}

boost::asio::awaitable<CommandTextResult> cmd_get_workspace_cron_tasks(CommandCall call) {
  auto const args = call.args();
  auto path = args.required<std::string>("workspacePath");
  if (!path) co_return std::unexpected(boost::json::value(path.error()));
  auto* manager = co_await manager_of(call);
  if (!manager) co_return rows_text({});
  auto rows = hide_managed_jobs(co_await manager->get_tasks_for_workspace(std::move(*path)));
  co_return rows_text(rows);
}

boost::asio::awaitable<CommandResult> cmd_get_session_cron_task(CommandCall call) {
  auto const args = call.args();
  auto session = args.required<std::string>("sessionId");
  if (!session) co_return framework::command_error(session.error());
  auto* manager = co_await manager_of(call);
  if (!manager) co_return CommandResult(nullptr);
  auto const rows = co_await manager->get_all_tasks();
  for (auto const& row : rows) {
    if (row.status != TaskStatus::running) continue;
    if (row.session_id != *session && row.internal_session_id != *session) continue;
    // The most recent match decides; a managed job hides the session's cron task.
    if (is_managed_job(row)) co_return CommandResult(nullptr);
    co_return CommandResult(json::to_value(row));
  }
  co_return CommandResult(nullptr);
}

boost::asio::awaitable<CommandResult> cmd_get_cron_task(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("taskId");
  if (!id) co_return framework::command_error(id.error());
  auto* manager = co_await manager_of(call);
  if (!manager) co_return framework::command_error("Task not found: " + *id);
  co_return answer(co_await manager->get_ordinary_cron_task(std::move(*id)));
}

boost::asio::awaitable<CommandResult> cmd_get_cron_runs(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("taskId");
  if (!id) co_return framework::command_error(id.error());
  auto limit = args.optional<std::uint64_t>("limit");
  if (!limit) co_return framework::command_error(limit.error());
  auto gated = co_await gated_manager(call, *id);
  if (!gated) co_return framework::command_error(gated.error());
  auto const wanted = static_cast<std::size_t>(
      std::min<std::uint64_t>(limit->value_or(default_run_limit), run_read_max));
  auto read = call.app.runtime().spawn_blocking(
      [id = std::move(*id), wanted] { return read_cron_runs(id, wanted); });
  auto const records = co_await std::move(read);
  boost::json::array out;
  for (auto const& record : records) out.push_back(json::to_value(record));
  co_return CommandResult(std::move(out));
}

boost::asio::awaitable<CommandResult> cmd_is_task_executing(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("taskId");
  if (!id) co_return framework::command_error(id.error());
  (void)co_await manager_of(call);
  auto handle = call.app.try_state<TaskCenterHandle>();
  auto link = handle ? handle->get() : nullptr;
  if (!link) co_return CommandResult(false);
  co_return CommandResult(co_await link->is_executing(std::move(*id)));
}

boost::asio::awaitable<CommandResult> cmd_get_unmigrated_legacy_cron_tasks(CommandCall call) {
  auto* manager = co_await manager_of(call);
  if (!manager) co_return CommandResult(boost::json::array{});
  std::map<std::string, task_center::Task> tasks_by_id;
  auto handle = call.app.try_state<TaskCenterHandle>();
  if (auto link = handle ? handle->get() : nullptr) {
    // Deleted and managed tasks still hold their rows: a row is offered again only while no
    // task has taken it over.
    task_center::TaskListFilter everything{.workspace_id = std::nullopt,
                                           .status = std::nullopt,
                                           .tag = std::nullopt,
                                           .include_deleted = true,
                                           .include_managed = true};
    auto tasks = co_await link->list(std::move(everything));
    for (auto& task : tasks) {
      std::string id = task.id;
      tasks_by_id.insert_or_assign(std::move(id), std::move(task));
    }
  }
  auto rows = legacy_rows_not_taken_over(manager->legacy_rows(), [&](CronTask const& row) {
    return legacy_row_has_task_authority(row, tasks_by_id);
  });
  co_return CommandResult(rows_value(hide_managed_jobs(std::move(rows))));
}

boost::asio::awaitable<CommandResult> cmd_create_cron_task(CommandCall call) {
  auto const args = call.args();
  auto config = args.required<CronTaskConfig>("config");
  if (!config) co_return framework::command_error(config.error());
  auto* manager = co_await manager_of(call);
  if (!manager) co_return not_set_up();
  co_return answer(co_await manager->create_task(std::move(*config)));
}

// The patch holds one key for each argument given, so the edit cannot clear a value.
std::expected<boost::json::object, std::string> patch_of(framework::CommandArgs const& args) {
  boost::json::object patch;
  auto name = args.optional<std::string>("name");
  if (!name) return std::unexpected(name.error());
  auto prompt = args.optional<std::string>("prompt");
  if (!prompt) return std::unexpected(prompt.error());
  auto schedule = args.optional<CronSchedule>("schedule");
  if (!schedule) return std::unexpected(schedule.error());
  auto interval = args.optional<std::uint32_t>("intervalMinutes");
  if (!interval) return std::unexpected(interval.error());
  auto end = args.optional<EndConditions>("endConditions");
  if (!end) return std::unexpected(end.error());
  auto notify = args.optional<bool>("notifyEnabled");
  if (!notify) return std::unexpected(notify.error());
  auto model = args.optional<std::string>("model");
  if (!model) return std::unexpected(model.error());
  auto permission = args.optional<std::string>("permissionMode");
  if (!permission) return std::unexpected(permission.error());
  if (*name) patch["name"] = **name;
  if (*prompt) patch["prompt"] = **prompt;
  if (*schedule) patch["schedule"] = schedule_to_value(**schedule);
  if (*interval) patch["intervalMinutes"] = **interval;
  if (*end) patch["endConditions"] = end_conditions_to_value(**end);
  if (*notify) patch["notifyEnabled"] = **notify;
  if (*model) patch["model"] = **model;
  if (*permission) patch["permissionMode"] = **permission;
  return patch;
}

boost::asio::awaitable<CommandResult> cmd_update_cron_task_fields(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("taskId");
  if (!id) co_return framework::command_error(id.error());
  auto patch = patch_of(args);
  if (!patch) co_return framework::command_error(patch.error());
  auto gated = co_await gated_manager(call, *id);
  if (!gated) co_return framework::command_error(gated.error());
  auto* manager = *gated;
  co_return answer(
      co_await manager->update_task_fields(call.app, std::move(*id), std::move(*patch)));
}

boost::asio::awaitable<CommandResult> cmd_update_cron_task_session(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("taskId");
  if (!id) co_return framework::command_error(id.error());
  auto session = args.required<std::string>("sessionId");
  if (!session) co_return framework::command_error(session.error());
  auto gated = co_await gated_manager(call, *id);
  if (!gated) co_return framework::command_error(gated.error());
  auto* manager = *gated;
  co_return answer(co_await manager->update_task_session(std::move(*id), std::move(*session)));
}

boost::asio::awaitable<CommandResult> cmd_delete_cron_task(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("taskId");
  if (!id) co_return framework::command_error(id.error());
  auto gated = co_await gated_manager(call, *id);
  if (!gated) co_return framework::command_error(gated.error());
  auto* manager = *gated;
  auto deleted = co_await manager->delete_task(*id);
  if (!deleted) co_return framework::command_error(deleted.error());
  (void)call.app.emit("cron:task-deleted", task_id_payload(*id));
  co_return CommandResult(nullptr);
}

boost::asio::awaitable<CommandResult> cmd_start_cron_task(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("taskId");
  if (!id) co_return framework::command_error(id.error());
  auto gated = co_await gated_manager(call, *id);
  if (!gated) co_return framework::command_error(gated.error());
  auto* manager = *gated;
  auto started = co_await manager->start_task(std::move(*id));
  if (!started) co_return framework::command_error(started.error());
  // The task's control lock is released by now.
  log::unified_log(log::LogLevel::info, "[CronTask] Started cron task " + started->id +
                                            " for workspace " + started->workspace_path);
  (void)call.app.emit("cron:task-started", task_id_payload(started->id));
  co_return CommandResult(json::to_value(*started));
}

boost::asio::awaitable<CommandResult> cmd_stop_cron_task(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("taskId");
  if (!id) co_return framework::command_error(id.error());
  auto reason = args.optional<std::string>("exitReason");
  if (!reason) co_return framework::command_error(reason.error());
  auto gated = co_await gated_manager(call, *id);
  if (!gated) co_return framework::command_error(gated.error());
  auto* manager = *gated;
  co_return answer(co_await manager->stop_task(std::move(*id), std::move(*reason)));
}

}  // namespace

std::vector<framework::Command> commands() {
  return {
      framework::text_as_runtime_task("cmd_get_cron_tasks", &cmd_get_cron_tasks),
      framework::text_as_runtime_task("cmd_get_workspace_cron_tasks", &cmd_get_workspace_cron_tasks),
      framework::as_runtime_task("cmd_get_session_cron_task", &cmd_get_session_cron_task),
      framework::as_runtime_task("cmd_get_cron_task", &cmd_get_cron_task),
      framework::as_runtime_task("cmd_get_cron_runs", &cmd_get_cron_runs),
      framework::as_runtime_task("cmd_is_task_executing", &cmd_is_task_executing),
      framework::as_runtime_task("cmd_get_unmigrated_legacy_cron_tasks",
                                 &cmd_get_unmigrated_legacy_cron_tasks),
      framework::as_runtime_task("cmd_create_cron_task", &cmd_create_cron_task),
      framework::as_runtime_task("cmd_update_cron_task_fields", &cmd_update_cron_task_fields),
      framework::as_runtime_task("cmd_update_cron_task_session", &cmd_update_cron_task_session),
      framework::as_runtime_task("cmd_delete_cron_task", &cmd_delete_cron_task),
      framework::as_runtime_task("cmd_start_cron_task", &cmd_start_cron_task),
      framework::as_runtime_task("cmd_stop_cron_task", &cmd_stop_cron_task),
  };
}

}  // namespace quillop::cron_task::commands

/*
 * Brings a workspace's managed task in step with its settings. A configure locks the workspace,
 * reloads the settings, lists the tasks and removes duplicates, then either stops the survivor or
 * creates or realigns it and arms it. The wanted shape is spelled out in `creation`, `realignment`
 * and `in_line`, so a change to one usually needs the other two. Errors travel as texts in
 * `std::expected`, and a failed step ends the run without undoing the earlier ones. The class at
 * the end offers the same path to the cron recovery.
 */
#include "memory_auto_update/configure.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

#include "json/json.hpp"
#include "log/logger.hpp"
#include "memory_auto_update/bookkeeping.hpp"
#include "memory_auto_update/windows.hpp"
#include "runtime/runtime.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/run_by_id.hpp"
#include "task_store/task_store.hpp"
#include "time/rfc3339.hpp"
#include "workspace_files/workspace_path.hpp"

namespace quillop::memory_auto_update {

namespace {

using log::LogLevel;
using task_center::Task;
using task_center::TaskStatus;

using Done = std::expected<void, std::string>;

// No deadline, no execution limit and no exit by the AI: the task is meant to recur until a
// configure stops it.
task_center::TaskEndConditions endless() {
  return {.deadline = std::nullopt, .max_executions = std::nullopt, .ai_can_exit = false};
}

// The event list is present but empty, which is not the same as leaving it unset. `in_line` looks
// only at the desktop flag.
task_center::NotificationConfig silent() {
  return {.desktop = false, .events = std::vector<std::string>{}};
}

std::vector<std::string> managed_tags() { return {"system", "memory"}; }

// The workspace is left unfiltered because the configure compares normalized identities itself.
// Managed tasks must be included, or the configure would find none and create a new one on each
// run.
task_center::TaskListFilter every_live_task() {
  return {.workspace_id = std::nullopt,
          .status = std::nullopt,
          .tag = std::nullopt,
          .include_deleted = false,
          .include_managed = true};
}

// Absent text yields false, so a true result also means that the optional may be dereferenced.
bool parses_as_rfc3339(std::optional<std::string> const& text) {
  return text && time::parse_rfc3339(*text).has_value();
}

// Reduces the store's answer to success or an error text. `id` and `message` are taken by value
// and live in this coroutine's frame, while `services` is a reference that the caller keeps alive
// until the await ends.
boost::asio::awaitable<Done> set_status(ConfigureServices const& services, std::string id,
                                        TaskStatus status, std::string message) {
  task_store::TaskUpdateStatusInput input{.id = std::move(id),
                                          .status = status,
                                          .actor = task_center::TransitionActor::system,
                                          .source = task_center::TransitionSource::scheduler,
                                          .message = std::move(message)};
  // The awaitable is named first: a temporary argument inside a co_await expression is not
  // safe with every compiler this code builds with.
  auto changing = services.store->update_status(std::move(input));
  auto changed = co_await std::move(changing);
  if (!changed) co_return std::unexpected(std::move(changed).error());
  co_return Done{};
}

task_center::TaskCreateDirectInput creation(agent_config::ConfigureMemoryAutoUpdateTaskRequest const& request,
                                            std::string start_at, task_center::RecurringWindow window) {
  task_center::TaskCreateDirectInput input;
  input.name = std::string(kManagedTaskName);
  input.executor = task_center::TaskExecutor::agent;
  input.description = std::string(kManagedTaskDescription);
  // The agent's id is stored as the workspace id. Later configures do not search by it; they match
  // on the managed kind and the normalized path.
  input.workspace_id = request.agent_id;
  input.workspace_path = request.workspace_path;
  input.task_md_content = std::string(kManagedTaskMd);
  input.execution_mode = task_center::TaskExecutionMode::recurring;
  input.run_mode = task_center::TaskRunMode::single_session;
  input.end_conditions = endless();
  // The same 30 appears in `realignment` and `in_line`. If only this one changed, each new task
  // would look out of line at the next configure and be stopped and updated.
  input.interval_minutes = 30;
  input.start_at = std::move(start_at);
  input.recurring_window = std::move(window);
  // This is the mark by which later configures find the task. Without it, the next run would not
  // recognise the task and would create a second one.
  input.managed_kind = std::string(kManagedKind);
  input.tags = managed_tags();
  input.notification = silent();
  input.worktree_mode = false;
  return input;
}

// Rewrites an existing task to the wanted shape. It resets more than `in_line` compares, so an
// edited description or tag list is put back only when one of the compared fields has also
// drifted.
task_center::TaskUpdateInput realignment(std::string id, std::string start_at,
                                         task_center::RecurringWindow window) {
  task_center::TaskUpdateInput input;
  input.id = std::move(id);
  input.name = std::string(kManagedTaskName);
  input.description = std::string(kManagedTaskDescription);
  input.execution_mode = task_center::TaskExecutionMode::recurring;
  input.run_mode = task_center::TaskRunMode::single_session;
  input.end_conditions = endless();
  input.interval_minutes = 30;
  // Blank texts: the store clears these fields.
  input.cron_expression = std::string();
  input.cron_timezone = std::string();
  input.permission_mode = std::string();
  input.preselected_session_id = std::string();
  input.start_at = std::move(start_at);
  input.recurring_window = std::move(window);
  input.tags = managed_tags();
  // The same text that `creation` passes as `task_md_content`.
  input.prompt = std::string(kManagedTaskMd);
  input.notification = silent();
  input.clear_provider_override = true;
  input.clear_runtime_override = true;
  input.clear_mcp_override = true;
  input.clear_trigger = false;
  return input;
}

// Only the fields the scheduler acts on are compared; status, description, tags, `task.md`
// and overrides are not.
bool in_line(Task const& task, std::string const& start_at, task_center::RecurringWindow const& window) {
  // False makes the configure stop and update the task before arming it. An interval of 60 with
  // all else equal gives false, whereas a task without any notification settings passes, as
  // absence counts as desktop off.
  return task.name == kManagedTaskName &&
         task.execution_mode == task_center::TaskExecutionMode::recurring &&
         task.run_mode == task_center::TaskRunMode::single_session && task.interval_minutes == 30u &&
         !task.cron_expression && task.start_at == start_at && task.recurring_window == window &&
         (!task.notification || !task.notification->desktop) && task.managed_kind == kManagedKind;
}

boost::asio::awaitable<std::expected<agent_config::ConfigureMemoryAutoUpdateTaskRequest, std::string>>
authoritative(runtime::Runtime& runtime, agent_config::ConfigureMemoryAutoUpdateTaskRequest request) {
  co_return co_await load_authoritative_configure_request(runtime, std::move(request));
}

}  // namespace

boost::json::value to_json(ConfigureMemoryAutoUpdateTaskResult const& result) {
  boost::json::object out;
  out["enabled"] = result.enabled;
  out["taskId"] = result.task_id ? boost::json::value(*result.task_id) : boost::json::value(nullptr);
  return out;
}

boost::asio::awaitable<Done> stop_managed_task(ConfigureServices const& services, Task const& task,
                                               std::string message) {
  Done result;
  if (task.status == TaskStatus::running || task.status == TaskStatus::verifying) {
    auto stopping = set_status(services, task.id, TaskStatus::stopped, std::move(message));
    result = co_await std::move(stopping);
  } else if (!services.scheduler) {
    result = std::unexpected(std::string(kSchedulerNotInitialized));
  } else {
    // An execution may exist although the stored status is neither running nor verifying, so the
    // scheduler is asked rather than the status trusted. `stop` is called only when there is
    // something to stop.
    bool const executing = co_await services.scheduler->is_executing(task.id);
    if (executing) result = co_await services.scheduler->stop(task.id);
  }
  co_return result;
}

boost::asio::awaitable<Done> arm_managed_task(ConfigureServices const& services, Task const& task) {
  auto const& scheduler = services.scheduler;
  if (!scheduler) co_return std::unexpected(std::string(kSchedulerNotInitialized));
  auto const live = co_await scheduler->execution_projection(task.id);
  if (live) {
    if (live->state != task_center::TaskExecutionState::running) {
      Done stopped = co_await scheduler->stop(task.id);
      if (!stopped) co_return stopped;
    } else if (task.status == TaskStatus::running) {
      // Status and live run agree, so nothing is touched. This is what lets a repeated configure
      // with unchanged settings leave work in progress undisturbed.
      co_return Done{};
    }
  }
  // The status is already right and no live run is left at this point, so only the loop is
  // started, with no status change.
  if (task.status == TaskStatus::running) {
    Done started = co_await scheduler->start(task.id);
    co_return started;
  }
  bool const executing = co_await scheduler->is_executing(task.id);
  if (executing) {
    Done stopped = co_await scheduler->stop(task.id);
    if (!stopped) co_return stopped;
  }
  if (task.status != TaskStatus::todo) {
    auto moving = set_status(services, task.id, TaskStatus::todo, "memory auto-update enabled");
    Done moved = co_await std::move(moving);
    if (!moved) co_return moved;
  }
  auto ran = co_await task_scheduler::run_task_by_id(*scheduler, task.id);
  if (!ran) co_return std::unexpected(std::move(ran).error());
  co_return Done{};
}

// `services` is taken by value, so its shared pointers keep the store and scheduler alive across
// the waits. The runtime, clock and lock registry are references and must outlive the call.
boost::asio::awaitable<std::expected<ConfigureMemoryAutoUpdateTaskResult, std::string>>
configure_memory_auto_update_task(ConfigureServices services,
                                  agent_config::ConfigureMemoryAutoUpdateTaskRequest request) {
  // The lock comes before the settings are read, so a second configure of this workspace waits and
  // then sees the file and task list as they are after this one. `held` must stay a named local:
  // it keeps the lock until the coroutine ends.
  std::vector<std::string> keys;
  keys.push_back(workspace_files::normalize_workspace_path_identity(request.workspace_path));
  auto acquiring = services.configure_lifecycles.acquire(std::move(keys));
  auto held = co_await std::move(acquiring);

  auto reading = authoritative(services.runtime, std::move(request));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read).error());
  auto const chosen = std::move(*read);
  if (!services.store) co_return std::unexpected(std::string("task store not initialized"));

  // Computed again from the loaded request, which replaces the caller's. Stored paths go through
  // the same normalization, so two spellings with one identity count as the same workspace.
  auto const identity = workspace_files::normalize_workspace_path_identity(chosen.workspace_path);
  std::vector<Task> managed;
  auto listing = services.store->list(every_live_task());
  auto every = co_await std::move(listing);
  for (auto& task : every)
    if (task.managed_kind == kManagedKind &&
        workspace_files::normalize_workspace_path_identity(task.workspace_path) == identity)
      managed.push_back(std::move(task));
  // Oldest first, with list order kept for ties. Tasks A, B and C created at 09:00, 08:00 and
  // 08:00 become B, C, A, so B survives.
  std::stable_sort(managed.begin(), managed.end(),
                   [](Task const& a, Task const& b) { return a.created_at < b.created_at; });

  // Starts at 1 because index 0 is the task to keep. Each duplicate is stopped before it is
  // removed, so that no execution outlives its task. A failure ends the configure at once;
  // duplicates not yet removed are still listed and handled by the next run.
  for (std::size_t i = 1; i < managed.size(); ++i) {
    auto const& duplicate = managed[i];
    log::unified_log(LogLevel::warn, "[memory-auto-update] deleting duplicate managed Task " +
                                         duplicate.id + " for workspace " + chosen.workspace_path);
    auto stopping = stop_managed_task(services, duplicate, "duplicate managed Task cleanup");
    if (auto stopped = co_await std::move(stopping); !stopped)
      co_return std::unexpected("failed to stop duplicate managed Task " + duplicate.id + ": " +
                                stopped.error());
    auto removing = services.store->remove(duplicate.id);
    if (auto removed = co_await std::move(removing); !removed)
      co_return std::unexpected("failed to delete duplicate managed Task " + duplicate.id + ": " +
                                removed.error());
  }
  std::optional<Task> task;
  if (!managed.empty()) task = std::move(managed.front());

  // Missing settings count as switched off. With no task there is nothing to stop, and none is
  // created just to be disabled.
  if (!chosen.memory_auto_update || !chosen.memory_auto_update->enabled) {
    if (!task) co_return ConfigureMemoryAutoUpdateTaskResult{.enabled = false, .task_id = std::nullopt};
    auto stopping = stop_managed_task(services, *task, "memory auto-update disabled");
    if (auto stopped = co_await std::move(stopping); !stopped)
      co_return std::unexpected(std::move(stopped).error());
    // The id is returned although the feature is off, because the task still exists and is reused
    // when the feature is enabled again.
    co_return ConfigureMemoryAutoUpdateTaskResult{.enabled = false, .task_id = task->id};
  }

  // A copy, since `chosen` is const and the fallback edits the settings. The fallback must come
  // before the next two values, as both are computed from these settings and would otherwise miss
  // it.
  auto settings = *chosen.memory_auto_update;
  apply_heartbeat_timezone_fallback(settings, chosen.heartbeat);
  auto const window = recurring_window(settings);
  auto const next_scan = format_start_at(next_scan_start_at(settings, services.clock));

  if (!task) {
    auto creating = services.store->create_system_managed_direct(creation(chosen, next_scan, window));
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created).error());
    task = std::move(*created);
  } else {
    // An unchanged window keeps the stored start, so a re-configure does not push it back.
    auto const start_at = task->recurring_window == window && parses_as_rfc3339(task->start_at)
                              ? *task->start_at
                              : next_scan;
    // A task in line skips both the stop and the update and goes straight to arming. Otherwise the
    // stop comes first, so the old schedule is not executing while its fields change.
    if (!in_line(*task, start_at, window)) {
      auto stopping = stop_managed_task(services, *task, "memory auto-update settings changed; re-arming");
      if (auto stopped = co_await std::move(stopping); !stopped)
        co_return std::unexpected(std::move(stopped).error());
      auto updating = services.store->update(realignment(task->id, start_at, window));
      auto updated = co_await std::move(updating);
      if (!updated) co_return std::unexpected(std::move(updated).error());
      // Arming branches on the status, so it needs the record returned after the stop and update.
      // With the older copy, a task that had been running would wrongly take the branch that only
      // starts the loop.
      task = std::move(*updated);
    }
  }
  // Reached for new, realigned and unchanged tasks alike, so enabling also restarts a task that
  // matches the settings but was stopped.
  auto arming = arm_managed_task(services, *task);
  if (auto armed = co_await std::move(arming); !armed)
    co_return std::unexpected(std::move(armed).error());
  log::unified_log(LogLevel::info, "[memory-auto-update] armed managed Task " + task->id +
                                       " for agent " + chosen.agent_id + " workspace " +
                                       chosen.workspace_path);
  co_return ConfigureMemoryAutoUpdateTaskResult{.enabled = true, .task_id = task->id};
}

// The services are fetched on every call rather than kept, so a recovery object built before they
// exist works once they do.
boost::asio::awaitable<std::expected<std::vector<cron_task::MemoryAutoUpdateAgent>, std::string>>
RecoveryMemoryAutoUpdate::load_disk_memory_auto_update_agents() {
  auto services = services_();
  if (!services) co_return std::unexpected(std::string("task store not initialized"));
  // The read runs on the blocking pool to keep the runtime's own threads free. The namespace
  // qualifier matters: inside this class the bare name would find the member function instead.
  auto agents = co_await services->runtime.spawn_blocking(
      [] { return memory_auto_update::load_disk_memory_auto_update_agents(); });
  if (!agents) co_return std::unexpected(std::move(agents).error());
  std::vector<cron_task::MemoryAutoUpdateAgent> out;
  for (auto const& agent : *agents) {
    // `as_object` requires the settings to serialize to a JSON object. The agent's fields are
    // copied, since the loop sees each agent as const.
    cron_task::MemoryAutoUpdateAgent entry{.agent_id = agent.agent_id,
                                           .workspace_path = agent.workspace_path,
                                           .memory_auto_update = json::to_value(agent.memory_auto_update).as_object(),
                                           .heartbeat = std::nullopt};
    if (agent.heartbeat) entry.heartbeat = json::to_value(*agent.heartbeat).as_object();
    out.push_back(std::move(entry));
  }
  co_return out;
}

boost::asio::awaitable<std::expected<cron_task::ConfigureMemoryAutoUpdateTaskResult, std::string>>
RecoveryMemoryAutoUpdate::configure_memory_auto_update_task(
    cron_task::ConfigureMemoryAutoUpdateTaskRequest request) {
  auto services = services_();
  if (!services) co_return std::unexpected(std::string("task store not initialized"));
  // Only the workspace decides: the configure re-reads the settings from the file.
  agent_config::ConfigureMemoryAutoUpdateTaskRequest typed{.agent_id = request.agent_id,
                                                           .workspace_path = request.workspace_path,
                                                           .memory_auto_update = std::nullopt,
                                                           .heartbeat = std::nullopt};
  // Qualified for the same reason as in the loader above: the bare name would select this member,
  // not the free function.
  auto configuring = memory_auto_update::configure_memory_auto_update_task(*services, std::move(typed));
  auto configured = co_await std::move(configuring);
  if (!configured) co_return std::unexpected(std::move(configured).error());
  co_return cron_task::ConfigureMemoryAutoUpdateTaskResult{.enabled = configured->enabled,
                                                           .task_id = configured->task_id};
}

}  // namespace quillop::memory_auto_update

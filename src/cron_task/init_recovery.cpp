/*
 * Runs start-up recovery as a fixed chain of awaited stages. Each stage catches what its awaited
 * work throws, logs the failure and returns normally, so control reaches the next one. The stages
 * exchange no results directly: they work on the references in the recovery context, and legacy
 * rows reach the scheduler only by way of the task store. The last working stage hands over to the
 * memory reconcile, which first configures the agents found on disk, remembers which workspaces
 * are enabled, and then asks for a stop of each batch task outside that set.
 */
#include "cron_task/init_recovery.hpp"

#include <exception>
#include <set>
#include <utility>

#include "cron_task/legacy_migration.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "workspace_files/workspace_path.hpp"

namespace quillop::cron_task {

namespace {

using workspace_files::normalize_workspace_path_identity;

// Only a JSON boolean true counts as enabled. Absent settings, a missing key, the string "true" or
// the number 1 all give false. The kind is tested before get_bool, which requires a boolean.
bool enabled(std::optional<boost::json::object> const& settings) {
  if (!settings) return false;
  auto const* flag = settings->if_contains("enabled");
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

void log_error(std::string text) {
  log::unified_log(log::LogLevel::error, std::move(text));
}

// A stage that throws is one that failed: the next still runs.
std::string what_of(std::exception_ptr thrown) {
  // Rethrowing is how an exception held by pointer gets its type back. The second handler takes
  // whatever does not derive from std::exception.
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (std::exception const& error) {
    // The text is copied into the returned string before the handler ends, so it does not depend
    // on the exception object.
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

boost::asio::awaitable<void> sync_skills_stage(framework::AppHandle const& app,
                                               SystemSkillSync const& sync) {
  // Calling an empty std::function throws, so an absent hook is sorted out first and is not logged
  // as a failure.
  if (!sync) co_return;
  std::expected<void, std::string> synced;
  try {
    synced = co_await sync(app);
  } catch (...) {
    // A throw is folded into the same result as a returned error, so the single check below logs
    // both.
    synced = std::unexpected(what_of(std::current_exception()));
  }
  if (!synced)
    log_error("[system-skills] startup sync failed before task recovery: " + synced.error());
}

boost::asio::awaitable<void> legacy_stage(RecoveryContext const& context) {
  std::expected<void, std::string> migrated;
  try {
    // Runtime, task center and manager are bound by reference. They must outlive the migration,
    // which this coroutine awaits to its end.
    legacy_upgrade::MigrationContext migration{.runtime = context.runtime,
                                               .task_center = context.task_center,
                                               .manager = context.manager,
                                               .timings = context.timings};
    migrated = co_await legacy_upgrade::migrate_legacy_crons_on_startup(migration);
  } catch (...) {
    migrated = std::unexpected(what_of(std::current_exception()));
  }
  if (!migrated) log_error("[legacy-cron] startup migration failed: " + migrated.error());
}

boost::asio::awaitable<void> scheduler_stage(framework::AppHandle const& app,
                                             RecoveryContext const& context) {
  // The local copy keeps the link in use for the whole await, whatever happens to the handle
  // meanwhile.
  auto link = context.task_center.get();
  if (!link) {
    log_error("[task-scheduler] TaskStore is not initialized");
    co_return;
  }
  try {
    co_await link->initialize_scheduler(app);
  } catch (...) {
    log_error("[task-scheduler] startup recovery failed: " + what_of(std::current_exception()));
  }
}

boost::asio::awaitable<void> memory_stage(RecoveryContext const& context) {
  // The service pointer may be null, and it is dereferenced below; without a service the stage
  // does nothing and logs nothing.
  if (!context.memory_auto_update) co_return;
  std::expected<void, std::string> reconciled;
  try {
    reconciled = co_await reconcile_memory_auto_update_tasks_from_disk(context.task_center.get(),
                                                                       *context.memory_auto_update);
  } catch (...) {
    reconciled = std::unexpected(what_of(std::current_exception()));
  }
  if (!reconciled)
    log::unified_log(
        log::LogLevel::warn,
        "[memory-auto-update] startup disk-first reconcile failed: " + reconciled.error());
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<MemoryAutoUpdateAgent>, std::string>>
UnavailableMemoryAutoUpdate::load_disk_memory_auto_update_agents() {
  // Succeeds with an empty list instead of failing, so the reconcile goes on to the batch tasks.
  // With no enabled workspace each of them counts as an orphan, and the refusal below ends the
  // pass at the first one.
  co_return std::vector<MemoryAutoUpdateAgent>{};
}

boost::asio::awaitable<std::expected<ConfigureMemoryAutoUpdateTaskResult, std::string>>
UnavailableMemoryAutoUpdate::configure_memory_auto_update_task(
    ConfigureMemoryAutoUpdateTaskRequest) {
  co_return std::unexpected(std::string(kMemoryAutoUpdateUnavailable));
}

boost::asio::awaitable<std::expected<void, std::string>>
reconcile_memory_auto_update_tasks_from_disk(std::shared_ptr<TaskCenterLink> link,
                                             MemoryAutoUpdateService& service) {
  auto agents = co_await service.load_disk_memory_auto_update_agents();
  // Leaving here protects the tasks: going on without a list would make every batch task look
  // orphaned and ask for its stop.
  if (!agents) co_return std::unexpected(std::move(agents).error());
  // Holds normalized workspace identities, not agent ids. Where two agents share a workspace and
  // one is enabled, the workspace stays in the set.
  std::set<std::string> enabled_workspaces;
  for (auto const& agent : *agents) {
    // The workspace is recorded before the configure call and whatever its outcome, so an enabled
    // agent whose configure fails does not have its task stopped as an orphan below.
    if (enabled(agent.memory_auto_update))
      enabled_workspaces.insert(normalize_workspace_path_identity(agent.workspace_path));
    // Disabled agents are configured too: that stops their task.
    ConfigureMemoryAutoUpdateTaskRequest request{.agent_id = agent.agent_id,
                                                 .workspace_path = agent.workspace_path,
                                                 .heartbeat = agent.heartbeat,
                                                 .memory_auto_update = agent.memory_auto_update};
    auto configured = co_await service.configure_memory_auto_update_task(std::move(request));
    if (!configured)
      log::unified_log(log::LogLevel::warn,
                       "[memory-auto-update] startup reconcile failed for agent " + agent.agent_id +
                           " workspace " + agent.workspace_path + ": " + configured.error());
  }
  // The agents are already configured at this point; without a link only the orphan search is left
  // out, and the result is still a success.
  if (!link) co_return std::expected<void, std::string>{};
  constexpr std::string_view kBatchKind = "memory_auto_update_batch";
  task_center::TaskListFilter live_batches{.workspace_id = std::nullopt,
                                           .status = std::nullopt,
                                           .tag = std::nullopt,
                                           .include_deleted = false,
                                           .include_managed = true,
                                           .managed_kind = std::string(kBatchKind)};
  auto tasks = co_await link->list(std::move(live_batches));
  for (auto const& task : tasks) {
    // A link that does not narrow by kind lists the others too.
    if (task.managed_kind != kBatchKind) continue;
    // Both sides went through the same normalization, so the match is by identity and not by how
    // the path was spelled.
    if (enabled_workspaces.contains(normalize_workspace_path_identity(task.workspace_path)))
      continue;
    // No settings at all: the orphan is stopped.
    ConfigureMemoryAutoUpdateTaskRequest request{.agent_id = task.workspace_id,
                                                 .workspace_path = task.workspace_path,
                                                 .heartbeat = std::nullopt,
                                                 .memory_auto_update = std::nullopt};
    // The task's own workspace id serves as the agent id, because an orphan may have no agent on
    // disk to take it from.
    auto stopped = co_await service.configure_memory_auto_update_task(std::move(request));
    // Unlike the agent loop, this one gives up at the first failure. With three orphans and the
    // second refused, the first is stopped and the third is not asked.
    if (!stopped) co_return std::unexpected(std::move(stopped).error());
  }
  co_return std::expected<void, std::string>{};
}

// Both parameters are taken by value, so they live in this coroutine's frame and the references
// given to the stages stay valid while it is suspended.
boost::asio::awaitable<void> initialize_cron_manager(framework::AppHandle app,
                                                     RecoveryContext context) {
  co_await sync_skills_stage(app, context.sync_system_skills);
  co_await legacy_stage(context);
  // Runs after the legacy move because that move can create tasks with status running, which have
  // to be in the store when the scheduler re-arms running tasks.
  co_await scheduler_stage(app, context);
  co_await memory_stage(context);
  (void)app.emit("cron:manager-ready", boost::json::object{});
  // Says that all stages were gone through, not that they succeeded; their failures have log lines
  // of their own.
  log::unified_log(log::LogLevel::info, "[task-scheduler] startup recovery complete");
}

}  // namespace quillop::cron_task

/*
 * Brings a workspace's two managed memory tasks in line with a configure request. Enabling
 * prepares the memory files, then for each job finds or creates the task, updates it if it has
 * drifted from the request, and arms it with the scheduler; disabling stops the matching tasks but
 * does not delete them. A task is recognised by its managed kind together with the normalized
 * workspace path, not by a remembered id. The steps are coroutines that pass errors up as text,
 * and the first error ends the configure without undoing what earlier steps did.
 */
#include "memory_evolution/configure.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "task_center/task_inputs.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/run_by_id.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"
#include "text/white_space.hpp"
#include "time/rfc3339.hpp"
#include "workspace_files/memory_rules.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/workspace_path.hpp"

namespace quillop::memory_evolution {

namespace {

using task_center::Task;
using task_center::TaskStatus;

// Creation, update and the unchanged check all take the tags from here. The check compares them as
// an ordered list, so reordering them makes stored tasks count as changed.
std::vector<std::string> evolution_tags() { return {"system", "memory", "evo"}; }

task_center::TaskEndConditions evolution_end_conditions() {
  return task_center::TaskEndConditions{.deadline = std::nullopt,
                                        .max_executions = std::nullopt,
                                        .ai_can_exit = false};
}

task_store::TaskUpdateStatusInput status_move(std::string id, TaskStatus status,
                                              std::string message) {
  return task_store::TaskUpdateStatusInput{.id = std::move(id),
                                           .status = status,
                                           .actor = task_center::TransitionActor::system,
                                           .source = task_center::TransitionSource::scheduler,
                                           .message = std::move(message)};
}

// The stored `startAt` as kept text, when it reads as RFC 3339.
std::optional<std::string> kept_start_at(Task const& task) {
  // Returns the trimmed text, not the stored one. If the stored value has spaces around it, the
  // kept start differs from it in job_unchanged, and the task gets one update that writes the
  // trimmed form.
  if (!task.start_at) return std::nullopt;
  auto trimmed = std::string(text::trim(*task.start_at));
  if (!time::parse_rfc3339(trimmed)) return std::nullopt;
  return trimmed;
}

// The stored `task.md`; any failure to read it counts as absent.
std::optional<std::string> read_stored_prompt(std::string const& id) {
  // An absent result never equals a job's prompt, so a missing or unreadable document makes
  // job_unchanged fail and leads to an update that supplies the prompt again. The error_code
  // overload keeps a file system failure from throwing.
  auto const folder_or = task_store::task_docs_dir(id);
  if (!folder_or) return std::nullopt;
  auto const& folder = *folder_or;
  std::error_code error;
  if (!std::filesystem::is_regular_file(folder / "task.md", error)) return std::nullopt;
  auto text = task_store::read_task_doc(folder, "task.md");
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Input for a job with no stored task yet, so the first start is computed afresh. Settings that
// also appear in update_input and job_unchanged must agree in all three places, or a newly created
// task would be updated at the next configure.
task_center::TaskCreateDirectInput creation_input(EvolutionRequest const& request,
                                                  EvolutionJobSpec const& spec) {
  task_center::TaskCreateDirectInput input;
  input.name = spec.name;
  input.executor = task_center::TaskExecutor::agent;
  input.description = std::string(kEvolutionTaskDescription);
  input.workspace_id = request.workspace_id;
  input.workspace_path = request.workspace_path;
  input.task_md_content = spec.prompt;
  input.execution_mode = task_center::TaskExecutionMode::recurring;
  input.run_mode = task_center::TaskRunMode::new_session;
  input.end_conditions = evolution_end_conditions();
  input.interval_minutes = spec.interval_minutes;
  input.start_at = request.first_start_at(spec.interval_minutes);
  input.recurring_window = request.window;
  input.runtime = request.runtime;
  input.runtime_config = request.runtime_config;
  input.mcp_enabled_servers = request.mcp_enabled_servers;
  input.managed_kind = spec.managed_kind;
  input.tags = evolution_tags();
  input.worktree_mode = false;
  return input;
}

// Restates the full wanted state instead of the differences, so the result does not depend on
// which comparison in job_unchanged failed. `start_at` comes from the caller, which decides
// whether the stored start survives.
task_center::TaskUpdateInput update_input(Task const& task, EvolutionRequest const& request,
                                          EvolutionJobSpec const& spec, std::string start_at) {
  task_center::TaskUpdateInput input;
  input.id = task.id;
  input.name = spec.name;
  input.description = std::string(kEvolutionTaskDescription);
  input.execution_mode = task_center::TaskExecutionMode::recurring;
  input.run_mode = task_center::TaskRunMode::new_session;
  input.end_conditions = evolution_end_conditions();
  input.interval_minutes = spec.interval_minutes;
  input.start_at = std::move(start_at);
  input.recurring_window = request.window;
  input.cron_expression = std::string();
  input.cron_timezone = std::string();
  input.permission_mode = std::string();
  input.preselected_session_id = std::string();
  input.tags = evolution_tags();
  input.prompt = spec.prompt;
  input.runtime = request.runtime;
  input.runtime_config = request.runtime_config;
  input.mcp_enabled_servers = request.mcp_enabled_servers;
  input.clear_trigger = false;
  input.clear_provider_override = true;
  // These two flags tell "no override wanted" apart from a value: a request without a runtime sets
  // the first to true, one with a runtime sets it to false and the value above applies. The server
  // list follows the same rule.
  input.clear_runtime_override = !request.runtime.has_value();
  input.clear_mcp_override = !request.mcp_enabled_servers.has_value();
  return input;
}

}  // namespace

// job_unchanged compares this text exactly with the stored document, so changing a word here
// causes existing tasks to be updated at their next configure. The path goes in as the request
// spelled it: another spelling of the same workspace still finds the task, but yields a different
// prompt and therefore an update.
std::string job_prompt(std::string_view skill, std::string_view workspace_path) {
  std::string prompt;
  prompt += "Use the ";
  prompt += skill;
  prompt += " skill to maintain long-term memory for this workspace.\n\nWorkspace: `";
  prompt += workspace_path;
  prompt +=
      "`\n\nConstraints:\n"
      "- Only inspect and edit memory-related files unless the skill explicitly requires a "
      "small supporting read.\n"
      "- If this workspace is a git repository, commit only the memory-related files changed "
      "by this run.\n"
      "- Do not push.\n"
      "- If required memory substrate files are missing, create them from the Quillop defaults "
      "before continuing.";
  return prompt;
}

// The order matters: configure_memory_evolution_tasks takes index 0 as the gardener and index 1 as
// the molt. The intervals are minutes, 4320 being three days and 20160 fourteen. Changing a
// `managed_kind` would leave tasks stored under the old one unfound, and new ones would be created
// beside them.
std::vector<EvolutionJobSpec> evolution_jobs(std::string_view workspace_path) {
  return {EvolutionJobSpec{.prompt = job_prompt("quillop-memory-gardener", workspace_path),
                           .managed_kind = std::string(kGardenerKind),
                           .name = "Memory Gardener",
                           .interval_minutes = 4320},
          EvolutionJobSpec{.prompt = job_prompt("quillop-memory-molt", workspace_path),
                           .managed_kind = std::string(kMoltKind),
                           .name = "Memory Molt",
                           .interval_minutes = 20160}};
}

// Both id keys are present in the output, with null standing for no id, which is what a disable
// reports even when stopped tasks still exist.
boost::json::value to_json(ConfigureMemoryEvolutionTasksResult const& result) {
  boost::json::object out;
  out["enabled"] = result.enabled;
  out["gardenerTaskId"] = result.gardener_task_id ? boost::json::value(*result.gardener_task_id)
                                                  : boost::json::value(nullptr);
  out["moltTaskId"] =
      result.molt_task_id ? boost::json::value(*result.molt_task_id) : boost::json::value(nullptr);
  return out;
}

// Strings come in by value so that the coroutine frame owns them across the await on the store.
// Managed tasks must be asked for explicitly, deleted ones are left out, and status is not
// filtered, so a task stopped by an earlier disable is found again and reused.
boost::asio::awaitable<std::vector<Task>> find_existing_jobs(task_store::TaskStore& store,
                                                             std::string workspace_path,
                                                             EvolutionJobSpec spec) {
  auto const identity = workspace_files::normalize_workspace_path_identity(workspace_path);
  auto tasks = co_await store.list(task_center::TaskListFilter{
      .workspace_id = std::nullopt,
      .status = std::nullopt,
      .tag = std::nullopt,
      .include_deleted = false,
      .include_managed = true});
  std::vector<Task> matches;
  for (auto& task : tasks) {
    if (task.managed_kind != spec.managed_kind) continue;
    // Both sides are normalized before comparing, so two spellings with the same identity count as
    // one workspace.
    if (workspace_files::normalize_workspace_path_identity(task.workspace_path) != identity)
      continue;
    matches.push_back(std::move(task));
  }
  co_return matches;
}

// Takes the first match in the order the store lists them. If there are two gardeners for a
// workspace, enabling works on that one and leaves the second as it is, whereas a disable goes
// through both.
boost::asio::awaitable<std::optional<Task>> find_existing_job(task_store::TaskStore& store,
                                                              std::string workspace_path,
                                                              EvolutionJobSpec spec) {
  auto matches = co_await find_existing_jobs(store, std::move(workspace_path), std::move(spec));
  if (matches.empty()) co_return std::nullopt;
  co_return std::move(matches.front());
}

// Picks the way to stop by the stored status. Running and verifying tasks are moved to stopped
// through the store, with `message` recorded; one in another status that the scheduler is still
// executing is stopped through the scheduler, without the message. An idle task needs nothing and
// counts as success.
boost::asio::awaitable<std::expected<void, std::string>> stop_job_for_update(
    task_store::TaskStore& store, task_scheduler::TaskSchedulerController& scheduler, Task task,
    std::string message) {
  if (task.status == TaskStatus::running || task.status == TaskStatus::verifying) {
    auto moved =
        co_await store.update_status(status_move(task.id, TaskStatus::stopped, std::move(message)));
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    co_return std::expected<void, std::string>{};
  }
  if (co_await scheduler.is_executing(task.id)) co_return co_await scheduler.stop(task.id);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> stop_existing_job(
    task_store::TaskStore& store, task_scheduler::TaskSchedulerController& scheduler,
    std::string workspace_path, EvolutionJobSpec spec) {
  // Every match, duplicates included: a second gardener left running after a disable would
  // keep changing the memory the user switched off.
  auto matches = co_await find_existing_jobs(store, std::move(workspace_path), std::move(spec));
  for (auto& task : matches) {
    auto stopped =
        co_await stop_job_for_update(store, scheduler, std::move(task), "memory evolution disabled");
    // The first failure ends the loop: with three matches and an error on the second, the first is
    // stopped and the third is not visited. Repeating the disable is harmless for those already
    // stopped, as they fall through to success unless still executing.
    if (!stopped) co_return stopped;
  }
  co_return std::expected<void, std::string>{};
}

// Decides in order of precedence. A runtime present on one side only, or two different ones, is a
// difference. With no runtime on either side the configs are compared as they are, absence
// included. With equal runtimes, a request that carries no config accepts whatever the task has
// stored; otherwise the configs must match.
bool runtime_differs(Task const& task, EvolutionRequest const& request) {
  if (task.runtime.has_value() != request.runtime.has_value()) return true;
  if (task.runtime && *task.runtime != *request.runtime) return true;
  if (!task.runtime) return task.runtime_config != request.runtime_config;
  if (!request.runtime_config) return false;
  return task.runtime_config != request.runtime_config;
}

// True when an update would have nothing to change. Status is deliberately outside the comparison,
// since arming deals with it: a stopped task with matching settings is unchanged here and is still
// started afterwards. A setting added to update_input needs a comparison here too, or a change to
// it alone would not reach stored tasks.
bool job_unchanged(Task const& task, EvolutionRequest const& request, EvolutionJobSpec const& spec,
                   std::string const& start_at, std::optional<std::string> const& task_md) {
  std::vector<std::string> const tags = evolution_tags();
  return task.name == spec.name &&
         task.description == std::optional<std::string>(kEvolutionTaskDescription) &&
         task.execution_mode == task_center::TaskExecutionMode::recurring &&
         task.run_mode == task_center::TaskRunMode::new_session &&
         task.end_conditions == std::optional(evolution_end_conditions()) &&
         task.interval_minutes == std::optional(spec.interval_minutes) &&
         !task.cron_expression && !task.cron_timezone && task.start_at == start_at &&
         task.recurring_window == std::optional(request.window) && !task.dispatch_at &&
         !task.model && !task.provider_id && !task.permission_mode &&
         task.mcp_enabled_servers == request.mcp_enabled_servers &&
         !runtime_differs(task, request) && !task.preselected_session_id && task.tags == tags &&
         task_md == spec.prompt;
}

// Returns the task as it should be armed, either untouched or updated. `request` is held by
// reference across several awaits, so the caller's copy must outlive this coroutine.
boost::asio::awaitable<std::expected<Task, std::string>> reconcile_existing_job(
    task_store::TaskStore& store, task_scheduler::TaskSchedulerController& scheduler, Task task,
    EvolutionRequest const& request, EvolutionJobSpec spec) {
  bool const window_unchanged = task.recurring_window == std::optional(request.window);
  auto kept = kept_start_at(task);
  std::string start_at;
  // With the same window and a readable start, the stored start is kept, so configuring again with
  // the same settings does not postpone the next run. A changed window makes the old start
  // meaningless, and a start that does not parse cannot be kept; both ask for a new one.
  if (window_unchanged && kept)
    start_at = std::move(*kept);
  else
    start_at = request.first_start_at(spec.interval_minutes);

  auto* runtime = store.context().runtime;
  std::optional<std::string> stored_prompt;
  if (runtime) {
    // The id is copied into the closure because the read may run on another thread. Reading the
    // document blocks, so it goes to the runtime's blocking pool when there is a runtime and
    // happens inline otherwise.
    auto read = [id = task.id] { return read_stored_prompt(id); };
    stored_prompt = co_await runtime->spawn_blocking(std::move(read));
  } else {
    stored_prompt = read_stored_prompt(task.id);
  }

  // Checked before any stop, so configuring with identical settings does not interrupt a task that
  // is running.
  if (job_unchanged(task, request, spec, start_at, stored_prompt)) {
    std::expected<Task, std::string> unchanged(std::move(task));
    co_return unchanged;
  }

  // An active task is stopped before its settings are rewritten, and a failed stop leaves them as
  // they were. Tasks in other statuses go straight to the update.
  if (task.status == TaskStatus::running || task.status == TaskStatus::verifying) {
    auto stopped = co_await stop_job_for_update(store, scheduler, task,
                                                "memory evolution settings changed; re-arming");
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  }
  co_return co_await store.update(update_input(task, request, spec, std::move(start_at)));
}

// Hands the task to the scheduler and returns its id. A task already marked running, such as an
// unchanged one, needs no status move and is started directly.
boost::asio::awaitable<std::expected<std::string, std::string>> arm_task_for_scheduler(
    task_store::TaskStore& store, task_scheduler::TaskSchedulerController& scheduler, Task task) {
  if (task.status == TaskStatus::running) {
    auto started = co_await scheduler.start(task.id);
    if (!started) co_return std::unexpected(std::move(started.error()));
    std::expected<std::string, std::string> armed(task.id);
    co_return armed;
  }
  auto current = co_await store.get(task.id);
  if (!current) co_return std::unexpected("task " + task.id + " disappeared while arming");
  if (current->status != TaskStatus::todo) {
    auto moved =
        co_await store.update_status(status_move(task.id, TaskStatus::todo, "memory evolution enabled"));
    if (!moved) co_return std::unexpected(std::move(moved.error()));
  }
  auto ran = co_await task_scheduler::run_task_by_id(scheduler, task.id);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  std::expected<std::string, std::string> armed(task.id);
  co_return armed;
}

// One job from lookup to armed task. The lookup and the creation are separate awaits, so two
// unserialised calls could both miss; the caller's workspace guard is what keeps them apart.
boost::asio::awaitable<std::expected<std::string, std::string>> ensure_job_running(
    task_store::TaskStore& store, task_scheduler::TaskSchedulerController& scheduler,
    EvolutionRequest const& request, EvolutionJobSpec spec) {
  auto existing = co_await find_existing_job(store, request.workspace_path, spec);
  // The error value is a placeholder, since both branches below assign `task` before it is read.
  std::expected<Task, std::string> task = std::unexpected(std::string());
  if (existing)
    task = co_await reconcile_existing_job(store, scheduler, std::move(*existing), request, spec);
  else
    task = co_await store.create_system_managed_direct(creation_input(request, spec));
  if (!task) co_return std::unexpected(std::move(task.error()));
  co_return co_await arm_task_for_scheduler(store, scheduler, std::move(*task));
}

// `services` and `request` are taken by value so that they live in this frame for the whole run;
// the helpers hold references into them across their awaits.
boost::asio::awaitable<std::expected<ConfigureMemoryEvolutionTasksResult, std::string>>
configure_memory_evolution_tasks(EvolutionServices services, EvolutionRequest request) {
  if (!services.store) co_return std::unexpected(std::string("task store not initialized"));
  if (!services.scheduler) co_return std::unexpected(std::string("task scheduler not initialized"));
  auto& store = *services.store;
  auto& scheduler = *services.scheduler;

  // One configure per workspace at a time: without it two could both find no job and both
  // create one.
  std::optional<session_sidecar::keyed_lifecycle::KeyedLifecycleGuard> serialised;
  // The key is the same normalized identity used to match tasks, so different spellings of one
  // workspace share a lock. The guard sits in an optional outside this block and is therefore held
  // until the coroutine ends, backfill included. Without a lock table, calls are not serialised.
  if (services.configure_locks) {
    std::vector<std::string> keys;
    keys.push_back(workspace_files::normalize_workspace_path_identity(request.workspace_path));
    serialised.emplace(co_await services.configure_locks->acquire(std::move(keys)));
  }

  // Done before a task is looked up or created, so an invalid workspace root or a failure to set
  // up the memory files leaves the tasks as they were. A disable skips this and can stop tasks
  // even when the workspace no longer validates.
  if (request.enabled) {
    auto prepare = [workspace = request.workspace_path]() -> std::expected<void, std::string> {
      auto root = workspace_files::path_safety::validate_workspace_root(workspace);
      if (!root) return std::unexpected(std::move(root.error()));
      auto substrate = workspace_files::memory_rules::ensure_memory_rule_substrate(*root);
      if (!substrate) return std::unexpected(std::move(substrate.error()));
      return {};
    };
    auto* runtime = store.context().runtime;
    std::expected<void, std::string> prepared;
    if (runtime)
      prepared = co_await runtime->spawn_blocking(std::move(prepare));
    else
      prepared = prepare();
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  }

  auto const jobs = evolution_jobs(request.workspace_path);
  ConfigureMemoryEvolutionTasksResult result{.enabled = request.enabled,
                                             .gardener_task_id = std::nullopt,
                                             .molt_task_id = std::nullopt};
  if (request.enabled) {
    auto gardener = co_await ensure_job_running(store, scheduler, request, jobs[0]);
    if (!gardener) co_return std::unexpected(std::move(gardener.error()));
    // If this fails, the gardener is already armed and stays so, while the caller gets the error
    // and no ids. A repeated configure finds that gardener again and does not create a second.
    auto molt = co_await ensure_job_running(store, scheduler, request, jobs[1]);
    if (!molt) co_return std::unexpected(std::move(molt.error()));
    result.gardener_task_id = std::move(*gardener);
    result.molt_task_id = std::move(*molt);
  } else {
    for (auto const& job : jobs) {
      auto stopped = co_await stop_existing_job(store, scheduler, request.workspace_path, job);
      if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    }
  }

  // Runs after the tasks are settled, for enable and disable alike; an error above returns before
  // reaching it.
  if (services.backfill) co_await services.backfill(request.workspace_path);
  // Both ids can be dereferenced here, because the enabled branch either set the two of them or
  // returned early.
  if (request.enabled) {
    log::unified_log(log::LogLevel::info, "[memory-evolution] ensured managed tasks for agent " +
                                              request.agent_id + ": gardener=" +
                                              *result.gardener_task_id +
                                              ", molt=" + *result.molt_task_id);
  }
  co_return result;
}

}  // namespace quillop::memory_evolution

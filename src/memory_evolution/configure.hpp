#pragma once

// The memory gardener and molt tasks of one agent workspace: two hidden recurring tasks of
// the task store, brought in line with the agent's settings by one configure. Enabling creates
// or updates each job's task and leaves it running and armed; disabling stops every task of
// the job in the workspace (a duplicate left running would go on tending the memory) and never
// deletes one. Configures of one workspace identity run one at a time on the maintenance
// configuration lock, so two of them never both create a job.
//
// Thread-safety: every operation runs on the runtime; each store change takes the task's own
// control lock inside the store.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "agent_config/agent_config.hpp"
#include "memory_auto_update/windows.hpp"
#include "runtime/clock.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "task_center/recurring_window.hpp"
#include "task_center/task.hpp"

namespace quillop::task_store {
class TaskStore;
}
namespace quillop::task_scheduler {
class TaskSchedulerController;
}

namespace quillop::memory_evolution {

inline constexpr std::string_view kEvolutionTaskDescription =
    "System-managed long-term memory evolution task.";
inline constexpr std::string_view kGardenerKind = "memory_gardener";
inline constexpr std::string_view kMoltKind = "memory_molt";

// The jobs' schedule: the cron core's "HH:MM" reader, and the window and first start the
// maintenance windows compute for an evolution task (zone: the settings', else the heartbeat's
// active hours', else "Asia/Shanghai").
using memory_auto_update::parse_hhmm;
std::string first_start_at(std::uint32_t interval_minutes,
                           std::optional<agent_config::MemoryAutoUpdateConfig> const& settings,
                           std::optional<agent_config::HeartbeatConfig> const& heartbeat,
                           runtime::Clock const& clock);
task_center::RecurringWindow recurring_window(
    std::optional<agent_config::MemoryAutoUpdateConfig> const& settings,
    std::optional<agent_config::HeartbeatConfig> const& heartbeat);

struct EvolutionJobSpec {
  std::string prompt;        // the task's `task.md`
  std::string managed_kind;  // also the session marker's value
  std::string name;
  std::uint32_t interval_minutes = 0;  // the recurrence, and the delay before the first start
};

// The prompt naming `skill` for the workspace text exactly as sent: lines joined by "\n", no
// line feed at the end.
std::string job_prompt(std::string_view skill, std::string_view workspace_path);
// The gardener, then the molt.
std::vector<EvolutionJobSpec> evolution_jobs(std::string_view workspace_path);

// One configure as the jobs see it: the request's task fields, and its schedule already
// resolved from its update window and heartbeat.
struct EvolutionRequest {
  std::string agent_id;
  std::string workspace_id;
  std::string workspace_path;
  std::optional<std::string> runtime;
  std::optional<boost::json::value> runtime_config;
  std::optional<std::vector<std::string>> mcp_enabled_servers;
  bool enabled = false;
  task_center::RecurringWindow window;
  // The RFC 3339 first start of a job with this interval, computed at the call.
  std::function<std::string(std::uint32_t interval_minutes)> first_start_at;
};

// The configure of `request`, its first starts computed on `clock` (which must outlive it).
EvolutionRequest evolution_request(agent_config::ConfigureMemoryEvolutionTasksRequest const& request,
                                   runtime::Clock const& clock);

struct EvolutionServices {
  std::shared_ptr<task_store::TaskStore> store;  // none: "task store not initialized"
  std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler;
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry* configure_locks = nullptr;
  // Marks the sessions of the workspace's evolution tasks; never fails (it logs).
  std::function<boost::asio::awaitable<void>(std::string workspace_path)> backfill;
};

struct ConfigureMemoryEvolutionTasksResult {
  bool enabled = false;
  std::optional<std::string> gardener_task_id;
  std::optional<std::string> molt_task_id;
  friend bool operator==(ConfigureMemoryEvolutionTasksResult const&,
                         ConfigureMemoryEvolutionTasksResult const&) = default;
};
// {"enabled","gardenerTaskId","moltTaskId"}, ids null when absent.
boost::json::value to_json(ConfigureMemoryEvolutionTasksResult const& result);

// Every task of the job in the workspace (same kind, same workspace identity), deleted ones
// left out, most recently updated first. The first is the job's task.
boost::asio::awaitable<std::vector<task_center::Task>> find_existing_jobs(
    task_store::TaskStore& store, std::string workspace_path, EvolutionJobSpec spec);
boost::asio::awaitable<std::optional<task_center::Task>> find_existing_job(
    task_store::TaskStore& store, std::string workspace_path, EvolutionJobSpec spec);

// A running or verifying task goes to "stopped" with `message`; otherwise a run or check in
// progress is stopped through the scheduler; otherwise nothing happens.
boost::asio::awaitable<std::expected<void, std::string>> stop_job_for_update(
    task_store::TaskStore& store, task_scheduler::TaskSchedulerController& scheduler,
    task_center::Task task, std::string message);
// Stops every task of the job in the workspace ("memory evolution disabled"); the first
// failure ends it.
boost::asio::awaitable<std::expected<void, std::string>> stop_existing_job(
    task_store::TaskStore& store, task_scheduler::TaskSchedulerController& scheduler,
    std::string workspace_path, EvolutionJobSpec spec);

// Whether the stored runtime override differs from the request's, as the update would change
// it: a stored runtime configuration the request leaves out is kept, so it does not count.
bool runtime_differs(task_center::Task const& task, EvolutionRequest const& request);
// Whether the stored task already is the job as the request wants it (`start_at` the start
// time chosen for it, `task_md` the stored prompt when it could be read).
bool job_unchanged(task_center::Task const& task, EvolutionRequest const& request,
                   EvolutionJobSpec const& spec, std::string const& start_at,
                   std::optional<std::string> const& task_md);

// The task to arm: the stored one when unchanged, else updated (stopped first when running).
boost::asio::awaitable<std::expected<task_center::Task, std::string>> reconcile_existing_job(
    task_store::TaskStore& store, task_scheduler::TaskSchedulerController& scheduler,
    task_center::Task task, EvolutionRequest const& request, EvolutionJobSpec spec);
// A running task is re-armed; any other goes back to "todo" and is run by id.
boost::asio::awaitable<std::expected<std::string, std::string>> arm_task_for_scheduler(
    task_store::TaskStore& store, task_scheduler::TaskSchedulerController& scheduler,
    task_center::Task task);
// The job's task id, created, updated or unchanged, and armed.
boost::asio::awaitable<std::expected<std::string, std::string>> ensure_job_running(
    task_store::TaskStore& store, task_scheduler::TaskSchedulerController& scheduler,
    EvolutionRequest const& request, EvolutionJobSpec spec);

// The whole configure, serialised per workspace identity. Errors: "task store not
// initialized", "task scheduler not initialized", the workspace validator's and the rule
// substrate's texts (enabled only), then the first job's failure.
boost::asio::awaitable<std::expected<ConfigureMemoryEvolutionTasksResult, std::string>>
configure_memory_evolution_tasks(EvolutionServices services, EvolutionRequest request);

}  // namespace quillop::memory_evolution

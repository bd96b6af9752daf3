#pragma once

// The once-per-launch recovery of the task center, awaited by the control-plane task after
// the management API is bound and before the session goals start: five stages, always in
// this order, each logging its own failure and handing over to the next:
//
//   1. the system-skill sync (a hook; nothing to sync while none is given);
//   2. the legacy cron rows moved into the task store, with their run history;
//   3. the scheduler's start-up (trigger states, pending activations, running tasks re-armed),
//      ending in "task:scheduler-ready" when a store is linked;
//   4. the memory auto-update tasks reconciled with the agents on disk;
//   5. "cron:manager-ready" and "[task-scheduler] startup recovery complete".
//
// The memory auto-update service is reached through the narrow `MemoryAutoUpdateService`; the
// application gives the stand-in `UnavailableMemoryAutoUpdate` until the real one exists, so
// orphaned "memory_auto_update_batch" tasks are still visited (and their stop fails).
//
// Thread-safety: one call per process, from a task of the runtime.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "cron_task/manager.hpp"
#include "cron_task/task_center_link.hpp"
#include "cron_task/timings.hpp"
#include "framework/app.hpp"

namespace quillop::runtime {
class Runtime;
}

namespace quillop::cron_task {

// One agent's memory settings as the disk holds them.
struct MemoryAutoUpdateAgent {
  std::string agent_id;
  std::string workspace_path;
  std::optional<boost::json::object> memory_auto_update;  // {"enabled": ..., ...}
  std::optional<boost::json::object> heartbeat;
};

struct ConfigureMemoryAutoUpdateTaskRequest {
  std::string agent_id;
  std::string workspace_path;
  std::optional<boost::json::object> heartbeat;
  std::optional<boost::json::object> memory_auto_update;  // none: the agent's task is stopped
};

struct ConfigureMemoryAutoUpdateTaskResult {
  bool enabled = false;
  std::optional<std::string> task_id;
};

// What the recovery needs of the memory maintenance jobs.
class MemoryAutoUpdateService {
 public:
  virtual ~MemoryAutoUpdateService() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<MemoryAutoUpdateAgent>, std::string>>
  load_disk_memory_auto_update_agents() = 0;
  // Ensures the agent's one hidden task: re-armed when the settings are enabled, stopped
  // when they are absent or disabled.
  virtual boost::asio::awaitable<std::expected<ConfigureMemoryAutoUpdateTaskResult, std::string>>
  configure_memory_auto_update_task(ConfigureMemoryAutoUpdateTaskRequest request) = 0;
};

inline constexpr std::string_view kMemoryAutoUpdateUnavailable =
    "memory auto-update is not available";

// While the memory maintenance jobs are not built: no agents, and every configure refused
// with `kMemoryAutoUpdateUnavailable`.
class UnavailableMemoryAutoUpdate final : public MemoryAutoUpdateService {
 public:
  boost::asio::awaitable<std::expected<std::vector<MemoryAutoUpdateAgent>, std::string>>
  load_disk_memory_auto_update_agents() override;
  boost::asio::awaitable<std::expected<ConfigureMemoryAutoUpdateTaskResult, std::string>>
  configure_memory_auto_update_task(ConfigureMemoryAutoUpdateTaskRequest request) override;
};

// The system-skill sync of the first stage; nothing or its error text.
using SystemSkillSync =
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(framework::AppHandle)>;

struct RecoveryContext {
  runtime::Runtime& runtime;
  TaskCenterHandle& task_center;
  CronTaskManagerCell& manager;
  SystemSkillSync sync_system_skills;  // empty: nothing to sync
  std::shared_ptr<MemoryAutoUpdateService> memory_auto_update;
  Timings timings;  // of the run-history merge
};

// Every agent configured (a failure logged at WARN per agent), then every orphaned
// "memory_auto_update_batch" task (its workspace has no enabled agent) stopped; the first
// failure of those stops ends the pass with its text. Nothing to do for tasks while no
// store is linked.
boost::asio::awaitable<std::expected<void, std::string>>
reconcile_memory_auto_update_tasks_from_disk(std::shared_ptr<TaskCenterLink> link,
                                             MemoryAutoUpdateService& service);

// The five stages. Never fails as a whole.
boost::asio::awaitable<void> initialize_cron_manager(framework::AppHandle app,
                                                     RecoveryContext context);

}  // namespace quillop::cron_task

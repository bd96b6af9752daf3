#pragma once

// The memory auto-update task of a workspace brought in line with `config.json`: one hidden
// recurring task ("memory_auto_update_batch") per workspace identity, created or updated and
// armed when the agent's feature is on, stopped (never deleted) when it is off; duplicates
// are stopped and soft-deleted, oldest kept. The settings always come from the file: of a
// request only the workspace matters.
//
// A configure holds the workspace identity's lock in the configure lifecycle registry (the
// root's session state owns it) for its whole run, across every wait, so that the
// list-dedupe-create sequence of one workspace never interleaves. The store and scheduler
// take each task's control lock themselves; a configure holds none across steps.
//
// Thread-safety: any task of the runtime.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "agent_config/agent_config.hpp"
#include "cron_task/init_recovery.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "task_center/task.hpp"

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime
namespace quillop::task_store {
class TaskStore;
}
namespace quillop::task_scheduler {
class TaskSchedulerController;
}

namespace quillop::memory_auto_update {

inline constexpr std::string_view kManagedKind = "memory_auto_update_batch";
inline constexpr std::string_view kManagedTaskName = "Memory Auto-Update";
inline constexpr std::string_view kManagedTaskDescription =
    "System-managed memory auto-update dispatcher.";
inline constexpr std::string_view kManagedTaskMd =
    "System-managed memory auto-update dispatcher. This Task is hidden from ordinary UI.";
inline constexpr std::string_view kSchedulerNotInitialized = "task scheduler not initialized";

struct ConfigureMemoryAutoUpdateTaskResult {
  bool enabled = false;
  std::optional<std::string> task_id;
  friend bool operator==(ConfigureMemoryAutoUpdateTaskResult const&,
                         ConfigureMemoryAutoUpdateTaskResult const&) = default;
};

// {"enabled", "taskId"}; "taskId" is null when there is none.
boost::json::value to_json(ConfigureMemoryAutoUpdateTaskResult const& result);

struct ConfigureServices {
  runtime::Runtime& runtime;  // its blocking pool reads `config.json`
  runtime::Clock& clock;      // the next scan start
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry& configure_lifecycles;
  std::shared_ptr<task_store::TaskStore> store;  // none: "task store not initialized"
  std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler;
};

boost::asio::awaitable<std::expected<ConfigureMemoryAutoUpdateTaskResult, std::string>>
configure_memory_auto_update_task(ConfigureServices services,
                                  agent_config::ConfigureMemoryAutoUpdateTaskRequest request);

// Deciding on `task` as read before the call: a running or verifying task moves to stopped
// (actor system, source scheduler, `message`); any other one has its execution stopped when
// it has one.
boost::asio::awaitable<std::expected<void, std::string>> stop_managed_task(
    ConfigureServices const& services, task_center::Task const& task, std::string message);

// Leaves `task` running with its loop armed; a live run of a running task is left alone.
boost::asio::awaitable<std::expected<void, std::string>> arm_managed_task(
    ConfigureServices const& services, task_center::Task const& task);

// The cron recovery's view of the configure: the agents on disk and the configure itself,
// over the records the recovery passes as JSON objects.
class RecoveryMemoryAutoUpdate final : public cron_task::MemoryAutoUpdateService {
 public:
  explicit RecoveryMemoryAutoUpdate(std::function<std::optional<ConfigureServices>()> services)
      : services_(std::move(services)) {}
  boost::asio::awaitable<std::expected<std::vector<cron_task::MemoryAutoUpdateAgent>, std::string>>
  load_disk_memory_auto_update_agents() override;
  boost::asio::awaitable<std::expected<cron_task::ConfigureMemoryAutoUpdateTaskResult, std::string>>
  configure_memory_auto_update_task(cron_task::ConfigureMemoryAutoUpdateTaskRequest request) override;

 private:
  std::function<std::optional<ConfigureServices>()> services_;
};

}  // namespace quillop::memory_auto_update

#pragma once

// The cron surface over the task center: the projection of a task into the older `CronTask`
// shape, the conversions of the older create input and patch into task-center inputs, and
// the `CronTaskManager`, which lists, reads, starts and stops tasks, and holds the rows of
// the legacy "cron_tasks.json", read once and never written.
//
// Lock order: the task's task-control lock first (taken with no other lock held), then,
// inside the link's operations, whatever the store and scheduler take for themselves.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "cron_task/task_center_link.hpp"
#include "cron_task/types.hpp"
#include "framework/app.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "task_center/task.hpp"
#include "task_center/task_inputs.hpp"

namespace quillop::runtime {
class Runtime;
}

namespace quillop::cron_task {

// The task in the cron shape. Reads "task.md" and the last run record, and asks `link` for
// the next due time (none without a link). Never fails. Blocking.
CronTask task_to_cron(task_center::Task const& task, TaskCenterLink const* link);

// The cron create input as a task-center create input, or the refusal text.
std::expected<task_center::TaskCreateDirectInput, std::string> task_input_from_cron_config(
    CronTaskConfig config);

// A cron patch (a JSON object in the `CronTask` vocabulary) as an update of `task`, or the
// refusal text.
std::expected<task_center::TaskUpdateInput, std::string> task_update_from_cron_patch(
    task_center::Task const& task, boost::json::value patch);

// Whether a task has taken the legacy row over.
bool legacy_row_has_task_authority(CronTask const& row,
                                   std::map<std::string, task_center::Task> const& tasks);

// The refusal of a system-managed job by the cron surface.
inline constexpr std::string_view kManagedJobRefusal =
    "Managed scheduled jobs are internal and cannot be managed from ordinary CronTask surfaces";

// What the legacy store held when the manager was made.
struct LegacyStore {
  std::optional<std::string> error;  // the store exists but is unreadable or invalid
  std::map<std::string, CronTask> rows;
};

// Reads "cron_tasks.json" from the data folder (see `CronTaskManager`). Blocking.
LegacyStore read_legacy_store(std::filesystem::path const& path);

class CronTaskManager {
 public:
  // Reads the legacy store at once (blocking: call it on the blocking pool). An invalid store
  // is logged at ERROR and leaves no rows.
  CronTaskManager(runtime::Runtime& runtime, TaskCenterHandle& task_center,
                  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry& task_control,
                  std::filesystem::path legacy_store_path);

  std::optional<std::string> const& legacy_error() const { return legacy_.error; }
  std::map<std::string, CronTask> const& legacy_rows() const { return legacy_.rows; }

  // Every task that is not deleted, system-managed ones included, in the store's order.
  boost::asio::awaitable<std::vector<CronTask>> get_all_tasks();
  // Those of `get_all_tasks` in the workspace of that identity.
  boost::asio::awaitable<std::vector<CronTask>> get_tasks_for_workspace(std::string workspace_path);
  // None for a missing or deleted task.
  boost::asio::awaitable<std::optional<CronTask>> get_task(std::string id);
  // The task as an ordinary cron task: "Task not found: {id}" for a missing or deleted task
  // (and while no store is linked), `kManagedJobRefusal` for a system-managed job.
  boost::asio::awaitable<std::expected<CronTask, std::string>> get_ordinary_cron_task(
      std::string id);
  // Starts a "todo" task, re-arms a running one, and first returns any other to "todo".
  boost::asio::awaitable<std::expected<CronTask, std::string>> start_task(std::string id);
  boost::asio::awaitable<std::expected<CronTask, std::string>> stop_task(
      std::string id, std::optional<std::string> exit_reason);
  // A new task from the cron create input, in the store's first status (never started).
  boost::asio::awaitable<std::expected<CronTask, std::string>> create_task(CronTaskConfig config);
  // Applies a cron patch (only the keys it holds; anything but an object is refused by the
  // conversion) under one hold of the task's control lock. A task seen running when the lock
  // is taken is stopped, edited, returned to "todo" and started again; when the store refuses
  // the edit after the stop, the task is returned to "todo" and started again before the
  // refusal is answered (a restart that fails is a warning). "cron:task-updated" goes out
  // through `app`, when there is one, after a success, once the lock is released.
  boost::asio::awaitable<std::expected<CronTask, std::string>> update_task_fields(
      std::optional<framework::AppHandle> app, std::string id, boost::json::value patch);
  // Makes the session the task's execution session (the store takes the lifecycle locks of
  // the sessions the task protects and announces a newly listed one).
  boost::asio::awaitable<std::expected<CronTask, std::string>> update_task_session(
      std::string id, std::string session_id);
  // Soft-deletes the task.
  boost::asio::awaitable<std::expected<void, std::string>> delete_task(std::string id);

 private:
  boost::asio::awaitable<std::vector<CronTask>> project(std::vector<task_center::Task> tasks,
                                                        std::shared_ptr<TaskCenterLink> link);
  boost::asio::awaitable<CronTask> project_one(task_center::Task task,
                                               std::shared_ptr<TaskCenterLink> link);
  boost::asio::awaitable<void> restart_after_refused_edit(TaskCenterLink& link,
                                                          std::string const& id,
                                                          TaskControlGuard const& guard);

  runtime::Runtime& runtime_;
  TaskCenterHandle& task_center_;
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry& task_control_;
  LegacyStore legacy_;
};

// The one manager of an application, made on first use by whichever caller comes first (the
// others wait for it) and never replaced.
class CronTaskManagerCell {
 public:
  CronTaskManagerCell(runtime::Runtime& runtime, TaskCenterHandle& task_center,
                      session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry& task_control,
                      std::filesystem::path legacy_store_path);
  // Blocking on first use (it reads the legacy store).
  CronTaskManager& get();

 private:
  runtime::Runtime& runtime_;
  TaskCenterHandle& task_center_;
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry& task_control_;
  std::filesystem::path legacy_store_path_;
  std::once_flag once_;
  std::unique_ptr<CronTaskManager> manager_;
};

}  // namespace quillop::cron_task

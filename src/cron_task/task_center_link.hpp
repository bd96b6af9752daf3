#pragma once

// What the cron surface needs of the task store, the task scheduler, the run routes and the
// triggers, which are built on top of it. They install one `TaskCenterLink` when they start;
// until then, and in a process that never installs one, the cron surface answers as for a
// store that is not set: empty lists, no task, "task store not initialized", and no
// "nextExecutionAt".
//
// Thread-safety: `TaskCenterHandle` may be installed, cleared and read from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/app.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "task_center/task.hpp"
#include "task_center/task_enums.hpp"
#include "task_center/task_inputs.hpp"
#include "time/instant.hpp"

namespace quillop::cron_task {

using TaskControlGuard = session_sidecar::keyed_lifecycle::KeyedLifecycleGuard;

class TaskCenterLink {
 public:
  virtual ~TaskCenterLink() = default;

  // The task store.
  // A copy of the task, deleted ones included.
  virtual boost::asio::awaitable<std::optional<task_center::Task>> get(std::string id) = 0;
  // Copies of the tasks that pass `filter`, in the store's order.
  virtual boost::asio::awaitable<std::vector<task_center::Task>> list(task_center::TaskListFilter filter) = 0;
  // Moves the task to `status` while the caller holds its task-control lock; the updated
  // task, or why the task is missing or the move is not legal.
  virtual boost::asio::awaitable<std::expected<task_center::Task, std::string>> update_status_with_task_control_held(
      std::string id, task_center::TaskStatus status, task_center::TransitionActor actor,
      task_center::TransitionSource source, std::optional<std::string> message, TaskControlGuard const& guard) = 0;
  // The task's document folder (it holds "task.md"). Blocking-free.
  virtual std::expected<std::filesystem::path, std::string> task_docs_dir(std::string const& id) const = 0;
  // A new task in "todo"; the store's refusal text (a non-blank `managedKind` included).
  virtual boost::asio::awaitable<std::expected<task_center::Task, std::string>> create_direct(
      task_center::TaskCreateDirectInput input) = 0;
  // A new system-managed task; refuses a kind that is not one of the maintenance jobs.
  virtual boost::asio::awaitable<std::expected<task_center::Task, std::string>>
  create_system_managed_direct(task_center::TaskCreateDirectInput input) = 0;
  // A task under a legacy row's id in `status`, its first entry from the migration with
  // `message`; an existing task that came from the same row is answered as it is.
  virtual boost::asio::awaitable<std::expected<task_center::Task, std::string>>
  create_migrated_with_id(std::string id, task_center::TaskCreateDirectInput input,
                          task_center::TaskStatus status, std::string message) = 0;
  // Merges a legacy row's run count, last run (ms since the epoch) and session into the task.
  virtual boost::asio::awaitable<std::expected<task_center::Task, std::string>>
  import_legacy_execution_state(std::string id, std::optional<std::int64_t> last_run_ms,
                                std::string session_id, std::uint32_t run_count) = 0;
  // Edits the task's fields while the caller holds its task-control lock.
  virtual boost::asio::awaitable<std::expected<task_center::Task, std::string>>
  update_with_task_control_held(task_center::TaskUpdateInput input,
                                TaskControlGuard const& guard) = 0;
  // Makes the session the task's execution session (listing it when new) under the lifecycle
  // locks of the sessions the task protects; "task:session-appended" when it was new.
  virtual boost::asio::awaitable<std::expected<task_center::Task, std::string>>
  set_execution_session(std::string id, std::string session_id) = 0;
  // Soft-deletes the task under its own task-control lock, stopping it first.
  virtual boost::asio::awaitable<std::expected<void, std::string>> remove(std::string id) = 0;

  // The task scheduler.
  // The task's next due time; none when it is deleted or not running; why its schedule does
  // not validate. Blocking-free.
  virtual std::expected<std::optional<time::Instant>, std::string> next_execution_at(task_center::Task const& task) const = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> start_with_control_held(std::string id,
                                                                                           TaskControlGuard const& guard) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> stop_with_control_held(std::string id,
                                                                                          TaskControlGuard const& guard) = 0;
  // Whether a run or a detector check of the task is in progress.
  virtual boost::asio::awaitable<bool> is_executing(std::string id) = 0;
  // Start-up, once: hands the scheduler the application, recovers the tasks' trigger states
  // and activations, re-arms the running tasks and emits "task:scheduler-ready".
  virtual boost::asio::awaitable<void> initialize_scheduler(framework::AppHandle app) = 0;

  // The run routes: dispatches a "todo" task (refusing any other status and a task being
  // executed), validating its schedule, setting it running and arming it.
  virtual boost::asio::awaitable<std::expected<task_center::Task, std::string>> run_task_by_id_with_control(
      std::string id, TaskControlGuard const& guard) = 0;

  // The triggers: cancels the task's pending detector activation, if any.
  virtual boost::asio::awaitable<std::expected<void, std::string>> cancel_pending_activation(std::string id) = 0;
};

// Where the link is installed: one per application (tests make their own).
class TaskCenterHandle {
 public:
  void install(std::shared_ptr<TaskCenterLink> link);
  void clear();
  // Nothing while no link is installed.
  std::shared_ptr<TaskCenterLink> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TaskCenterLink> link_;
};

}  // namespace quillop::cron_task

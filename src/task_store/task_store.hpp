#pragma once

// The task store: every task of the task center in memory, mirrored whole to "tasks.jsonl" in
// the data folder after every change, each task with its documents folder under "tasks/".
// It is the only writer of tasks: creation, update, status moves, session binding and soft
// deletion all commit through it.
//
// The commit: under the write lock, copy the whole map, change the copy, rewrite the file
// from it (`persist_locked`: a temporary sibling "tasks.jsonl.tmp", fsync, rename, fsync of the
// folder) and only then make the copy the live map. A failed write leaves memory as it was.
// Events and notifications follow a successful commit only.
//
// The map holds shared tasks that are never changed in place: a change puts a new task under
// its id. A copy of the map therefore copies pointers, and the rewrite serialises again only
// the tasks whose object it has not written before.
//
// A damaged "tasks.jsonl" (unreadable, not UTF-8, a line that is not a task, a repeated id)
// makes the store read-only and empty for the run; the file is left untouched.
//
// Lock order for a change of one task: the task's task-control lock, then the lifecycle
// locks of the sessions the task will protect (one sorted acquisition), then the store's
// write lock. The store's lock is never held while waiting for another lock; disk work
// under it runs on the blocking pool with the owned write guard moved there.
//
// Thread-safety: every member may be called from any task of the runtime; the blocking
// members (construction) from any thread before the store is shared.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/rw_lock.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "task_center/status_transition.hpp"
#include "task_center/task.hpp"
#include "task_center/task_enums.hpp"
#include "task_center/task_inputs.hpp"
#include "task_center/task_op_error.hpp"
#include "task_center/task_trigger.hpp"
#include "task_center/task_views.hpp"
#include "task_store/neighbours.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::task_store {

using task_center::Task;
using SharedTask = std::shared_ptr<Task const>;
using TaskMap = std::unordered_map<std::string, SharedTask>;

// Puts `task` under its id as a new object, in place of what was there (whoever holds the
// former object keeps it unchanged). Returns the stored task.
inline Task const& put_task(TaskMap& tasks, Task task) {
  auto shared = std::make_shared<Task const>(std::move(task));
  Task const& stored = *shared;
  auto id = stored.id;
  tasks.insert_or_assign(std::move(id), std::move(shared));
  return stored;
}
using LifecycleGuard = session_sidecar::keyed_lifecycle::KeyedLifecycleGuard;
using LifecycleRegistry = session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry;

// A status change as the store's callers ask for it.
struct TaskUpdateStatusInput {
  std::string id;
  task_center::TaskStatus status = task_center::TaskStatus::todo;
  task_center::TransitionActor actor = task_center::TransitionActor::user;
  std::optional<task_center::TransitionSource> source = task_center::TransitionSource::ui;  // may be absent
  std::optional<std::string> message;
};

// What the store is built with: the application's runtime, the lock registries of the
// session state, and the neighbours it calls back into (each with an idle stand-in until its
// subsystem exists).
struct StoreContext {
  runtime::Runtime* runtime = nullptr;
  LifecycleRegistry* task_control = nullptr;
  LifecycleRegistry* session_lifecycle = nullptr;
  std::shared_ptr<Neighbours> neighbours;
  runtime::Clock* clock = nullptr;  // what stamps task times; none: the system clock
};

// Write access to the map while the lifecycle locks of the sessions a change will protect
// are held (see `lock_for_session_protection`).
struct ProtectedWrite {
  LifecycleGuard sessions;
  runtime::OwnedRwLockGuard write;
};

class TaskStore {
 public:
  // Loads "tasks.jsonl" from `data_folder`, settles what a crash left running, removes
  // trigger-state files no task needs. Never fails. Blocking.
  static std::shared_ptr<TaskStore> open(std::filesystem::path const& data_folder, StoreContext context);

  TaskStore(TaskStore const&) = delete;
  TaskStore& operator=(TaskStore const&) = delete;

  std::filesystem::path const& tasks_path() const { return tasks_path_; }
  std::filesystem::path const& docs_root() const { return docs_root_; }
  std::optional<std::string> const& read_only_reason() const { return read_only_reason_; }
  StoreContext const& context() const { return context_; }

  // "Task store is read-only because startup validation failed: {reason}".
  std::expected<void, std::string> ensure_writable() const;

  // Rewrites "tasks.jsonl" from `tasks` (sorted by createdAt, stable). Requires: the caller
  // holds the write lock, or the store is being built. Blocking.
  std::expected<void, std::string> persist_locked(TaskMap const& tasks) const;

  // "{docs_root}/{id}/trigger-state.json", or the safe-id check's text.
  std::expected<std::filesystem::path, std::string> trigger_state_path(std::string_view task_id) const;

  // The commit, for the operations of this area: takes the write lock, then on the blocking
  // pool copies the map, lets `change` edit the copy (its error ends the commit, nothing
  // written), persists the copy and swaps it in. `change` runs on a blocking thread with the
  // lock held; it may do the change's other disk work. Returns what `change` returned.
  template <class T>
  using Change = std::function<std::expected<T, std::string>(TaskMap& copy)>;
  template <class T>
  boost::asio::awaitable<std::expected<T, std::string>> commit(Change<T> change);
  // The same under a write guard the caller already holds.
  template <class T>
  boost::asio::awaitable<std::expected<T, std::string>> commit_locked(runtime::OwnedRwLockGuard guard,
                                                                      Change<T> change);

  // Lookups and lists.
  boost::asio::awaitable<std::optional<Task>> get(std::string id);
  // Refuses a missing task (TaskOpError not_found) and a system-managed one.
  boost::asio::awaitable<std::expected<Task, std::string>> get_ordinary(std::string id);
  boost::asio::awaitable<std::vector<Task>> list(task_center::TaskListFilter filter);

  // Status transitions.
  boost::asio::awaitable<std::expected<Task, std::string>> update_status(TaskUpdateStatusInput input);
  boost::asio::awaitable<std::expected<Task, std::string>> update_status_with_task_control_held(
      TaskUpdateStatusInput input, LifecycleGuard const& control);

  // Creation.
  boost::asio::awaitable<std::expected<Task, std::string>> create_direct(task_center::TaskCreateDirectInput input);
  boost::asio::awaitable<std::expected<Task, std::string>> create_system_managed_direct(
      task_center::TaskCreateDirectInput input);
  boost::asio::awaitable<std::expected<Task, std::string>> create_direct_internal(
      task_center::TaskCreateDirectInput input, std::string message, task_center::TransitionActor actor,
      task_center::TransitionSource source);
  boost::asio::awaitable<std::expected<Task, std::string>> create_from_alignment(
      task_center::TaskCreateFromAlignmentInput input);
  boost::asio::awaitable<std::expected<Task, std::string>> create_migrated_with_id(
      std::string legacy_id, task_center::TaskCreateDirectInput request, task_center::TaskStatus target_status,
      std::string message);
  boost::asio::awaitable<std::expected<Task, std::string>> import_legacy_execution_state(
      std::string task_id, std::optional<std::int64_t> legacy_last_run, std::string legacy_session_id,
      std::uint32_t legacy_run_count);

  // Update and deletion.
  boost::asio::awaitable<std::expected<Task, std::string>> update(task_center::TaskUpdateInput input);
  boost::asio::awaitable<std::expected<Task, std::string>> update_with_task_control_held(
      task_center::TaskUpdateInput input, LifecycleGuard const& control);
  boost::asio::awaitable<std::expected<void, std::string>> remove(std::string task_id);  // soft deletion

  // Session binding.
  using SessionProjection = std::function<std::vector<std::string>(Task const&)>;
  boost::asio::awaitable<std::expected<ProtectedWrite, std::string>> lock_for_session_protection(
      std::string task_id, SessionProjection projection);
  boost::asio::awaitable<std::expected<Task, std::string>> append_session(std::string task_id, std::string session_id);
  boost::asio::awaitable<std::expected<Task, std::string>> set_execution_session(std::string task_id,
                                                                                std::string session_id);
  boost::asio::awaitable<std::expected<Task, std::string>> append_session_with_lifecycle_held(std::string task_id,
                                                                                             std::string session_id);
  boost::asio::awaitable<std::expected<Task, std::string>> set_execution_session_with_lifecycle_held(
      std::string task_id, std::string session_id, std::optional<std::string> replaced_session_id);

  // Documents. Replaces the document `file_name` ("task.md" or "verify.md", already mapped
  // and allowed by the caller) of task `id` with `content` byte for byte, and records the
  // change as the task's new `updatedAt`, both under the write lock. Refusals, in order: the
  // read-only text; TaskOpError not_found, already_deleted and update_rejected_running as
  // JSON text (every other status, archived included, may be written); the folder's text
  // (`task_docs_dir`); the writer's text, leaving no temporary behind. A failed rewrite of
  // "tasks.jsonl" answers its text and leaves the map as it was, the document written.
  boost::asio::awaitable<std::expected<void, std::string>> write_doc(std::string id,
                                                                     std::string file_name,
                                                                     std::string content);

  // Drops `server_id` (compared byte for byte) from the `mcpEnabledServers` of every task,
  // deleted and system-managed ones included; an emptied list stays as an empty list. Each
  // changed task gets a new `updatedAt`. Returns how many tasks changed; with none, the file
  // is not written. Holds the write lock from the copy to the swap.
  boost::asio::awaitable<std::expected<std::uint64_t, std::string>> remove_mcp_server_references(
      std::string server_id);

  // Deletes the task's "trigger-state.json"; a missing file is success; otherwise the
  // safe-id check's text or "remove {path}: {reason}".
  std::expected<void, std::string> remove_trigger_state_file(std::string_view task_id) const;

  // The task's trigger state (task_trigger/trigger_state), on the blocking pool. None of these
  // takes a lock: a caller that reads, changes and writes holds the task-control lock. Every
  // error is the path's text (an unsafe id) or the file operation's, unchanged.
  //
  // The state in "trigger-state.json"; a missing file is the default state and stays missing.
  // Works on a read-only store.
  boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
  read_trigger_state(std::string task_id) const;
  // Replaces the file with `state`, the folder flushed. Does not test writability. Blocking.
  std::expected<void, std::string> write_trigger_state(
      std::string_view task_id, task_trigger::TaskTriggerRuntimeState const& state) const;
  // Drops the pending activation without a receipt and writes the state in every case;
  // answers it as written. A read-only store is refused first.
  boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
  cancel_pending_activation(std::string task_id) const;
  // Settles the pending activation `event_id` with a receipt stamped now (nothing pending:
  // the state as read, nothing written); another pending id is refused and nothing written.
  // A read-only store is refused first.
  boost::asio::awaitable<std::expected<task_trigger::TaskTriggerRuntimeState, std::string>>
  settle_pending_activation(std::string task_id, std::string event_id) const;
  // Binds the pending activation `event_id` to the run `queue_id` ("dispatching") and answers
  // it; see `task_trigger::bind_pending`. A read-only store is refused first.
  boost::asio::awaitable<std::expected<task_trigger::PendingTaskActivation, std::string>>
  bind_pending_activation(std::string task_id, std::string event_id, std::string queue_id) const;

  // Scheduling helpers.
  boost::asio::awaitable<std::expected<std::optional<Task>, std::string>> record_scheduled_check_if_status(
      std::string task_id, task_center::TaskStatus expected_status);

  // Recording a finished run. Each takes the store's write lock, then awaits `admit` (the
  // scheduler's check that the run still holds its claim; what it answers is held until the
  // file is written, and none means the run is not recorded), then commits. A run is not
  // recorded when the task is deleted or its status is no longer `expected_status`. Counters:
  // executionCount + 1 (saturating), lastExecutedAt and updatedAt now, lastScheduledAt now
  // for a run that is not manual. Then "task:execution-complete" (with "activationEventId"
  // for an activation run) and, for an applied transition, its notification and
  // "task:status-changed". Errors: the read-only text, the not-found TaskOpError as JSON
  // text, the writer's text.
  using RunAdmission = std::function<boost::asio::awaitable<std::shared_ptr<void>>()>;
  enum class RunRecording { recorded, already_recorded, not_recorded };
  struct RecordedRun {
    RunRecording recording = RunRecording::not_recorded;
    std::optional<Task> task;  // as stored after the commit (recorded, already recorded)
  };
  struct RunTransition {
    task_center::TaskStatus to = task_center::TaskStatus::done;
    task_center::TransitionSource source = task_center::TransitionSource::end_condition;
    std::string message;
  };
  boost::asio::awaitable<std::expected<RecordedRun, std::string>> record_execution_if_status(
      std::string task_id, task_center::TaskStatus expected_status, bool manual, RunAdmission admit);
  // The same for a run that carried the activation `event_id`, inside
  // `lock_for_session_protection` (the sessions reckoned with the transition's target). A task
  // whose lastActivationEventId already is `event_id` is already recorded: unchanged, no
  // event. The transition must go to "done" or "blocked" and be legal from the stored status,
  // else "invalid activation terminal transition: {from} -> {to}".
  boost::asio::awaitable<std::expected<RecordedRun, std::string>> record_activation_execution_if_status(
      std::string task_id, task_center::TaskStatus expected_status, bool manual, std::string event_id,
      std::optional<RunTransition> transition, RunAdmission admit);

  // The map's lock and the live map, for the operations of this area (the live map is read
  // under a read guard and replaced only by a commit).
  std::shared_ptr<runtime::RwLock> const& lock() const { return lock_; }
  TaskMap const& live_map_locked() const { return tasks_; }

 private:
  TaskStore(std::filesystem::path tasks_path, std::filesystem::path docs_root,
            std::optional<std::string> read_only_reason, TaskMap tasks, StoreContext context);
  friend struct StoreAccess;

  std::filesystem::path tasks_path_;
  std::filesystem::path docs_root_;
  std::optional<std::string> read_only_reason_;
  StoreContext context_;
  std::shared_ptr<runtime::RwLock> lock_ = std::make_shared<runtime::RwLock>();
  TaskMap tasks_;  // guarded by lock_

  // The line last written for each task, by id, with the object it was made from: a task
  // whose object is unchanged reuses its line. Holding the object keeps its address from
  // coming back as another task's. Guarded by lock_, like `persist_locked`.
  struct WrittenLine {
    SharedTask task;
    std::string line;
  };
  mutable std::unordered_map<std::string, WrittenLine> written_lines_;
};

}  // namespace quillop::task_store

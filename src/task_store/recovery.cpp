/*
 * Repairs the task map at start-up and then removes leftover trigger-state files. Each task is
 * settled on a private copy that replaces the shared one only if something changed, and the map is
 * written back only if some task did. The file clean-up reads the store's live map, so it belongs
 * after the settled map has become that map.
 */
#include "task_store/recovery.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "log/logger.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/store_commit.hpp"

namespace quillop::task_store {

namespace {

using task_center::StatusTransition;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;

// The old status is read before it is overwritten, because the history entry needs both ends of
// the move. The same `now` goes into the entry and `updated_at`, so the two agree.
void settle(Task& task, TaskStatus to, std::string_view message, TransitionSource source,
            std::int64_t now) {
  auto const from = task.status;
  task.status = to;
  task.updated_at = now;
  task.status_history.push_back(StatusTransition{.from = from,
                                                 .to = to,
                                                 .at = now,
                                                 .actor = TransitionActor::system,
                                                 .message = std::string(message),
                                                 .source = source});
}

// Whether a task left running still has a schedule that may pick it up again.
bool stays_running(Task const& task) {
  if (has_command_detector(task)) return true;
  switch (task.execution_mode) {
    case TaskExecutionMode::recurring:
      return true;
    case TaskExecutionMode::scheduled:
      // A scheduled task that has already counted a run has nothing left to wait for: count 0
      // stays running, count 1 ends up blocked.
      return task.execution_count == 0;
    default:
      return false;
  }
}

// Settles one task; true when anything changed.
bool settle_interrupted_task(Task& task, std::int64_t now) {
  bool changed = false;
  if (!task.last_scheduled_at && task.last_executed_at) {
    task.last_scheduled_at = task.last_executed_at;
    changed = true;
  }
  // A verifying task is blocked whatever its mode or detector; the schedule is consulted for
  // running tasks only.
  if (task.status == TaskStatus::verifying) {
    settle(task, TaskStatus::blocked, kInterruptedRunMessage, TransitionSource::crash, now);
    changed = true;
  } else if (task.status == TaskStatus::running) {
    // Loop mode is tested before the schedule, otherwise a loop task with a command detector would
    // count as one that stays running.
    if (task.execution_mode == TaskExecutionMode::loop) {
      settle(task, TaskStatus::stopped, kLoopRetiredMessage, TransitionSource::migration, now);
      changed = true;
    } else if (!stays_running(task)) {
      settle(task, TaskStatus::blocked, kInterruptedRunMessage, TransitionSource::crash, now);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

bool settle_interrupted_tasks(TaskMap& tasks, std::int64_t now) {
  bool changed = false;
  for (auto& [id, shared] : tasks) {
    // The map holds pointers to const tasks, so the change is made on a copy and the pointer
    // swapped; anyone holding the old pointer keeps the old task.
    Task task = *shared;
    if (!settle_interrupted_task(task, now)) continue;
    shared = std::make_shared<Task const>(std::move(task));
    changed = true;
  }
  return changed;
}

void run_startup_recovery(TaskStore const& store, TaskMap& tasks) {
  if (!settle_interrupted_tasks(tasks, now_ms(store))) return;
  if (auto persisted = store.persist_locked(tasks); persisted)
    log::unified_log(log::LogLevel::info, "[task] startup recovery updates persisted");
  else
    log::unified_log(log::LogLevel::warn,
                     "[task] crash-recovery persist failed: " + persisted.error());
}

void clean_up_trigger_states(TaskStore const& store) {
  TaskMap copy;
  {
    // Nothing else can hold the lock while the store is being built.
    auto guard = store.lock()->try_read();
    // Working from a copy lets the read guard go before the file deletions below.
    copy = store.live_map_locked();
  }
  for (auto const& [id, task] : copy) {
    if (!task->deleted && has_command_detector(*task)) continue;
    auto path = store.trigger_state_path(id);
    if (!path) {
      log::unified_log(log::LogLevel::warn, "[task] Trigger state cleanup path rejected task=" +
                                                id + ": " + path.error());
      continue;
    }
    // A missing file (ENOENT) is the ordinary case for a task without a detector and passes
    // without a log line.
    int const error = ::unlink(path->c_str()) == 0 ? 0 : errno;
    if (error == 0) {
      log::unified_log(log::LogLevel::info, "[task] Trigger state cleanup recovered task=" + id);
    } else if (error != ENOENT) {
      log::unified_log(log::LogLevel::warn,
                       "[task] Trigger state cleanup will retry on next startup task=" + id + ": " +
                           base::os_error_text(error));
    }
  }
}

}  // namespace quillop::task_store

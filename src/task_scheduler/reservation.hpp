#pragma once

// The session a claimed run's turn goes to. The reservation picks it (the task's session or a
// fresh one), takes its lifecycle lock, records it with the task and writes it onto the run's
// executions entry. A session with no stored data yet is unborn: the entry keeps a second
// share of the lock until a watcher sees the session's row in "sessions.json".
//
// Lock order: the task-control lock (the caller's), the candidate's lifecycle lock, a fresh
// session's lock (rebind only), the store's lock (released before events), the executions
// map's write lock (released before the watcher starts).
//
// Thread-safety: runs on the runtime.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "task_center/task.hpp"
#include "task_scheduler/executions.hpp"

namespace quillop::task_store {
class TaskStore;
}

namespace quillop::task_scheduler {

struct ReservedExecutionSession {
  std::string session_id;
  SharedLifecycleGuard lifecycle_hold;  // the run's share of the session's lifecycle lock
  bool unborn = false;                  // no stored session data at reservation time
};

// "single-session": the trimmed preselected session, else the first bound session; otherwise
// (or with neither) a fresh id.
std::string select_execution_session(task_center::Task const& task);

// None: the task runs without a session (the hidden memory batch). The caller holds a
// registered claim `execution_id` and neither the map's nor the store's lock.
boost::asio::awaitable<std::expected<std::optional<ReservedExecutionSession>, std::string>>
reserve_claimed_execution_session(CoreRef core, task_store::TaskStore& store,
                                  task_center::Task const& task, std::string execution_id);

// Whether "sessions.json" has a row whose "id" is `session_id` (on the blocking pool; any
// failure is false).
boost::asio::awaitable<bool> session_metadata_exists(SchedulerCore const& core,
                                                     std::string session_id);

// Spawns the birth watcher; returns at once.
void observe_reserved_session_birth(CoreRef core, std::string task_id, std::string execution_id,
                                    std::string session_id);
// True when it removed the entry's pending birth of `session_id` for `execution_id`.
boost::asio::awaitable<bool> clear_pending_session_birth(SchedulerCore const& core,
                                                         std::string task_id,
                                                         std::string execution_id,
                                                         std::string session_id);

// True when a live execution names the session, or a task that is not deleted protects it.
// The map's lock is released before the store is listed.
boost::asio::awaitable<bool> has_persistent_task_for_session(CoreRef core, std::string session_id);

}  // namespace quillop::task_scheduler

#pragma once

// The maintenance marks of the session list: every session that a memory evolution run
// produced (its "cronTaskId" names a gardener or molt task of the workspace) carries
// "systemMaintenanceKind" with that task's kind, so that history and search leave it out.
// After each configure of the evolution tasks the marks are backfilled here.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_lock.hpp"
#include "memory_auto_update/timings.hpp"
#include "task_center/task.hpp"

namespace quillop::runtime {
class Runtime;
}
namespace quillop::task_store {
class TaskStore;
}

namespace quillop::memory_evolution {

// Task id → "memory_gardener" or "memory_molt".
using MarkerMap = std::map<std::string, std::string, std::less<>>;

// The evolution tasks of `workspace_path` (by workspace identity) among `tasks`.
MarkerMap marker_map(std::vector<task_center::Task> const& tasks, std::string_view workspace_path);

// The files the marker step works on.
struct SessionListFiles {
  std::filesystem::path sessions_json;
  std::filesystem::path temporary;  // "sessions.json.tmp"
  std::filesystem::path lock;       // "sessions.lock"
  static SessionListFiles in(std::filesystem::path const& data_folder);
};

// Under the lock directory, marks the rows of `files.sessions_json` whose "cronTaskId" is in
// `markers` and whose "systemMaintenanceKind" is not already that kind; answers how many.
// Nothing marked (or no file): nothing written. Otherwise the whole list is written pretty
// with sorted keys to the temporary, flushed, renamed over the list and the folder flushed,
// so that neither a crash nor a power loss leaves a partial or empty session list. Every
// failure of the step comes back as the lock error's I/O case ("parse sessions.json: …",
// "sessions.json must contain a SessionMetadata array", "serialize sessions.json: …" or the
// I/O text); the list is then unchanged. Blocking.
std::expected<std::size_t, fs::file_lock::FileLockError> mark_session_list(
    SessionListFiles const& files, MarkerMap const& markers,
    fs::file_lock::FileLockOptions const& lock_options);

// The backfill for one workspace: nothing when `store` is null or the workspace has no
// evolution task; "无法定位 Quillop 数据目录" without a home folder; otherwise the marker
// step on the blocking pool, a failure of which reads "sessions metadata lock/write failed:
// {lock error text}".
boost::asio::awaitable<std::expected<std::size_t, std::string>>
backfill_system_maintenance_session_markers(runtime::Runtime& runtime, task_store::TaskStore* store,
                                            std::string workspace_path,
                                            memory_auto_update::Timings const& timings);

// The backfill, logged: WARN "[memory-evolution] failed to backfill system maintenance
// session markers for {workspace}: {error}", INFO "[memory-evolution] backfilled {n} system
// maintenance session marker(s) for {workspace}" when n > 0, nothing for 0. Never fails.
boost::asio::awaitable<void> backfill_and_log_system_maintenance_session_markers(
    runtime::Runtime& runtime, task_store::TaskStore* store, std::string workspace_path,
    memory_auto_update::Timings const& timings);

}  // namespace quillop::memory_evolution

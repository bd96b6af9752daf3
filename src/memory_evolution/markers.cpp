/*
 * Writes a maintenance kind into the rows of the session list that belong to one workspace's
 * evolution tasks. The backfill lists the tasks, marker_map reduces them to a map from task id to
 * kind, and a blocking worker takes the file lock and has mark_locked read, change and replace the
 * list. An empty map ends the work before the data folder is looked up or the lock is taken. Rows
 * that already carry the right kind are not counted, so repeating a backfill over an unchanged
 * list writes nothing.
 */
#include "memory_evolution/markers.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <exception>
#include <utility>

#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "task_center/task_inputs.hpp"
#include "task_store/task_store.hpp"
#include "workspace_files/workspace_path.hpp"

namespace quillop::memory_evolution {

namespace {

namespace json_ns = boost::json;
using fs::file_lock::FileLockError;

// These two must have the same text as kGardenerKind and kMoltKind in configure.hpp: marker_map
// compares stored kinds with them, and a task of any other kind gets no mark.
constexpr std::string_view kGardener = "memory_gardener";
constexpr std::string_view kMolt = "memory_molt";

// The step under the lock: read, mark, write through a flushed temporary.
std::expected<std::size_t, FileLockError> mark_locked(SessionListFiles const& files,
                                                      MarkerMap const& markers) {
  // The read belongs under the lock together with the write: a list read earlier could lack rows
  // another lock holder has since added, and writing it back would drop them.
  auto text = fs::read_file(files.sessions_json);
  if (!text) {
    if (fs::is_missing_file(text.error())) return 0;
    return std::unexpected(FileLockError::io(text.error().message()));
  }
  // The error_code form reports malformed JSON as a value, so a damaged list ends the step here,
  // before anything is written.
  boost::system::error_code error;
  auto parsed = json_ns::parse(fs::strip_bom(*text), error);
  if (error) return std::unexpected(FileLockError::io("parse sessions.json: " + error.message()));
  if (!parsed.is_array())
    return std::unexpected(FileLockError::io("sessions.json must contain a SessionMetadata array"));
  // Rows are changed in place inside `parsed`, which keeps their order and other fields. With
  // markers {"a": "memory_molt"} and three rows, one for "a" without a kind, one for "a" already
  // "memory_molt" and one without "cronTaskId", only the first changes and the result is 1.
  std::size_t marked = 0;
  for (auto& row : parsed.as_array()) {
    if (!row.is_object()) continue;
    auto& object = row.as_object();
    auto const* task_id = object.if_contains("cronTaskId");
    if (task_id == nullptr || !task_id->is_string()) continue;
    auto const found = markers.find(std::string_view(task_id->as_string()));
    if (found == markers.end()) continue;
    // A missing kind, a different one or a value that is not a string all fall through to the
    // assignment and are replaced.
    auto const* current = object.if_contains("systemMaintenanceKind");
    if (current != nullptr && current->is_string() && current->as_string() == found->second)
      continue;
    object["systemMaintenanceKind"] = found->second;
    ++marked;
  }
  if (marked == 0) return 0;
  std::string bytes;
  try {
    bytes = json::serialize(parsed, json::Layout::pretty);
  } catch (std::exception const& failure) {
    return std::unexpected(
        FileLockError::io(std::string("serialize sessions.json: ") + failure.what()));
  }
  // Flushed before and after the rename: the sidecars' history lives in this one file, and a
  // power loss must leave either list, never an empty one.
  auto options = fs::options_keeping_mode(files.sessions_json);
  options.durability = fs::Durability::file_and_folder;
  // The temporary's name must begin with the list's own name, since the suffix is what remains
  // after that length: "sessions.json.tmp" less the 13 characters of "sessions.json" gives ".tmp".
  auto const suffix =
      files.temporary.filename().string().substr(files.sessions_json.filename().string().size());
  options.locked_temporary_suffix = suffix;
  auto written = fs::write_file_atomically(files.sessions_json, bytes, options);
  if (!written) return std::unexpected(FileLockError::io(written.error().error.message()));
  return marked;
}

}  // namespace

MarkerMap marker_map(std::vector<task_center::Task> const& tasks, std::string_view workspace_path) {
  // Both sides are compared in normalised form, so two spellings of a path that normalise alike
  // count as one workspace.
  auto const identity = workspace_files::normalize_workspace_path_identity(workspace_path);
  MarkerMap out;
  for (auto const& task : tasks) {
    if (!task.managed_kind || (*task.managed_kind != kGardener && *task.managed_kind != kMolt))
      continue;
    if (workspace_files::normalize_workspace_path_identity(task.workspace_path) != identity)
      continue;
    // emplace keeps the first entry should an id occur twice.
    out.emplace(task.id, *task.managed_kind);
  }
  return out;
}

// All three paths share one folder, so the rename from temporary to list stays within a directory.
SessionListFiles SessionListFiles::in(std::filesystem::path const& data_folder) {
  return {.sessions_json = data_folder / "sessions.json",
          .temporary = data_folder / "sessions.json.tmp",
          .lock = data_folder / "sessions.lock"};
}

std::expected<std::size_t, FileLockError> mark_session_list(
    SessionListFiles const& files, MarkerMap const& markers,
    fs::file_lock::FileLockOptions const& lock_options) {
  return fs::file_lock::with_file_lock_blocking(files.lock, lock_options,
                                                [&] { return mark_locked(files, markers); });
}

// `runtime`, `store` and `timings` are held by reference or pointer across suspensions, so the
// caller must keep them alive until the coroutine finishes.
boost::asio::awaitable<std::expected<std::size_t, std::string>>
backfill_system_maintenance_session_markers(runtime::Runtime& runtime, task_store::TaskStore* store,
                                            std::string workspace_path,
                                            memory_auto_update::Timings const& timings) {
  if (store == nullptr) co_return 0;
  task_center::TaskListFilter filter;
  filter.include_managed = true;
  auto listing = store->list(filter);
  auto tasks = co_await std::move(listing);
  auto markers = marker_map(tasks, workspace_path);
  if (markers.empty()) co_return 0;
  auto const data_folder = identity::quillop_data_dir();
  if (!data_folder) co_return std::unexpected(std::string("无法定位 Quillop 数据目录"));
  // The job owns all it uses: the paths, the moved markers and a copy of the lock options.
  // `markers` must therefore not be read in this coroutine afterwards.
  auto work = runtime.spawn_blocking(
      [files = SessionListFiles::in(*data_folder), markers = std::move(markers),
       lock = timings.sessions_lock]() -> std::expected<std::size_t, FileLockError> {
        // An exception becomes an ordinary lock error here, so the awaiting coroutine has one
        // failure path to handle.
        try {
          return mark_session_list(files, markers, lock);
        } catch (std::exception const& failure) {
          return std::unexpected(
              FileLockError::io(std::string("file-lock join error: ") + failure.what()));
        }
      });
  auto marked = co_await std::move(work);
  if (!marked)
    co_return std::unexpected("sessions metadata lock/write failed: " + marked.error().text());
  co_return *marked;
}

boost::asio::awaitable<void> backfill_and_log_system_maintenance_session_markers(
    runtime::Runtime& runtime, task_store::TaskStore* store, std::string workspace_path,
    memory_auto_update::Timings const& timings) {
  // The path is copied into the backfill, not moved, because both log messages below still need
  // it.
  auto running =
      backfill_system_maintenance_session_markers(runtime, store, workspace_path, timings);
  auto outcome = co_await std::move(running);
  if (!outcome) {
    log::unified_log(
        log::LogLevel::warn,
        fmt::format(
            "[memory-evolution] failed to backfill system maintenance session markers for {}: {}",
            workspace_path, outcome.error()));
  } else if (*outcome > 0) {
    log::unified_log(
        log::LogLevel::info,
        fmt::format("[memory-evolution] backfilled {} system maintenance session marker(s) for {}",
                    *outcome, workspace_path));
  }
}

}  // namespace quillop::memory_evolution

/*
 * Turns the documents folder of an alignment session into a new one-shot task. Values given in the
 * request win, and the session's metadata.json fills in the workspace and source thought it leaves
 * out. The checks come before the store's write lock; then a blocking worker, holding that lock,
 * persists the record, moves the folder and replaces the live map, in that order, so the live map
 * does not show the task until its documents are in place. When the move fails, the map is
 * persisted once more without the task.
 */
#include "task_store/alignment.hpp"

#include <system_error>
#include <utility>

#include "base/os_error.hpp"
#include "base/try.hpp"
#include "fs/file_io.hpp"
#include "log/logger.hpp"
#include "task_center/alignment_session_metadata.hpp"
#include "task_center/trigger_validation.hpp"
#include "task_store/events.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_rules.hpp"
#include "text/utf8.hpp"
#include "time/uuid.hpp"
#include "workspace_files/dir_copy.hpp"

namespace quillop::task_store {

namespace fs = std::filesystem;
using task_center::AlignmentSessionMetadata;
using task_center::StatusTransition;
using task_center::Task;

namespace {

// The session's "metadata.json", when there is one that reads; a file that is there but
// does not read is logged and treated as absent, so the request's own values decide.
std::optional<AlignmentSessionMetadata> read_alignment_metadata(fs::path const& folder) {
  auto const path = folder / "metadata.json";
  // Only logs; each branch below returns nullopt itself, after which the request must carry both
  // workspace values.
  auto const fallback = [&path](std::string_view what, std::string const& reason) {
    log::unified_log(log::LogLevel::warn, "[task] alignment metadata.json " + std::string(what) +
                                              " failed at " + path.string() + ": " + reason +
                                              " — falling back to explicit args");
  };
  // The alignment session's agent writes this folder: a link or a pipe in the file's place
  // is refused, never followed or waited on.
  auto bytes = quillop::fs::read_regular_file(path, quillop::fs::LastLink::refuse);
  if (!bytes) {
    // A session without metadata is an ordinary case and gives no warning; any other read error
    // does.
    if (!quillop::fs::is_missing_file(bytes.error()))
      fallback("read", quillop::fs::regular_file_error_text(bytes.error()));
    return std::nullopt;
  }
  // Checked before parsing, so bad bytes are reported as a read failure and not as a JSON error.
  if (!text::is_valid_utf8(*bytes)) {
    fallback("read", "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  auto parsed = AlignmentSessionMetadata::from_file_text(*bytes);
  if (!parsed) {
    fallback("parse", parsed.error().render(json::Rendering::with_position));
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

std::expected<void, std::string> copy_dir_recursive(fs::path const& from, fs::path const& to) {
  auto copied = workspace_files::copy_dir_entries(from, to);
  if (copied) return {};
  auto const& failure = copied.error();
  if (failure.unsupported_entry) {
    return std::unexpected("unsupported file type in alignment dir: " +
                           failure.unsupported_entry->string());
  }
  return std::unexpected(base::os_error_text(failure.error));
}

std::expected<AlignmentMove, std::string> move_alignment_dir(fs::path const& from,
                                                             fs::path const& to) {
  // With an error code the rename reports failure instead of throwing, which lets control reach
  // the copy below.
  std::error_code error;
  fs::rename(from, to, error);
  if (!error) return AlignmentMove{};

  // A rename fails across file systems, and also when the target is in the way; the copy
  // covers both, so why the rename failed does not matter.
  error.clear();
  // The return value is also false when the folder already exists, so only the error code tells a
  // failure.
  fs::create_directories(to, error);
  if (error) return std::unexpected("mkdir dst: " + base::os_error_text(error));
  if (auto copied = copy_dir_recursive(from, to); !copied)
    return std::unexpected("copy: " + copied.error());
  fs::remove_all(from, error);
  // Still a success, with the reason attached: an error here would make create_from_alignment roll
  // back a task whose documents have already arrived.
  if (error) return AlignmentMove{"remove src: " + base::os_error_text(error)};
  return AlignmentMove{};
}

boost::asio::awaitable<std::expected<Task, std::string>> TaskStore::create_from_alignment(
    task_center::TaskCreateFromAlignmentInput input) {
  QUILLOP_CO_TRY_VOID(validate_task_name(input.name));
  QUILLOP_CO_TRY_VOID(validate_safe_id(input.alignment_session_id, "alignmentSessionId"));
  if (input.trigger) QUILLOP_CO_TRY_VOID(task_center::validate_task_trigger(*input.trigger));
  // Must come before the routing check and before the task is built, since both read the runtime
  // as pinned here.
  pin_runtime_for_provider_id(input.provider_id, input.runtime);
  QUILLOP_CO_TRY_VOID(
      validate_task_provider_routing(input.provider_id, input.model, input.runtime));
  // The record built below gets no interval, cron or dispatch time, so another mode would be
  // stored without its schedule.
  if (input.execution_mode != task_center::TaskExecutionMode::once) {
    co_return std::unexpected(
        "create-from-alignment only supports executionMode=once; to set a schedule, create the "
        "task and then "
        "`quillop task update <id> --cronExpression <expr>` or use `create-direct` (got " +
        std::string(task_center::text_form(input.execution_mode)) + ")");
  }
  // The session id becomes part of a path here, which is why validate_safe_id had to pass first.
  QUILLOP_CO_TRY(auto alignment_folder, task_docs_dir(input.alignment_session_id));
  std::error_code error;
  if (!fs::exists(alignment_folder, error)) {
    co_return std::unexpected("alignment dir not found: " + alignment_folder.string());
  }
  auto const metadata = read_alignment_metadata(alignment_folder);

  std::string workspace_id;
  // Id and path are chosen separately. A request with workspaceId "w1" and no path, next to
  // metadata holding "w2" and "/p", gives "w1" with "/p"; without metadata the same request fails
  // at the path.
  if (input.workspace_id) {
    workspace_id = *input.workspace_id;
  } else if (metadata) {
    workspace_id = metadata->workspace_id;
  } else {
    co_return std::unexpected(std::string(
        "workspaceId missing — pass --workspaceId or ensure alignment metadata.json exists"));
  }
  std::string raw_workspace_path;
  if (input.workspace_path) {
    raw_workspace_path = *input.workspace_path;
  } else if (metadata) {
    raw_workspace_path = metadata->workspace_path;
  } else {
    co_return std::unexpected(std::string(
        "workspacePath missing — pass --workspacePath or ensure alignment metadata.json exists"));
  }
  QUILLOP_CO_TRY(auto workspace_path, canonicalize_workspace_path(raw_workspace_path));
  auto source_thought_id = input.source_thought_id;
  // Unlike the workspace values this one may stay empty.
  if (!source_thought_id && metadata) source_thought_id = metadata->source_thought_id;

  // One clock reading serves created_at, updated_at and the first history entry, so the three
  // agree.
  auto const now = now_ms(*this);
  auto id = time::Uuid::random_v4().to_string();
  // Worked out while `id` still holds its value; it is moved into the task below.
  QUILLOP_CO_TRY(auto target_folder, task_docs_dir(id));

  Task task;
  task.id = std::move(id);
  task.name = std::move(input.name);
  task.executor = input.executor;
  task.description = std::move(input.description);
  task.workspace_id = std::move(workspace_id);
  task.workspace_path = std::move(workspace_path);
  task.execution_mode = task_center::TaskExecutionMode::once;
  task.run_mode = input.run_mode;
  task.end_conditions = std::move(input.end_conditions);
  task.trigger = std::move(input.trigger);
  task.model = std::move(input.model);
  task.provider_id = std::move(input.provider_id);
  task.permission_mode = std::move(input.permission_mode);
  task.runtime = std::move(input.runtime);
  task.runtime_config = std::move(input.runtime_config);
  task.mcp_enabled_servers = std::move(input.mcp_enabled_servers);
  task.source_thought_id = std::move(source_thought_id);
  task.status = task_center::TaskStatus::todo;
  task.tags = std::move(input.tags);
  task.created_at = now;
  task.updated_at = now;
  task.notification = std::move(input.notification);
  task.worktree_mode = input.worktree_mode;
  task.dispatch_origin = task_center::TaskDispatchOrigin::ai_aligned;
  StatusTransition first;
  first.to = task_center::TaskStatus::todo;
  first.at = now;
  first.actor = task_center::TransitionActor::agent;
  first.message = "created (ai-aligned)";
  first.source = task_center::TransitionSource::cli;
  task.status_history.push_back(std::move(first));
  // Asked before waiting for the lock, so a store that cannot be written refuses without queueing
  // behind other writers.
  QUILLOP_CO_TRY_VOID(ensure_writable());

  auto guard = co_await runtime::RwLock::write_owned(lock_);
  // The guard moves into the worker, so the lock covers the persist, the move and the swap of the
  // map as one step. `task` is captured by copy because the log, the event and the result still
  // need it afterwards.
  auto work = context_.runtime->spawn_blocking(
      [this, guard = std::move(guard), task, alignment_folder,
       target_folder]() mutable -> std::expected<std::optional<std::string>, std::string> {
        // All changes go to a copy; an early return leaves the live map as it was.
        TaskMap copy = live_map_locked();
        put_task(copy, task);
        // Persisted before the move: if this fails, the session's folder has not been touched.
        QUILLOP_TRY_VOID(persist_locked(copy));
        auto moved = move_alignment_dir(alignment_folder, target_folder);
        if (!moved) {
          // Only the persisted map needs undoing, as the live one never held the task. If the
          // second write fails too, both errors are logged, and the caller gets the move's error
          // either way.
          copy.erase(task.id);
          if (auto rolled_back = persist_locked(copy); !rolled_back) {
            log::unified_log(log::LogLevel::warn, "[task] create_from_alignment rollback failed: " +
                                                      rolled_back.error() +
                                                      " (original error: " + moved.error() + ")");
          }
          return std::unexpected("move alignment dir: " + moved.error());
        }
        StoreAccess::live_map(*this) = std::move(copy);
        // Released before the worker answers, so logging and the created event run without the
        // store's lock. The early returns release it when the closure is destroyed.
        guard.unlock();
        return std::move(moved->cleanup_error);
      });
  QUILLOP_CO_TRY(auto cleanup_error, co_await std::move(work));
  if (cleanup_error) {
    // Every document is in the task's folder by now; what is left of the session's folder
    // is a stale duplicate, not a reason to lose the task.
    log::unified_log(log::LogLevel::warn,
                     "[task] create_from_alignment source cleanup failed: " + *cleanup_error);
  }

  log::unified_log(log::LogLevel::info,
                   "[task] created ai-aligned id=" + task.id + " name=" + task.name);
  emit_created(*context_.neighbours, task.id, task.status_history.front());
  co_return task;
}

}  // namespace quillop::task_store

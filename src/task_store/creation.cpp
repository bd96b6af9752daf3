/*
 * Creates tasks straight from a request, for users and for the system's own managed jobs. Two
 * public entries differ in which managed kinds they admit and in the actor, source and message of
 * the first history entry; both then run one internal path. That path checks the request, builds
 * the record and commits it on a blocking worker that holds the store's write lock. The created
 * event goes out only after the commit has succeeded.
 */
#include "task_store/creation.hpp"

#include <system_error>
#include <utility>

#include "base/os_error.hpp"
#include "base/try.hpp"
#include "cron_task/validation.hpp"
#include "log/logger.hpp"
#include "task_center/trigger_validation.hpp"
#include "task_store/events.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_rules.hpp"
#include "text/white_space.hpp"
#include "time/uuid.hpp"

namespace quillop::task_store {

namespace fs = std::filesystem;
using task_center::StatusTransition;
using task_center::Task;
using task_center::TaskCreateDirectInput;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;

std::expected<std::optional<std::string>, std::string> check_direct_request(
    TaskCreateDirectInput& request) {
  QUILLOP_TRY_VOID(validate_task_name(request.name));
  if (request.trigger) QUILLOP_TRY_VOID(task_center::validate_task_trigger(*request.trigger));
  // Rewrites the caller's request, so the routing check below judges the pinned runtime and
  // task_from_direct_request later copies that same value.
  pin_runtime_for_provider_id(request.provider_id, request.runtime);
  QUILLOP_TRY_VOID(
      validate_task_provider_routing(request.provider_id, request.model, request.runtime));
  return normalize_managed_kind(request.managed_kind);
}

Task task_from_direct_request(TaskCreateDirectInput const& request, std::string id,
                              std::string workspace_path, std::optional<std::string> managed_kind,
                              std::int64_t now, StatusTransition first) {
  Task task;
  task.id = std::move(id);
  task.name = request.name;
  task.executor = request.executor;
  task.description = request.description;
  task.workspace_id = request.workspace_id;
  task.workspace_path = std::move(workspace_path);
  task.execution_mode = request.execution_mode;
  task.run_mode = request.run_mode;
  task.end_conditions = request.end_conditions;
  task.interval_minutes = request.interval_minutes;
  task.cron_expression = request.cron_expression;
  task.cron_timezone = request.cron_timezone;
  task.start_at = request.start_at;
  task.recurring_window = request.recurring_window;
  task.dispatch_at = request.dispatch_at;
  task.trigger = request.trigger;
  task.model = request.model;
  task.provider_id = request.provider_id;
  task.permission_mode = request.permission_mode;
  task.preselected_session_id = request.preselected_session_id;
  task.runtime = request.runtime;
  task.runtime_config = request.runtime_config;
  task.mcp_enabled_servers = request.mcp_enabled_servers;
  task.managed_kind = std::move(managed_kind);
  task.source_thought_id = request.source_thought_id;
  // Read before `first` is moved into the history below; this keeps the status equal to the `to`
  // of the only history entry.
  task.status = first.to;
  task.tags = request.tags;
  task.created_at = now;
  task.updated_at = now;
  task.notification = request.notification;
  task.worktree_mode = request.worktree_mode;
  task.dispatch_origin = task_center::TaskDispatchOrigin::direct;
  task.status_history.push_back(std::move(first));
  return task;
}

std::expected<void, std::string> commit_new_task_locked(TaskStore& store, Task const& task,
                                                        fs::path const& folder,
                                                        std::string_view task_md_content,
                                                        std::string_view cleanup_warning) {
  std::error_code error;
  // Folder and task.md come before the record, so a task that gets persisted already has its
  // document.
  fs::create_directories(folder, error);
  if (error) return std::unexpected("Failed to create task doc dir: " + base::os_error_text(error));
  if (auto written = write_atomic_text(folder / "task.md", task_md_content); !written) {
    return std::unexpected("Failed to write task.md: " + written.error());
  }
  // The new task is added to a copy, so a failed persist leaves the live map unchanged.
  TaskMap copy = store.live_map_locked();
  put_task(copy, task);
  if (auto persisted = store.persist_locked(copy); !persisted) {
    // The folder belongs to a task that never existed; leaving it would hand its id's
    // documents to nobody.
    fs::remove_all(folder, error);
    if (error) {
      log::unified_log(log::LogLevel::warn, std::string(cleanup_warning) + "id=" + task.id +
                                                " path=" + folder.string() +
                                                " err=" + base::os_error_text(error));
    }
    // The caller gets the persist error even when the clean-up failed as well; that second failure
    // is only logged.
    return std::unexpected(persisted.error());
  }
  // Swapped in only once the write has succeeded, so memory does not show a task that was not
  // persisted.
  StoreAccess::live_map(store) = std::move(copy);
  return {};
}

boost::asio::awaitable<std::expected<Task, std::string>> TaskStore::create_direct(
    TaskCreateDirectInput input) {
  // A blank kind such as "  " counts as none and passes; any other value is refused, even a
  // supported one, since those belong to create_system_managed_direct.
  if (input.managed_kind && !text::is_blank(*input.managed_kind)) {
    co_return std::unexpected(std::string(
        "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces"));
  }
  co_return co_await create_direct_internal(std::move(input), "created (direct)",
                                            TransitionActor::user, TransitionSource::ui);
}

boost::asio::awaitable<std::expected<Task, std::string>> TaskStore::create_system_managed_direct(
    TaskCreateDirectInput input) {
  // The opposite rule to create_direct: a missing kind is an error here, and so is one that
  // is_system_managed_kind does not accept.
  if (!input.managed_kind || !is_system_managed_kind(*input.managed_kind)) {
    co_return std::unexpected(std::string("system managed task requires a supported managedKind"));
  }
  co_return co_await create_direct_internal(std::move(input), "created (system-managed)",
                                            TransitionActor::system, TransitionSource::scheduler);
}

boost::asio::awaitable<std::expected<Task, std::string>> TaskStore::create_direct_internal(
    TaskCreateDirectInput input, std::string message, TransitionActor actor,
    TransitionSource source) {
  if (input.execution_mode == task_center::TaskExecutionMode::loop) {
    co_return std::unexpected(std::string("Loop task mode is retired; use a Session Goal"));
  }
  QUILLOP_CO_TRY(auto workspace_path, canonicalize_workspace_path(input.workspace_path));
  QUILLOP_CO_TRY(auto managed_kind, check_direct_request(input));
  // Checked whatever the execution mode, as the expression is stored in any case. A blank one is
  // skipped.
  if (input.cron_expression && !text::is_blank(*input.cron_expression)) {
    std::optional<std::string_view> zone;
    if (input.cron_timezone) zone = *input.cron_timezone;
    // The next fire time is computed only to see whether the expression and zone work; the time
    // itself is discarded. `zone` is a view into `input`, which outlives the call.
    if (auto fire = cron_task::next_cron_fire_time(*input.cron_expression, zone); !fire) {
      co_return std::unexpected("cron expression invalid: " + fire.error());
    }
  }

  auto const now = now_ms(*this);
  auto id = time::Uuid::random_v4().to_string();
  // Needs `id` before it is moved into the task below.
  QUILLOP_CO_TRY(auto folder, task_docs_dir(id));
  StatusTransition first;
  first.to = TaskStatus::todo;
  first.at = now;
  first.actor = actor;
  first.message = std::move(message);
  first.source = source;
  // Takes `input` by const reference and copies from it, which leaves task_md_content in place for
  // the worker to take over.
  Task task = task_from_direct_request(input, std::move(id), std::move(workspace_path),
                                       std::move(managed_kind), now, std::move(first));
  // Refuses before waiting for the write lock, and before any folder is made.
  QUILLOP_CO_TRY_VOID(ensure_writable());

  auto guard = co_await runtime::RwLock::write_owned(lock_);
  // File work runs on a blocking worker, off the coroutine. The guard travels with it, meeting the
  // rule that commit_new_task_locked runs under the write lock, while `task` is copied because it
  // is used again after the await.
  auto work = context_.runtime->spawn_blocking(
      [this, guard = std::move(guard), task, folder,
       content = std::move(input.task_md_content)]() mutable -> std::expected<void, std::string> {
        auto committed = commit_new_task_locked(
            *this, task, folder, content, "[task] jsonl write failed AND task_dir cleanup failed ");
        // Let go on success and failure alike, before the coroutine goes on to log and emit the
        // event.
        guard.unlock();
        return committed;
      });
  // A failed commit returns here, so neither the log line nor the event reports a task that was
  // not stored.
  QUILLOP_CO_TRY_VOID(co_await std::move(work));

  log::unified_log(log::LogLevel::info,
                   "[task] created direct id=" + task.id + " name=" + task.name);
  emit_created(*context_.neighbours, task.id, task.status_history.front());
  co_return task;
}

}  // namespace quillop::task_store

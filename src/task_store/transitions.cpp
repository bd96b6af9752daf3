/*
 * Checks and carries out the move of a task from one status to another. The free functions work on
 * values alone: they judge the move, build one history entry, and produce a changed copy of the
 * task. The store's coroutine runs them on the record it finds under the write lock, commits the
 * copy, and reuses that same entry for the log line, the notification and the event. Scheduler and
 * trigger clean-up follow the commit, so a failure there is reported although the new status is
 * already stored.
 */
#include "task_store/transitions.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "log/logger.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/events.hpp"
#include "task_store/notifications.hpp"
#include "task_store/session_binding.hpp"
#include "task_store/store_commit.hpp"

namespace quillop::task_store {

using task_center::TaskDispatchOrigin;
using task_center::TaskOpError;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;

namespace {

std::string invalid_transition(TaskStatus from, TaskStatus to) {
  return TaskOpError::invalid_transition(from, to).to_text();
}

}  // namespace

bool is_transition_legal(TaskStatus from, TaskStatus to) {
  switch (from) {
    case TaskStatus::todo:
      return to == TaskStatus::running;
    case TaskStatus::running:
      return to == TaskStatus::verifying || to == TaskStatus::done || to == TaskStatus::blocked ||
             to == TaskStatus::stopped;
    case TaskStatus::verifying:
      return to == TaskStatus::running || to == TaskStatus::done || to == TaskStatus::blocked ||
             to == TaskStatus::stopped;
    case TaskStatus::done:
      return to == TaskStatus::todo || to == TaskStatus::archived;
    case TaskStatus::blocked:
    case TaskStatus::stopped:
    case TaskStatus::archived:
      return to == TaskStatus::todo;
    case TaskStatus::deleted:
      return false;
  }
  // Reached only when `from` holds a value that is none of the enumerators above; such a move is
  // refused.
  return false;
}

// The task has not been read at this point, so "deleted" stands in for its unknown current status
// on the `from` side as well.
std::string deleted_target_refusal() {
  return invalid_transition(TaskStatus::deleted, TaskStatus::deleted);
}

std::vector<std::string> sessions_protected_after_move(task_center::Task const& task,
                                                       TaskStatus target) {
  // The protected sessions are worked out from a whole task record, so the target status is set on
  // a copy and the caller's task stays as it is.
  auto moved = task;
  moved.status = target;
  return task_protected_session_ids(moved);
}

std::expected<void, std::string> check_status_move(task_center::Task const& task,
                                                   TaskUpdateStatusInput const& input) {
  // The flag is tested apart from the status, so a flagged record gets this answer whatever status
  // it still carries.
  if (task.deleted) return std::unexpected(TaskOpError::already_deleted().to_text());
  if (!is_transition_legal(task.status, input.status))
    return std::unexpected(invalid_transition(task.status, input.status));
  if (input.status != TaskStatus::archived) {
    if (input.actor == TransitionActor::agent && input.source != TransitionSource::cli)
      return std::unexpected(TaskOpError::agent_source_must_be_cli().to_text());
    if (input.status == TaskStatus::todo &&
        task.dispatch_origin == TaskDispatchOrigin::attached_session)
      return std::unexpected(
          std::string("attached-session Tasks cannot be rerun; reopen or reclaim the Space work to "
                      "create a new attached Task"));
  } else if (input.actor != TransitionActor::user) {
    // An agent asking to archive is refused as not the user, whatever its source.
    return std::unexpected(TaskOpError::archive_user_only().to_text());
  }
  return {};
}

// `from` has to be the status before the move; take it from the stored record, not from the copy
// that already has the new one.
task_center::StatusTransition status_move_entry(TaskStatus from, TaskUpdateStatusInput const& input,
                                                std::int64_t now_ms) {
  return {.from = from,
          .to = input.status,
          .at = now_ms,
          .actor = input.actor,
          .message = input.message,
          .source = input.source};
}

// Does not check legality, so check_status_move must have passed first. The entry's time also
// becomes updated_at, which keeps the record and its last history entry in step.
task_center::Task apply_status_move(task_center::Task task,
                                    task_center::StatusTransition const& entry) {
  task.status = entry.to;
  task.updated_at = entry.at;
  task.status_history.push_back(entry);
  return task;
}

std::string status_move_log_line(std::string_view task_id,
                                 task_center::StatusTransition const& entry) {
  // Quotes surround only a source that is present; an absent one prints as bare None.
  auto const source =
      entry.source ? fmt::format("Some(\"{}\")", spelling(*entry.source)) : std::string("None");
  auto const from = entry.from ? spelling(*entry.from) : std::string_view("none");
  return fmt::format("[task] status {}: {} \u2192 {} (actor={}, source={})", task_id, from,
                     spelling(entry.to), spelling(entry.actor), source);
}

bool status_stops_scheduler(TaskStatus target) {
  return target == TaskStatus::done || target == TaskStatus::blocked ||
         target == TaskStatus::stopped || target == TaskStatus::archived;
}

// Both statuses also stop the scheduler, and update_status_with_task_control_held relies on that:
// it clears the activation only after the stop went through. Entering done or blocked leaves a
// pending activation in place.
bool status_clears_pending_activation(TaskStatus target) {
  return target == TaskStatus::stopped || target == TaskStatus::archived;
}

std::string pending_activation_cleanup_failure(std::string_view error) {
  return fmt::format("Task was stopped, but pending Activation cleanup needs retry: {}", error);
}

// The move itself. Lock order: the task's control lock (held by the caller), the sessions
// the task will protect, the store's write lock; the scheduler, the trigger state, the
// notification and the event come after both are released.

boost::asio::awaitable<std::expected<task_center::Task, std::string>> TaskStore::update_status(
    TaskUpdateStatusInput input) {
  // The id is copied because `input` is moved as a whole into the inner call.
  std::vector<std::string> keys{input.id};
  auto control = co_await context_.task_control->acquire(std::move(keys));
  // The inner coroutine takes the guard by reference, so `control` must live in this frame until
  // the awaited call has finished.
  auto result = co_await update_status_with_task_control_held(std::move(input), control);
  co_return result;
}

// The caller must hold the control lock of `input.id` for the whole call. An error does not prove
// that nothing changed: those met before or during the commit return early, those of the later
// clean-up arrive with the new status stored.
boost::asio::awaitable<std::expected<task_center::Task, std::string>>
TaskStore::update_status_with_task_control_held(TaskUpdateStatusInput input,
                                                LifecycleGuard const& control) {
  using Result = std::expected<task_center::Task, std::string>;
  // Refused before the task is looked at, even by a read-only store.
  if (input.status == TaskStatus::deleted) co_return std::unexpected(deleted_target_refusal());
  if (auto writable = ensure_writable(); !writable) co_return std::unexpected(writable.error());

  auto const target = input.status;
  SessionProjection projection = [target](task_center::Task const& task) {
    return sessions_protected_after_move(task, target);
  };
  auto locked = co_await lock_for_session_protection(input.id, std::move(projection));
  if (!locked) co_return std::unexpected(locked.error());
  // Declared in this order so that a refusal releases the store's lock before the sessions'.
  LifecycleGuard sessions = std::move(locked->sessions);
  runtime::OwnedRwLockGuard write = std::move(locked->write);

  // Looked up only now that the write lock is held, so the checks below judge the very record that
  // the commit replaces.
  auto const stored = live_map_locked().find(input.id);
  if (stored == live_map_locked().end())
    co_return std::unexpected(task_center::TaskOpError::not_found(input.id).to_text());
  if (auto allowed = check_status_move(*stored->second, input); !allowed)
    co_return std::unexpected(allowed.error());

  auto const entry = status_move_entry(stored->second->status, input, now_ms(*this));
  auto updated = apply_status_move(*stored->second, entry);
  Change<task_center::Task> change = [updated](TaskMap& copy) -> Result {
    put_task(copy, updated);
    return updated;
  };
  // The write guard is handed over here, so `stored` must not be used afterwards; the code below
  // works on `updated` and `entry`.
  auto committed = co_await commit_locked<task_center::Task>(std::move(write), std::move(change));
  // Released before the result is examined, so a failed commit lets go of the sessions too.
  sessions = LifecycleGuard{};
  if (!committed) co_return std::unexpected(committed.error());

  log::unified_log(log::LogLevel::info, status_move_log_line(updated.id, entry));
  auto& neighbours = *context_.neighbours;
  // Failures are kept rather than returned at once: the status has changed, so the notification
  // and the event must still go out.
  std::optional<std::string> stop_failure;
  std::optional<std::string> cleanup_failure;
  if (status_stops_scheduler(target)) {
    auto stopped = co_await neighbours.stop_with_control_held(updated.id, control);
    if (!stopped) stop_failure = std::move(stopped).error();
  }
  // After a failed stop the pending activation is left alone, hence at most one of the two
  // failures is set.
  if (status_clears_pending_activation(target) && !stop_failure &&
      std::holds_alternative<task_center::CommandDetector>(effective_trigger(updated).detector)) {
    auto cancelled = co_await cancel_pending_activation(updated.id);
    if (!cancelled) cleanup_failure = pending_activation_cleanup_failure(cancelled.error());
  }
  dispatch_notification(neighbours, updated, entry);
  emit_task_event(*this, status_changed_event, status_changed_payload(updated.id, entry));

  // Example: running → stopped with a failing clean-up leaves the task stored as stopped and the
  // event emitted, while the caller receives the clean-up text instead of the task.
  if (stop_failure) co_return std::unexpected(std::move(*stop_failure));
  if (cleanup_failure) co_return std::unexpected(std::move(*cleanup_failure));
  co_return std::move(*committed);
}

}  // namespace quillop::task_store

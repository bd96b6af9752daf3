#include "task_store/transitions.hpp"

#include <utility>

#include <fmt/format.h>

#include "task_center/task_op_error.hpp"
#include "task_store/session_binding.hpp"

namespace quillop::task_store {

using task_center::TaskDispatchOrigin;
using task_center::TaskOpError;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;

namespace {

std::string invalid_transition(TaskStatus from, TaskStatus to) {
  return TaskOpError{"invalid_transition",
                     fmt::format("invalid transition from {} to {}", spelling(from), spelling(to))}
      .to_text();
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
  return false;
}

std::string deleted_target_refusal() {
  return invalid_transition(TaskStatus::deleted, TaskStatus::deleted);
}

std::vector<std::string> sessions_protected_after_move(task_center::Task const& task,
                                                       TaskStatus target) {
  auto moved = task;
  moved.status = target;
  return task_protected_session_ids(moved);
}

std::expected<void, std::string> check_status_move(task_center::Task const& task,
                                                   TaskUpdateStatusInput const& input) {
  if (task.deleted)
    return std::unexpected(TaskOpError{"already_deleted", "task has been deleted"}.to_text());
  if (!is_transition_legal(task.status, input.status))
    return std::unexpected(invalid_transition(task.status, input.status));
  if (input.status != TaskStatus::archived) {
    if (input.actor == TransitionActor::agent && input.source != TransitionSource::cli)
      return std::unexpected(TaskOpError{"agent_source_must_be_cli",
                                         "agent transitions must come through CLI (source='cli')"}
                                 .to_text());
    if (input.status == TaskStatus::todo &&
        task.dispatch_origin == TaskDispatchOrigin::attached_session)
      return std::unexpected(
          std::string("attached-session Tasks cannot be rerun; reopen or reclaim the Space work to "
                      "create a new attached Task"));
  } else if (input.actor != TransitionActor::user) {
    // An agent asking to archive is refused as not the user, whatever its source.
    return std::unexpected(
        TaskOpError{"archive_user_only", "archive is user-only (PRD §9.1)"}.to_text());
  }
  return {};
}

task_center::StatusTransition status_move_entry(TaskStatus from, TaskUpdateStatusInput const& input,
                                                std::int64_t now_ms) {
  return {.from = from,
          .to = input.status,
          .at = now_ms,
          .actor = input.actor,
          .message = input.message,
          .source = input.source};
}

task_center::Task apply_status_move(task_center::Task task,
                                    task_center::StatusTransition const& entry) {
  task.status = entry.to;
  task.updated_at = entry.at;
  task.status_history.push_back(entry);
  return task;
}

std::string status_move_log_line(std::string_view task_id,
                                 task_center::StatusTransition const& entry) {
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

bool status_clears_pending_activation(TaskStatus target) {
  return target == TaskStatus::stopped || target == TaskStatus::archived;
}

std::string pending_activation_cleanup_failure(std::string_view error) {
  return fmt::format("Task was stopped, but pending Activation cleanup needs retry: {}", error);
}

}  // namespace quillop::task_store

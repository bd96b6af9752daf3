/*
 * Builds the refusals a task operation can return, each with a fixed code and a message, and turns
 * them into JSON text through the record description at the end.
 */
#include "task_center/task_op_error.hpp"

#include "json/json.hpp"

namespace quillop::task_center {

TaskOpError TaskOpError::not_found(std::string_view id) {
  // The view is copied into a string first because a literal and a string_view cannot be joined
  // with +.
  return {.code = "not_found", .message = "task not found: " + std::string(id)};
}

TaskOpError TaskOpError::already_deleted() { return {.code = "already_deleted", .message = "task has been deleted"}; }

TaskOpError TaskOpError::invalid_transition(TaskStatus from, TaskStatus to) {
  return {.code = "invalid_transition",
          .message = "invalid transition from " + std::string(spelling(from)) + " to " + std::string(spelling(to))};
}

TaskOpError TaskOpError::agent_source_must_be_cli() {
  return {.code = "agent_source_must_be_cli", .message = "agent transitions must come through CLI (source='cli')"};
}

TaskOpError TaskOpError::archive_user_only() {
  return {.code = "archive_user_only", .message = "archive is user-only (PRD \u00a79.1)"};
}

TaskOpError TaskOpError::update_rejected_while_running() {
  return {.code = "update_rejected_running", .message = "cannot edit task fields while running/verifying"};
}

std::string TaskOpError::to_text() const { return json::to_text(*this); }

// Both keys are required, so the text carries code and message even when one is empty.
json::Record<TaskOpError> const& json_record(std::type_identity<TaskOpError>) {
  static auto const description = json::Record<TaskOpError>("TaskOpError")
                                      .required("code", &TaskOpError::code)
                                      .required("message", &TaskOpError::message);
  return description;
}

}  // namespace quillop::task_center

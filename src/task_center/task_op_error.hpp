#pragma once

// The error of a task operation: a machine code ("not_found") and words for people. Where
// it travels as one text (an IPC command's or a route's error) it is the record's compact
// JSON text, {"code":"not_found","message":"task not found: t1"}. Never read.

#include <string>
#include <string_view>
#include <type_traits>

#include "task_center/task_enums.hpp"

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::task_center {

struct TaskOpError {
  std::string code;
  std::string message;

  // The catalogue of refusals; the id is inserted as given, statuses in their spelling.
  static TaskOpError not_found(std::string_view id);
  static TaskOpError already_deleted();
  static TaskOpError invalid_transition(TaskStatus from, TaskStatus to);
  static TaskOpError agent_source_must_be_cli();
  static TaskOpError archive_user_only();
  // Its code is "update_rejected_running".
  static TaskOpError update_rejected_while_running();

  // The compact JSON text. Our writer cannot fail, so the bare-message fallback that a
  // failing writer would need never arises.
  std::string to_text() const;

  friend bool operator==(TaskOpError const&, TaskOpError const&) = default;
};

json::Record<TaskOpError> const& json_record(std::type_identity<TaskOpError>);

}  // namespace quillop::task_center

#pragma once

// The error of a task operation: a machine code ("not_found") and words for people. Where
// it travels as one text (an IPC command's or a route's error) it is the record's compact
// JSON text, {"code":"not_found","message":"task not found: t1"}. Never read.

#include <string>
#include <type_traits>

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::task_center {

struct TaskOpError {
  std::string code;
  std::string message;

  // The compact JSON text. Our writer cannot fail, so the bare-message fallback that a
  // failing writer would need never arises.
  std::string to_text() const;

  friend bool operator==(TaskOpError const&, TaskOpError const&) = default;
};

json::Record<TaskOpError> const& json_record(std::type_identity<TaskOpError>);

}  // namespace quillop::task_center

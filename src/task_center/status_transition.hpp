#pragma once

// One entry of a task's status history. Unlike the task's other optional members, `from`
// is written as null when absent (the entry that records the task's creation has none), and
// its position in the array form is required; `message` and `source` may be left off.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "task_center/task_enums.hpp"

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::task_center {

struct StatusTransition {
  std::optional<TaskStatus> from;
  TaskStatus to = TaskStatus::todo;
  std::int64_t at = 0;  // milliseconds since the Unix epoch
  TransitionActor actor = TransitionActor::system;
  std::optional<std::string> message;
  std::optional<TransitionSource> source;
  friend bool operator==(StatusTransition const&, StatusTransition const&) = default;
};

json::Record<StatusTransition> const& json_record(std::type_identity<StatusTransition>);

}  // namespace quillop::task_center

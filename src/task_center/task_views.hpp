#pragma once

// What the task commands and routes send instead of the bare record: a single task as
// `TaskWithDocs` (the record, its document paths and its live execution and trigger state)
// and a list row as `TaskProjection` (the record and its execution state). Written only.
//
// In JSON text the task's members come first, by the task's own rules, then the view's in
// the order below, each optional one only when present. As a JSON value all members share
// one object and come out in ascending key order.

#include <optional>
#include <string>
#include <type_traits>

#include <boost/json/value.hpp>

#include "task_center/task.hpp"
#include "task_center/task_enums.hpp"

namespace quillop::json {
template <class T>
class Record;
template <class T>
struct Codec;
class Encoder;
}  // namespace quillop::json

namespace quillop::task_center {

// The absolute paths of a task's documents; the optional ones are present only when
// something exists at that path (the store decides when it builds the record).
struct TaskDocs {
  std::string dir;
  std::string task_md;
  std::optional<std::string> verify_md;
  std::optional<std::string> progress_md;
  std::optional<std::string> alignment_md;
  friend bool operator==(TaskDocs const&, TaskDocs const&) = default;
};

struct TaskWithDocs {
  Task task;
  TaskDocs docs;
  std::optional<TaskExecutionState> execution_state;
  std::optional<std::string> execution_error;
  // The trigger's runtime state in its own JSON form, carried as given.
  std::optional<boost::json::value> trigger_state;
};

struct TaskProjection {
  Task task;
  std::optional<TaskExecutionState> execution_state;
  std::optional<std::string> execution_error;
};

json::Record<TaskDocs> const& json_record(std::type_identity<TaskDocs>);

}  // namespace quillop::task_center

namespace quillop::json {

template <>
struct Codec<task_center::TaskWithDocs> {
  static void write(Encoder& out, task_center::TaskWithDocs const& view);
};

template <>
struct Codec<task_center::TaskProjection> {
  static void write(Encoder& out, task_center::TaskProjection const& view);
};

}  // namespace quillop::json

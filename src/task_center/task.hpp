#pragma once

// The record of one task of the task center, as the task store keeps it: one per line of
// "tasks.jsonl". A plain value with no shared parts; a copy is field for field.
//
// Three written shapes, all from one description: compact JSON text with the members in
// declared order (a line of the file, an IPC reply); a JSON value, whose members come out in
// ascending key order (management API answers); and the members merged into a view's object
// (the task views). An absent optional member is left out, never written as null;
// `worktreeMode` and `deleted` are written only when true.
//
// Reading takes the object, or the array of the values in declared order (the first 38
// positions required, `deleted` and `deletedAt` may be left off). Unknown keys are read as
// JSON and dropped; a known key given twice fails; the nine required keys are looked for
// after the object, in declared order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "json/error.hpp"
#include "task_center/notification_config.hpp"
#include "task_center/recurring_window.hpp"
#include "task_center/status_transition.hpp"
#include "task_center/task_end_conditions.hpp"
#include "task_center/task_enums.hpp"
#include "task_center/task_trigger.hpp"

namespace quillop::json {
class Encoder;
}

namespace quillop::task_center {

struct Task {
  std::string id;
  std::string name;
  TaskExecutor executor = TaskExecutor::user;
  std::optional<std::string> description;
  std::string workspace_id;
  std::string workspace_path;
  TaskExecutionMode execution_mode = TaskExecutionMode::once;
  std::optional<TaskRunMode> run_mode;
  std::optional<TaskEndConditions> end_conditions;
  std::optional<std::uint32_t> interval_minutes;
  std::optional<std::string> cron_expression;
  std::optional<std::string> cron_timezone;
  std::optional<std::string> start_at;
  std::optional<RecurringWindow> recurring_window;
  std::optional<std::int64_t> dispatch_at;
  std::optional<TaskTrigger> trigger;
  std::optional<std::string> model;
  std::optional<std::string> provider_id;
  std::optional<std::string> permission_mode;
  std::optional<std::string> preselected_session_id;
  std::optional<std::string> runtime;
  std::optional<boost::json::value> runtime_config;
  std::optional<std::vector<std::string>> mcp_enabled_servers;
  std::optional<std::string> managed_kind;
  std::optional<std::string> source_thought_id;
  std::vector<std::string> session_ids;
  TaskStatus status = TaskStatus::todo;
  std::vector<std::string> tags;
  std::int64_t created_at = 0;  // times: milliseconds since the Unix epoch
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_executed_at;
  std::optional<std::int64_t> last_scheduled_at;
  std::uint32_t execution_count = 0;
  std::optional<std::string> last_activation_event_id;
  std::vector<StatusTransition> status_history;
  std::optional<NotificationConfig> notification;
  bool worktree_mode = false;
  TaskDispatchOrigin dispatch_origin = TaskDispatchOrigin::direct;
  bool deleted = false;
  std::optional<std::int64_t> deleted_at;

  // Reads a record from one JSON text (a line of the file, without its line feed).
  // Failures carry the position in that text.
  static json::Result<Task> deserialize(std::string_view text);

  // The record as one object, through `out` (compact text, pretty text or a JSON value).
  void serialize(json::Encoder& out) const;
  // The members alone, for a view that merges them into its own object. Requires: `out` is
  // inside an object, between members.
  void serialize_members(json::Encoder& out) const;

  // The compact JSON text, without a line feed.
  std::string to_json_text() const;
  // The JSON value (keys come out sorted when it is written).
  boost::json::value to_json_value() const;

  friend bool operator==(Task const&, Task const&) = default;
};

json::Record<Task> const& json_record(std::type_identity<Task>);

}  // namespace quillop::task_center

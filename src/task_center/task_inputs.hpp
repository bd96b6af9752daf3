#pragma once

// The requests that create, change, move and list tasks. Each is read, never written, in
// one of two contexts with the same description:
// - a parsed JSON value (IPC arguments; the cron surface's patch): json::from_value, whose
//   failures carry the message alone and name, of several faults, the one under the
//   smallest key;
// - raw JSON text with path reporting (management API bodies): json::from_text, whose
//   failures carry the path and position and name the fault met first in the text.
// The status input and the list filter are read from parsed values only.
//
// Optional fields: absent or null is "not given". Defaulted fields: absent takes the
// default, null is a type error. Texts are kept as given: blank handling is the store's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "task_center/notification_config.hpp"
#include "task_center/recurring_window.hpp"
#include "task_center/task_end_conditions.hpp"
#include "task_center/task_enums.hpp"
#include "task_center/task_trigger.hpp"

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::task_center {

// Creates a task without an alignment session; `task_md_content` becomes its "task.md".
struct TaskCreateDirectInput {
  std::string name;
  TaskExecutor executor = TaskExecutor::user;
  std::optional<std::string> description;
  std::string workspace_id;
  std::string workspace_path;
  std::string task_md_content;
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
  std::vector<std::string> tags;
  std::optional<NotificationConfig> notification;
  bool worktree_mode = false;
  friend bool operator==(TaskCreateDirectInput const&, TaskCreateDirectInput const&) = default;
};

// Turns an alignment session into a task; the workspace and source thought may come from
// the session's metadata instead.
struct TaskCreateFromAlignmentInput {
  std::string name;
  TaskExecutor executor = TaskExecutor::user;
  std::optional<std::string> description;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_path;
  std::string alignment_session_id;
  TaskExecutionMode execution_mode = TaskExecutionMode::once;
  std::optional<TaskRunMode> run_mode;
  std::optional<TaskEndConditions> end_conditions;
  std::optional<TaskTrigger> trigger;
  std::optional<std::string> model;
  std::optional<std::string> provider_id;
  std::optional<std::string> permission_mode;
  std::optional<std::string> runtime;
  std::optional<boost::json::value> runtime_config;
  std::optional<std::vector<std::string>> mcp_enabled_servers;
  std::optional<std::string> source_thought_id;
  std::vector<std::string> tags;
  std::optional<NotificationConfig> notification;
  bool worktree_mode = false;
  friend bool operator==(TaskCreateFromAlignmentInput const&, TaskCreateFromAlignmentInput const&) = default;
};

// A partial change of one task. Not given leaves a field unchanged (null never clears);
// clearing is by a blank text for the seven texts that allow it (see `text_change`) or by
// one of the four clear flags.
struct TaskUpdateInput {
  std::string id;
  std::optional<std::string> name;
  std::optional<TaskExecutor> executor;
  std::optional<std::string> description;
  std::optional<TaskExecutionMode> execution_mode;
  std::optional<TaskRunMode> run_mode;
  std::optional<TaskEndConditions> end_conditions;
  std::optional<std::uint32_t> interval_minutes;
  std::optional<std::string> cron_expression;  // blank clears
  std::optional<std::string> cron_timezone;    // blank clears
  std::optional<std::string> start_at;         // blank clears
  std::optional<RecurringWindow> recurring_window;
  std::optional<std::int64_t> dispatch_at;
  std::optional<TaskTrigger> trigger;
  bool clear_trigger = false;
  std::optional<std::string> model;        // blank clears
  std::optional<std::string> provider_id;  // blank clears
  bool clear_provider_override = false;    // clears provider and model
  std::optional<std::string> permission_mode;         // blank clears
  std::optional<std::string> preselected_session_id;  // blank clears
  std::optional<std::string> runtime;
  std::optional<boost::json::value> runtime_config;
  bool clear_runtime_override = false;  // clears runtime and its settings, winning over both
  std::optional<std::vector<std::string>> mcp_enabled_servers;
  bool clear_mcp_override = false;
  std::optional<bool> worktree_mode;
  std::optional<std::vector<std::string>> tags;
  std::optional<NotificationConfig> notification;
  std::optional<std::string> prompt;  // new "task.md"; the store refuses a blank one
  friend bool operator==(TaskUpdateInput const&, TaskUpdateInput const&) = default;
};

// The user's request to move a task to another status.
struct UiTaskUpdateStatusInput {
  std::string id;
  TaskStatus status = TaskStatus::todo;
  std::optional<std::string> message;
  friend bool operator==(UiTaskUpdateStatusInput const&, UiTaskUpdateStatusInput const&) = default;
};

// Which tasks a list shows; a field not given does not narrow it.
struct TaskListFilter {
  std::optional<std::string> workspace_id;
  std::optional<StatusFilter> status;
  std::optional<std::string> tag;
  std::optional<bool> include_deleted;  // not given: false
  std::optional<bool> include_managed;  // not given: false
  // Only the tasks whose managed kind is exactly this one. Never read from a request: the
  // start-up recovery asks for its own kind without copying every other task.
  std::optional<std::string> managed_kind = std::nullopt;
  friend bool operator==(TaskListFilter const&, TaskListFilter const&) = default;
};

// Empty or made only of white space (the Unicode White_Space property). Invalid UTF-8 is
// not white space.
bool is_blank(std::string_view text);

// What a patch text that can clear does to its field.
enum class TextChange { keep, clear, set };
TextChange text_change(std::optional<std::string> const& given);

json::Record<TaskCreateDirectInput> const& json_record(std::type_identity<TaskCreateDirectInput>);
json::Record<TaskCreateFromAlignmentInput> const& json_record(std::type_identity<TaskCreateFromAlignmentInput>);
json::Record<TaskUpdateInput> const& json_record(std::type_identity<TaskUpdateInput>);
json::Record<UiTaskUpdateStatusInput> const& json_record(std::type_identity<UiTaskUpdateStatusInput>);
json::Record<TaskListFilter> const& json_record(std::type_identity<TaskListFilter>);

}  // namespace quillop::task_center

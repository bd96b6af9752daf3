#pragma once

// The closed vocabularies of a task: its status, who carries it out, how it is scheduled,
// which session its runs use, how it came to be, and who and what changed its status.
//
// Every enum has exactly one spelling, shared by the task file, the IPC commands, the
// management API and the interface's events; readers accept no other (no aliases, no case
// folding, no trimming). A reader takes the spelling as a JSON string or as the one-member
// object form {"spelling": null}; writers always write the string. The spellings in
// declared order are the list the unknown-variant message names.

#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillop::json {
template <class T>
class Enum;
template <class T>
class Untagged;
}  // namespace quillop::json

namespace quillop::task_center {

enum class TaskStatus { todo, running, verifying, done, blocked, stopped, archived, deleted };
enum class TaskExecutor { user, agent };
// `loop` is retired: stored tasks keep it readable, the store refuses to set it.
enum class TaskExecutionMode { once, scheduled, recurring, loop };
enum class TaskRunMode { single_session, new_session };
enum class TaskDispatchOrigin { direct, ai_aligned, attached_session };
enum class TransitionActor { system, user, agent };
enum class TransitionSource { cli, ui, watchdog, crash, scheduler, end_condition, rerun, migration };

// The live state of a task's execution as the scheduler reports it to the task views.
enum class TaskExecutionState { checking, running, stopping, stop_failed };

// The JSON spelling ("todo", "single-session", "endCondition", ...).
std::string_view spelling(TaskStatus value);
std::string_view spelling(TaskExecutor value);
std::string_view spelling(TaskExecutionMode value);
std::string_view spelling(TaskRunMode value);
std::string_view spelling(TaskDispatchOrigin value);
std::string_view spelling(TransitionActor value);
std::string_view spelling(TransitionSource value);
std::string_view spelling(TaskExecutionState value);

// The words messages use for an execution mode: "Once", "Scheduled", "Recurring", "Loop".
std::string_view text_form(TaskExecutionMode value);

// The status part of a task-list filter: one status or a list of them, in the given order
// with repeats. Read only: a JSON string naming one status, else an array of such strings;
// anything else fails with "data did not match any variant of untagged enum StatusFilter".
struct StatusFilter {
  enum class Shape { one, list };
  Shape shape = Shape::one;
  std::vector<TaskStatus> statuses;  // exactly one element when shape is one

  bool matches(TaskStatus status) const;
  friend bool operator==(StatusFilter const&, StatusFilter const&) = default;
};

json::Enum<TaskStatus> const& json_enum(std::type_identity<TaskStatus>);
json::Enum<TaskExecutor> const& json_enum(std::type_identity<TaskExecutor>);
json::Enum<TaskExecutionMode> const& json_enum(std::type_identity<TaskExecutionMode>);
json::Enum<TaskRunMode> const& json_enum(std::type_identity<TaskRunMode>);
json::Enum<TaskDispatchOrigin> const& json_enum(std::type_identity<TaskDispatchOrigin>);
json::Enum<TransitionActor> const& json_enum(std::type_identity<TransitionActor>);
json::Enum<TransitionSource> const& json_enum(std::type_identity<TransitionSource>);
json::Enum<TaskExecutionState> const& json_enum(std::type_identity<TaskExecutionState>);
json::Untagged<StatusFilter> const& json_untagged(std::type_identity<StatusFilter>);

}  // namespace quillop::task_center

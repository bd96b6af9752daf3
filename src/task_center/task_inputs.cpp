/*
 * Describes to the JSON reader how each task request is laid out, and decides what a patch text
 * does to its field. Each description pairs a JSON key with a struct member and says whether the
 * key is required, optional or defaulted; the enums, trigger and other nested types bring
 * descriptions of their own. Reading checks shape only, so a blank name passes here. For an
 * update, a text that was read goes through `text_change`, which relies on `is_blank` to tell a
 * clearing text from a new value.
 */
#include "task_center/task_inputs.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "json/record.hpp"

namespace quillop::task_center {

// The description is a function-local static: it is built on the first call, the language makes
// that safe across threads, and the returned reference stays valid for callers to keep. The other
// descriptions in this namespace follow the same pattern.
json::Record<TaskCreateDirectInput> const& json_record(std::type_identity<TaskCreateDirectInput>) {
  using In = TaskCreateDirectInput;
  // Seven keys must be present: name, executor, the two workspace keys, the text of the task
  // document and the execution mode make six, and none of them falls back to the member's
  // initializer, so a request without "executor" fails rather than becoming a user task. Schedule
  // keys are all optional whatever the mode is; "recurring" without an interval or cron expression
  // still reads. "tags" and "worktreeMode" may be left out, giving an empty list and false, but
  // null for either is an error.
  static auto const description = json::Record<In>("TaskCreateDirectInput")
                                      .required("name", &In::name)
                                      .required("executor", &In::executor)
                                      .optional("description", &In::description)
                                      .required("workspaceId", &In::workspace_id)
                                      .required("workspacePath", &In::workspace_path)
                                      .required("taskMdContent", &In::task_md_content)
                                      .required("executionMode", &In::execution_mode)
                                      .optional("runMode", &In::run_mode)
                                      .optional("endConditions", &In::end_conditions)
                                      .optional("intervalMinutes", &In::interval_minutes)
                                      .optional("cronExpression", &In::cron_expression)
                                      .optional("cronTimezone", &In::cron_timezone)
                                      .optional("startAt", &In::start_at)
                                      .optional("recurringWindow", &In::recurring_window)
                                      .optional("dispatchAt", &In::dispatch_at)
                                      .optional("trigger", &In::trigger)
                                      .optional("model", &In::model)
                                      .optional("providerId", &In::provider_id)
                                      .optional("permissionMode", &In::permission_mode)
                                      .optional("preselectedSessionId", &In::preselected_session_id)
                                      .optional("runtime", &In::runtime)
                                      .optional("runtimeConfig", &In::runtime_config)
                                      .optional("mcpEnabledServers", &In::mcp_enabled_servers)
                                      .optional("managedKind", &In::managed_kind)
                                      .optional("sourceThoughtId", &In::source_thought_id)
                                      .defaulted("tags", &In::tags)
                                      .optional("notification", &In::notification)
                                      .defaulted("worktreeMode", &In::worktree_mode);
  return description;
}

// Differs from the direct form in what identifies the work: the session id is required, while both
// workspace keys may be missing. It has no keys for the interval, cron, start, window or dispatch
// time, nor for a preselected session or managed kind, so a field added to the direct form does
// not appear here by itself.
json::Record<TaskCreateFromAlignmentInput> const& json_record(std::type_identity<TaskCreateFromAlignmentInput>) {
  using In = TaskCreateFromAlignmentInput;
  static auto const description = json::Record<In>("TaskCreateFromAlignmentInput")
                                      .required("name", &In::name)
                                      .required("executor", &In::executor)
                                      .optional("description", &In::description)
                                      .optional("workspaceId", &In::workspace_id)
                                      .optional("workspacePath", &In::workspace_path)
                                      .required("alignmentSessionId", &In::alignment_session_id)
                                      .required("executionMode", &In::execution_mode)
                                      .optional("runMode", &In::run_mode)
                                      .optional("endConditions", &In::end_conditions)
                                      .optional("trigger", &In::trigger)
                                      .optional("model", &In::model)
                                      .optional("providerId", &In::provider_id)
                                      .optional("permissionMode", &In::permission_mode)
                                      .optional("runtime", &In::runtime)
                                      .optional("runtimeConfig", &In::runtime_config)
                                      .optional("mcpEnabledServers", &In::mcp_enabled_servers)
                                      .optional("sourceThoughtId", &In::source_thought_id)
                                      .defaulted("tags", &In::tags)
                                      .optional("notification", &In::notification)
                                      .defaulted("worktreeMode", &In::worktree_mode);
  return description;
}

// Only "id" is required, so {"id":"t1"} reads as a patch that changes nothing. "tags" and
// "worktreeMode" are optional here although they are defaulted on creation: a default would make a
// missing key look like an empty list or false and overwrite the stored value. With
// {"id":"t1","tags":[]} the list is given and empty, which differs from not given. The four clear
// flags are defaulted because their absence and false mean the same.
json::Record<TaskUpdateInput> const& json_record(std::type_identity<TaskUpdateInput>) {
  using In = TaskUpdateInput;
  static auto const description = json::Record<In>("TaskUpdateInput")
                                      .required("id", &In::id)
                                      .optional("name", &In::name)
                                      .optional("executor", &In::executor)
                                      .optional("description", &In::description)
                                      .optional("executionMode", &In::execution_mode)
                                      .optional("runMode", &In::run_mode)
                                      .optional("endConditions", &In::end_conditions)
                                      .optional("intervalMinutes", &In::interval_minutes)
                                      .optional("cronExpression", &In::cron_expression)
                                      .optional("cronTimezone", &In::cron_timezone)
                                      .optional("startAt", &In::start_at)
                                      .optional("recurringWindow", &In::recurring_window)
                                      .optional("dispatchAt", &In::dispatch_at)
                                      .optional("trigger", &In::trigger)
                                      .defaulted("clearTrigger", &In::clear_trigger)
                                      .optional("model", &In::model)
                                      .optional("providerId", &In::provider_id)
                                      .defaulted("clearProviderOverride", &In::clear_provider_override)
                                      .optional("permissionMode", &In::permission_mode)
                                      .optional("preselectedSessionId", &In::preselected_session_id)
                                      .optional("runtime", &In::runtime)
                                      .optional("runtimeConfig", &In::runtime_config)
                                      .defaulted("clearRuntimeOverride", &In::clear_runtime_override)
                                      .optional("mcpEnabledServers", &In::mcp_enabled_servers)
                                      .defaulted("clearMcpOverride", &In::clear_mcp_override)
                                      .optional("worktreeMode", &In::worktree_mode)
                                      .optional("tags", &In::tags)
                                      .optional("notification", &In::notification)
                                      .optional("prompt", &In::prompt);
  return description;
}

json::Record<UiTaskUpdateStatusInput> const& json_record(std::type_identity<UiTaskUpdateStatusInput>) {
  using In = UiTaskUpdateStatusInput;
  static auto const description = json::Record<In>("UiTaskUpdateStatusInput")
                                      .required("id", &In::id)
                                      .required("status", &In::status)
                                      .optional("message", &In::message);
  return description;
}

json::Record<TaskListFilter> const& json_record(std::type_identity<TaskListFilter>) {
  using In = TaskListFilter;
  static auto const description = json::Record<In>("TaskListFilter")
                                      .optional("workspaceId", &In::workspace_id)
                                      .optional("status", &In::status)
                                      .optional("tag", &In::tag)
                                      .optional("includeDeleted", &In::include_deleted)
                                      .optional("includeManaged", &In::include_managed);
  return description;
}

// Walks the text one code point at a time and stops at the first that is not white space. Empty
// text never enters the loop and counts as blank.
bool is_blank(std::string_view text) {
  auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
  auto const length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 point = 0;
    // The macro moves `offset` past the sequence it decodes, which is what ends the loop, and sets
    // `point` to a negative value when the bytes are ill-formed.
    U8_NEXT(bytes, offset, length, point);
    // The negative check comes first so that broken bytes count as content and cannot clear a
    // field by accident. White space beyond ASCII counts as blank: a text of just U+00A0, bytes C2
    // A0, decodes in one step and gives true, whereas U+200B lacks the property and gives false.
    if (point < 0 || !u_isUWhiteSpace(point)) return false;
  }
  return true;
}

// Not given gives keep, "  " gives clear and "UTC" gives set. The presence test must come first,
// since `*given` on an empty optional is undefined. The result names only the action; the text
// itself is not trimmed, so " UTC " is still set with its spaces.
TextChange text_change(std::optional<std::string> const& given) {
  if (!given) return TextChange::keep;
  return is_blank(*given) ? TextChange::clear : TextChange::set;
}

}  // namespace quillop::task_center

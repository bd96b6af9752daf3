/*
 * Holds the single description of a task and the thin methods that apply it. Reading, compact
 * text, JSON value and merged members all go through json_record, so a key changed there changes
 * in every form at once. Only serialize_members takes a different route, through write_members,
 * because it must not open an object of its own.
 */
#include "task_center/task.hpp"

#include "json/json.hpp"
#include "task_center/merged_members.hpp"

namespace quillop::task_center {

// Order is part of the format. The array form is read by position, so a member inserted in the
// middle would make older arrays put later values into the wrong members.
json::Record<Task> const& json_record(std::type_identity<Task>) {
  using json::Skip;
  // The kind of each entry decides what a missing key does: required fails, optional leaves the
  // member empty, and defaulted keeps the member's initial value. An object with just the nine
  // required keys therefore reads as a task with executionCount 0, no sessions and no tags. The
  // initial values of required members, such as the executor's, do not fill in for a missing key.
  static auto const description = json::Record<Task>("Task")
                                      .required("id", &Task::id)
                                      .required("name", &Task::name)
                                      .required("executor", &Task::executor)
                                      .optional("description", &Task::description)
                                      .required("workspaceId", &Task::workspace_id)
                                      .defaulted("workspacePath", &Task::workspace_path)
                                      .required("executionMode", &Task::execution_mode)
                                      .optional("runMode", &Task::run_mode)
                                      .optional("endConditions", &Task::end_conditions)
                                      .optional("intervalMinutes", &Task::interval_minutes)
                                      .optional("cronExpression", &Task::cron_expression)
                                      .optional("cronTimezone", &Task::cron_timezone)
                                      .optional("startAt", &Task::start_at)
                                      .optional("recurringWindow", &Task::recurring_window)
                                      .optional("dispatchAt", &Task::dispatch_at)
                                      .optional("trigger", &Task::trigger)
                                      .optional("model", &Task::model)
                                      .optional("providerId", &Task::provider_id)
                                      .optional("permissionMode", &Task::permission_mode)
                                      .optional("preselectedSessionId", &Task::preselected_session_id)
                                      .optional("runtime", &Task::runtime)
                                      .optional("runtimeConfig", &Task::runtime_config)
                                      .optional("mcpEnabledServers", &Task::mcp_enabled_servers)
                                      .optional("managedKind", &Task::managed_kind)
                                      .optional("sourceThoughtId", &Task::source_thought_id)
                                      .defaulted("sessionIds", &Task::session_ids)
                                      .required("status", &Task::status)
                                      .defaulted("tags", &Task::tags)
                                      .required("createdAt", &Task::created_at)
                                      .required("updatedAt", &Task::updated_at)
                                      .optional("lastExecutedAt", &Task::last_executed_at)
                                      .optional("lastScheduledAt", &Task::last_scheduled_at)
                                      .defaulted("executionCount", &Task::execution_count)
                                      .optional("lastActivationEventId", &Task::last_activation_event_id)
                                      .defaulted("statusHistory", &Task::status_history)
                                      .optional("notification", &Task::notification)
                                      .defaulted("worktreeMode", &Task::worktree_mode, Skip::when_false)
                                      .required("dispatchOrigin", &Task::dispatch_origin)
                                      .defaulted("deleted", &Task::deleted, Skip::when_false)
                                      .optional("deletedAt", &Task::deleted_at);
  return description;
}

// Members are not checked against each other here: a task whose mode is once may carry
// intervalMinutes, and deletedAt may be set while deleted is false. Code that relies on such pairs
// has to test them itself.
json::Result<Task> Task::deserialize(std::string_view text) { return json::from_text<Task>(text); }

// The caller's encoder decides between text and value; this adds one complete object to it.
void Task::serialize(json::Encoder& out) const { json::encode(out, *this); }

// Avoids json::encode, which would write a nested object. The view's own keys must differ from the
// task's, as nothing here looks for duplicates.
void Task::serialize_members(json::Encoder& out) const { write_members(out, *this); }

// Fits the one-record-per-line file because JSON escapes line feeds inside strings, so even a
// description of several lines stays on one line.
std::string Task::to_json_text() const { return json::to_text(*this); }

// Not a substitute for the text where key order matters: "id" leads in the text, but the sorted
// value puts "createdAt" ahead of it.
boost::json::value Task::to_json_value() const { return json::to_value(*this); }

}  // namespace quillop::task_center

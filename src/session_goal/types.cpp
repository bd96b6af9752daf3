/*
 * Turns session goals into JSON and back, and derives the outward view from the stored record.
 * Each enum and record has one description, which the generic json functions find through the
 * type, so reading and writing share the same keys and words. Stored text goes straight through
 * the description of the record, while outward text and values first pass through view(), which
 * drops the turn authority and the failure count. The descriptions are built on first use and then
 * shared by reference.
 */
#include "session_goal/types.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <utility>
#include <vector>

// The RFC 3339 date-time codec every UTC record time shares.
#include "cron_task/types.hpp"
#include "json/json.hpp"

namespace quillop::session_goal {

// The header's is_unfinished is the negation of this, so a status added to the enum counts as
// unfinished until it is listed here.
bool is_terminal(GoalStatus status) {
  return status == GoalStatus::complete || status == GoalStatus::blocked ||
         status == GoalStatus::canceled;
}

std::string_view status_word(GoalStatus status) {
  // Taking the word from the JSON description keeps it identical to the one written in the stored
  // and outward forms.
  return json_enum(std::type_identity<GoalStatus>{}).spelling(status);
}

// Copies field by field, so a field meant to be seen outside needs a member in SessionGoalView, a
// line here and a line in that type's JSON description. Without the line here the view would
// silently carry the member's default.
SessionGoalView SessionGoal::view() const {
  SessionGoalView out;
  out.id = id;
  out.workspace_path = workspace_path;
  out.session_id = session_id;
  out.objective = objective;
  out.status = status;
  out.end_conditions = end_conditions;
  out.notify_enabled = notify_enabled;
  out.permission_mode = permission_mode;
  out.turn_count = turn_count;
  out.created_at = created_at;
  out.updated_at = updated_at;
  out.total_duration_ms = total_duration_ms;
  out.total_tokens = total_tokens;
  out.last_executed_at = last_executed_at;
  out.terminal_reason = terminal_reason;
  out.revision = revision;
  out.control_revision = control_revision;
  // These two replace the turn authority: a current turn with number 4 gives isExecuting true and
  // executionNumber 4, and no current turn gives false with executionNumber left out. The queue id
  // and sidecar generation never reach the view.
  out.is_executing = current_turn.has_value();
  if (current_turn) out.execution_number = current_turn->turn_number;
  return out;
}

std::string_view code_word(GoalMutationError::Kind kind) {
  // There is no default label, so a compiler with switch warnings on can point out a kind that was
  // added without a word.
  switch (kind) {
    case GoalMutationError::Kind::stale_revision:
      return "stale_revision";
    case GoalMutationError::Kind::stale_turn:
      return "stale_turn";
    case GoalMutationError::Kind::turn_conflict:
      return "turn_conflict";
    case GoalMutationError::Kind::terminal:
      return "terminal";
    case GoalMutationError::Kind::goal_changed:
      return "goal_changed";
    case GoalMutationError::Kind::plain:
      return "goal_error";
    case GoalMutationError::Kind::store_corrupt:
      return "store_corrupt";
  }
  // Reached only for a value outside the enumerators; it gets the same word as the plain kind.
  return "goal_error";
}

std::string_view GoalMutationError::code() const {
  return code_word(kind_);
}

std::string GoalMutationError::text() const {
  // A plain "objective is required" stays as it is, although code() still answers "goal_error" for
  // it. A goal_changed error with "Goal identity changed" becomes "goal_changed: Goal identity
  // changed".
  if (kind_ == Kind::plain) return message_;
  std::string out(code());
  out += ": ";
  out += message_;
  return out;
}

json::Enum<GoalStatus> const& json_enum(std::type_identity<GoalStatus>) {
  // A function-local static is initialised once even when several threads call first, and it lives
  // until the program ends, so the returned reference stays valid. The other descriptions below
  // rely on the same rule.
  static auto const described =
      json::Enum<GoalStatus>("GoalStatus", {{GoalStatus::active, "active"},
                                            {GoalStatus::paused, "paused"},
                                            {GoalStatus::complete, "complete"},
                                            {GoalStatus::blocked, "blocked"},
                                            {GoalStatus::canceled, "canceled"}});
  return described;
}

json::Enum<GoalTurnKind> const& json_enum(std::type_identity<GoalTurnKind>) {
  static auto const described = json::Enum<GoalTurnKind>(
      "GoalTurnKind",
      {{GoalTurnKind::user_query, "user_query"}, {GoalTurnKind::continuation, "continuation"}});
  return described;
}

json::Record<GoalEndConditions> const& json_record(std::type_identity<GoalEndConditions>) {
  // Both limits may be absent, which means the goal has no such limit; an empty object therefore
  // reads as no deadline, no maximum and aiCanExit true.
  static auto const described = json::Record<GoalEndConditions>("GoalEndConditions")
                                    .optional("deadline", &GoalEndConditions::deadline)
                                    .optional("maxExecutions", &GoalEndConditions::max_executions)
                                    .defaulted("aiCanExit", &GoalEndConditions::ai_can_exit);
  return described;
}

json::Record<GoalTurnAuthority> const& json_record(std::type_identity<GoalTurnAuthority>) {
  // Every key is required, so a stored currentTurn lacking one of them fails to read instead of
  // yielding a partial authority.
  static auto const described =
      json::Record<GoalTurnAuthority>("GoalTurnAuthority")
          .required("queueId", &GoalTurnAuthority::queue_id)
          .required("kind", &GoalTurnAuthority::kind)
          .required("turnNumber", &GoalTurnAuthority::turn_number)
          .required("sidecarGeneration", &GoalTurnAuthority::sidecar_generation)
          .required("createdAt", &GoalTurnAuthority::created_at);
  return described;
}

json::Record<SessionGoal> const& json_record(std::type_identity<SessionGoal>) {
  // The order of these calls is the key order of the stored text, so moving a line changes the
  // bytes of the file. The two totals are defaulted, so a goal without them reads with 0, whereas
  // a missing revision or consecutiveFailures refuses the goal.
  static auto const described =
      json::Record<SessionGoal>("SessionGoal")
          .required("id", &SessionGoal::id)
          .required("workspacePath", &SessionGoal::workspace_path)
          .required("sessionId", &SessionGoal::session_id)
          .required("objective", &SessionGoal::objective)
          .required("status", &SessionGoal::status)
          .required("endConditions", &SessionGoal::end_conditions)
          .required("notifyEnabled", &SessionGoal::notify_enabled)
          .required("permissionMode", &SessionGoal::permission_mode)
          .required("turnCount", &SessionGoal::turn_count)
          .required("createdAt", &SessionGoal::created_at)
          .required("updatedAt", &SessionGoal::updated_at)
          .defaulted("totalDurationMs", &SessionGoal::total_duration_ms)
          .defaulted("totalTokens", &SessionGoal::total_tokens)
          .optional("lastExecutedAt", &SessionGoal::last_executed_at)
          .optional("terminalReason", &SessionGoal::terminal_reason)
          .required("revision", &SessionGoal::revision)
          .required("controlRevision", &SessionGoal::control_revision)
          .optional("currentTurn", &SessionGoal::current_turn)
          .required("consecutiveFailures", &SessionGoal::consecutive_failures);
  return described;
}

json::Record<SessionGoalView> const& json_record(std::type_identity<SessionGoalView>) {
  // The totals are required here but defaulted in the stored record, which makes no difference to
  // the output since this form is only written.
  static auto const described =
      json::Record<SessionGoalView>("SessionGoalView")
          .required("id", &SessionGoalView::id)
          .required("workspacePath", &SessionGoalView::workspace_path)
          .required("sessionId", &SessionGoalView::session_id)
          .required("objective", &SessionGoalView::objective)
          .required("status", &SessionGoalView::status)
          .required("endConditions", &SessionGoalView::end_conditions)
          .required("notifyEnabled", &SessionGoalView::notify_enabled)
          .required("permissionMode", &SessionGoalView::permission_mode)
          .required("turnCount", &SessionGoalView::turn_count)
          .required("createdAt", &SessionGoalView::created_at)
          .required("updatedAt", &SessionGoalView::updated_at)
          .required("totalDurationMs", &SessionGoalView::total_duration_ms)
          .required("totalTokens", &SessionGoalView::total_tokens)
          .optional("lastExecutedAt", &SessionGoalView::last_executed_at)
          .optional("terminalReason", &SessionGoalView::terminal_reason)
          .required("revision", &SessionGoalView::revision)
          .required("controlRevision", &SessionGoalView::control_revision)
          .required("isExecuting", &SessionGoalView::is_executing)
          .optional("executionNumber", &SessionGoalView::execution_number);
  return described;
}

json::Record<SessionGoalConfig> const& json_record(std::type_identity<SessionGoalConfig>) {
  // A create input needs only the three required texts; without the rest, notifyEnabled is true,
  // permissionMode is empty and the end conditions carry no limits.
  static auto const described =
      json::Record<SessionGoalConfig>("SessionGoalConfig")
          .required("workspacePath", &SessionGoalConfig::workspace_path)
          .required("sessionId", &SessionGoalConfig::session_id)
          .required("objective", &SessionGoalConfig::objective)
          .defaulted("endConditions", &SessionGoalConfig::end_conditions)
          .defaulted("notifyEnabled", &SessionGoalConfig::notify_enabled)
          .defaulted("permissionMode", &SessionGoalConfig::permission_mode);
  return described;
}

json::Record<GoalUpdateRequest> const& json_record(std::type_identity<GoalUpdateRequest>) {
  // The status is plain text here, not a GoalStatus, so an unknown word passes this reader and has
  // to be caught by whoever maps it.
  static auto const described = json::Record<GoalUpdateRequest>("GoalUpdateRequest")
                                    .required("sessionId", &GoalUpdateRequest::session_id)
                                    .optional("workspacePath", &GoalUpdateRequest::workspace_path)
                                    .required("goalId", &GoalUpdateRequest::goal_id)
                                    .required("status", &GoalUpdateRequest::status)
                                    .optional("reason", &GoalUpdateRequest::reason)
                                    .optional("queueId", &GoalUpdateRequest::queue_id);
  return described;
}

std::string stored_text(SessionGoal const& goal) {
  // Includes the current turn and the failure count, so goal_from_stored_text can rebuild the
  // whole record; view_text cannot serve for that.
  return json::to_text(goal);
}

json::Result<SessionGoal> goal_from_stored_text(std::string_view text) {
  return json::from_text<SessionGoal>(text);
}

std::string view_text(SessionGoal const& goal) {
  return json::to_text(goal.view());
}

namespace {

// The map order of a JSON value: keys in ascending byte order at every level.
boost::json::value sorted_keys(boost::json::value value) {
  // Array elements keep their positions because order carries meaning there; only objects nested
  // inside them are reordered.
  if (auto* array = value.if_array()) {
    for (auto& element : *array) element = sorted_keys(std::move(element));
    return value;
  }
  auto* object = value.if_object();
  // Strings, numbers, booleans and null come back unchanged, which ends the recursion.
  if (object == nullptr) return value;
  // Boost.JSON objects keep insertion order and cannot be sorted in place, so the members are
  // moved out, sorted and inserted again. The keys are copied into strings that do not depend on
  // the old object.
  std::vector<std::pair<std::string, boost::json::value>> members;
  members.reserve(object->size());
  for (auto& member : *object)
    members.emplace_back(std::string(member.key()), sorted_keys(std::move(member.value())));
  // std::string compares chars as unsigned bytes, so upper case sorts before lower case. Keys are
  // unique within an object, so an unstable sort still gives one fixed result.
  std::sort(members.begin(), members.end(),
            [](auto const& a, auto const& b) { return a.first < b.first; });
  boost::json::object out;
  out.reserve(members.size());
  // Insertion order becomes the output order: endConditions, described as deadline, maxExecutions,
  // aiCanExit, comes out as aiCanExit, deadline, maxExecutions.
  for (auto& [key, member] : members) out.emplace(key, std::move(member));
  return out;
}

}  // namespace

boost::json::value view_value(SessionGoal const& goal) {
  // Sorting happens on the finished value, so the order in the view's description has no effect on
  // this form, unlike view_text.
  return sorted_keys(json::to_value(goal.view()));
}

json::Result<SessionGoalConfig> config_from_value(boost::json::value const& value) {
  // Checks shape and types only: a blank objective is accepted here, and a failure comes back in
  // the result for the caller to handle.
  return json::from_value<SessionGoalConfig>(value);
}

json::Result<GoalStatus> status_from_value(boost::json::value const& value) {
  // Accepts just the words listed in the GoalStatus description.
  return json::from_value<GoalStatus>(value);
}

json::Result<GoalEndConditions> end_conditions_from_value(boost::json::value const& value) {
  return json::from_value<GoalEndConditions>(value);
}

json::Result<GoalUpdateRequest> update_request_from_value(boost::json::value const& value) {
  return json::from_value<GoalUpdateRequest>(value);
}

}  // namespace quillop::session_goal

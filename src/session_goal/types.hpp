#pragma once

// The session goal as a value: the stored record (`SessionGoal`), its parts, the outward view
// the interface and the sidecars see, the create input, the goal update body of the
// management API, and the one error of every goal operation (`GoalMutationError`).
//
// All of them are plain values: they own their texts, copy deeply and compare field by field
// (two copies of a goal taken at two points of an operation tell whether it changed meanwhile).
// Nothing here validates content; the operations that create or change goals do.
//
// JSON forms (readers and writers through `json::Record`, see the descriptions below):
// - keys camelCase in declaration order; an absent optional is left out, never written null;
// - readers take a missing key or null as absent for optionals, refuse a null where a required
//   or defaulted value belongs, ignore unknown keys and refuse a key given twice;
// - times are RFC 3339 in UTC ending in "Z", with 3, 6 or 9 fraction digits only when the
//   instant has a fraction; readers take any offset and convert to UTC;
// - counts are unsigned 32-bit, totals, revisions and generations unsigned 64-bit; readers
//   refuse negative, fractional and out-of-range numbers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/fwd.hpp>

#include "json/record.hpp"
#include "time/rfc3339.hpp"

namespace quillop::session_goal {

using time::UtcDateTime;

enum class GoalStatus : std::uint8_t { active, paused, complete, blocked, canceled };

// "complete", "blocked" and "canceled" are final: no operation moves a goal out of them.
bool is_terminal(GoalStatus status);
// "active" or "paused".
inline bool is_unfinished(GoalStatus status) {
  return !is_terminal(status);
}
// The lower-case word of the wire forms.
std::string_view status_word(GoalStatus status);

enum class GoalTurnKind : std::uint8_t { user_query, continuation };

struct GoalEndConditions {
  // The goal ends once the current time is at or past it ("Goal deadline reached").
  std::optional<UtcDateTime> deadline;
  // The goal ends once `turnCount` reaches it ("Goal maximum executions reached").
  std::optional<std::uint32_t> max_executions;
  // Whether the model may end the goal itself; read as true when missing.
  bool ai_can_exit = true;

  friend bool operator==(GoalEndConditions const&, GoalEndConditions const&) = default;
};

// The authority of the one turn that may act for a goal.
struct GoalTurnAuthority {
  std::string queue_id;
  GoalTurnKind kind = GoalTurnKind::continuation;
  std::uint32_t turn_number = 0;
  // Current only while the session's sidecar still has this generation.
  std::uint64_t sidecar_generation = 0;
  UtcDateTime created_at;

  friend bool operator==(GoalTurnAuthority const&, GoalTurnAuthority const&) = default;
};

// The outward form: the record without `currentTurn` and `consecutiveFailures`, with
// `isExecuting` and `executionNumber` in their place. Written only, never read.
struct SessionGoalView {
  std::string id;
  std::string workspace_path;
  std::string session_id;
  std::string objective;
  GoalStatus status = GoalStatus::active;
  GoalEndConditions end_conditions;
  bool notify_enabled = true;
  std::string permission_mode;
  std::uint32_t turn_count = 0;
  UtcDateTime created_at;
  UtcDateTime updated_at;
  std::uint64_t total_duration_ms = 0;
  std::uint64_t total_tokens = 0;
  std::optional<UtcDateTime> last_executed_at;
  std::optional<std::string> terminal_reason;
  std::uint64_t revision = 1;
  std::uint64_t control_revision = 1;
  bool is_executing = false;
  std::optional<std::uint32_t> execution_number;

  friend bool operator==(SessionGoalView const&, SessionGoalView const&) = default;
};

// The stored record, one per session in "session_goals.json".
struct SessionGoal {
  // "goal_" and the 32 lower-case hexadecimal digits of a random v4 UUID; never changes.
  std::string id;
  std::string workspace_path;
  std::string session_id;
  std::string objective;
  GoalStatus status = GoalStatus::active;
  GoalEndConditions end_conditions;
  bool notify_enabled = true;
  std::string permission_mode;
  std::uint32_t turn_count = 0;
  UtcDateTime created_at;
  UtcDateTime updated_at;
  std::uint64_t total_duration_ms = 0;
  std::uint64_t total_tokens = 0;
  std::optional<UtcDateTime> last_executed_at;
  std::optional<std::string> terminal_reason;
  // Raised by every change; `controlRevision` also by every change of status or objective.
  // Both saturate (see `raise`).
  std::uint64_t revision = 1;
  std::uint64_t control_revision = 1;
  std::optional<GoalTurnAuthority> current_turn;
  std::uint32_t consecutive_failures = 0;

  SessionGoalView view() const;

  friend bool operator==(SessionGoal const&, SessionGoal const&) = default;
};

// One more, staying at the largest value.
inline std::uint64_t raise(std::uint64_t value) {
  return value == UINT64_MAX ? value : value + 1;
}
inline std::uint32_t raise(std::uint32_t value) {
  return value == UINT32_MAX ? value : value + 1;
}
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The create input of `cmd_create_session_goal`.
struct SessionGoalConfig {
  std::string workspace_path;
  std::string session_id;
  std::string objective;
  GoalEndConditions end_conditions;
  bool notify_enabled = true;
  std::string permission_mode;

  friend bool operator==(SessionGoalConfig const&, SessionGoalConfig const&) = default;
};

// The body of the management API's POST "/api/goal/update"; the route maps `status` itself.
struct GoalUpdateRequest {
  std::string session_id;
  std::optional<std::string> workspace_path;
  std::string goal_id;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> queue_id;

  friend bool operator==(GoalUpdateRequest const&, GoalUpdateRequest const&) = default;
};

// The error of every goal operation: a kind and a message. Its text form is the code word,
// ": " and the message, except for the plain kind, whose text is the message alone.
class GoalMutationError {
 public:
  enum class Kind : std::uint8_t {
    stale_revision,  // the expected revision moved, or the goal changed while work was stopped
    stale_turn,      // the turn authority relied on is missing, not current, or of an older sidecar
    turn_conflict,   // the session is occupied or the goal cannot run now
    terminal,        // the goal has already ended
    goal_changed,    // the goal's identity or session no longer matches
    plain,           // rule and input refusals ("objective is required")
    store_corrupt,   // the store could not be loaded; the message is the load text
  };

  static GoalMutationError stale_revision(std::string message) {
    return {Kind::stale_revision, std::move(message)};
  }
  static GoalMutationError stale_turn(std::string message) {
    return {Kind::stale_turn, std::move(message)};
  }
  static GoalMutationError turn_conflict(std::string message) {
    return {Kind::turn_conflict, std::move(message)};
  }
  static GoalMutationError terminal(std::string message) {
    return {Kind::terminal, std::move(message)};
  }
  static GoalMutationError goal_changed(std::string message) {
    return {Kind::goal_changed, std::move(message)};
  }
  static GoalMutationError goal(std::string message) { return {Kind::plain, std::move(message)}; }
  static GoalMutationError store_corrupt(std::string message) {
    return {Kind::store_corrupt, std::move(message)};
  }
  // A plain text becomes the plain kind.
  GoalMutationError(std::string message)
      : kind_(Kind::plain), message_(std::move(message)) {}                          // NOLINT
  GoalMutationError(char const* message) : kind_(Kind::plain), message_(message) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string const& message() const { return message_; }
  // "stale_revision", ..., "goal_error" for the plain kind, "store_corrupt".
  std::string_view code() const;
  std::string text() const;

  friend bool operator==(GoalMutationError const&, GoalMutationError const&) = default;

 private:
  GoalMutationError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

std::string_view code_word(GoalMutationError::Kind kind);

template <class T>
using GoalResult = std::expected<T, GoalMutationError>;

// The fixed message of the goal_changed kind that most operations answer.
inline constexpr std::string_view kGoalIdentityChanged = "Goal identity changed";

// The descriptions behind the readers and writers (found by argument-dependent lookup).
json::Enum<GoalStatus> const& json_enum(std::type_identity<GoalStatus>);
json::Enum<GoalTurnKind> const& json_enum(std::type_identity<GoalTurnKind>);
json::Record<GoalEndConditions> const& json_record(std::type_identity<GoalEndConditions>);
json::Record<GoalTurnAuthority> const& json_record(std::type_identity<GoalTurnAuthority>);
json::Record<SessionGoal> const& json_record(std::type_identity<SessionGoal>);
json::Record<SessionGoalView> const& json_record(std::type_identity<SessionGoalView>);
json::Record<SessionGoalConfig> const& json_record(std::type_identity<SessionGoalConfig>);
json::Record<GoalUpdateRequest> const& json_record(std::type_identity<GoalUpdateRequest>);

// The stored form of one goal, compact (the store writes the file itself, indented).
std::string stored_text(SessionGoal const& goal);
// One goal from its stored text; the reader's message names the key, the accepted words or
// the record.
json::Result<SessionGoal> goal_from_stored_text(std::string_view text);
// The view as compact JSON text in declaration order: the IPC results.
std::string view_text(SessionGoal const& goal);
// The view as a JSON value with its keys sorted: the "goal:changed" payload. (The management
// API's answers keep the view's own order; see control_plane/goal_route_frame.hpp.)
boost::json::value view_value(SessionGoal const& goal);

// Readers of parsed values; failures carry the dotted path of the key being read.
json::Result<SessionGoalConfig> config_from_value(boost::json::value const& value);
json::Result<GoalStatus> status_from_value(boost::json::value const& value);
json::Result<GoalEndConditions> end_conditions_from_value(boost::json::value const& value);
json::Result<GoalUpdateRequest> update_request_from_value(boost::json::value const& value);

}  // namespace quillop::session_goal

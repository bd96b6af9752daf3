#pragma once

// Records shaped like the system's task inputs, stored credentials and detector commands,
// described with the record API so the tests read them the way the subsystems will.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "json/record.hpp"

namespace quillop::json::sample {

enum class TaskStatus { todo, running, verifying, done, blocked, stopped, archived, deleted };
enum class TaskExecutor { user, agent };
enum class TaskExecutionMode { once, scheduled, recurring, loop };
enum class TaskRunMode { single_session, new_session };

Enum<TaskStatus> const& json_enum(std::type_identity<TaskStatus>);
Enum<TaskExecutor> const& json_enum(std::type_identity<TaskExecutor>);
Enum<TaskExecutionMode> const& json_enum(std::type_identity<TaskExecutionMode>);
Enum<TaskRunMode> const& json_enum(std::type_identity<TaskRunMode>);

struct EndConditions {
  std::optional<std::int64_t> deadline;
  std::optional<std::uint32_t> max_runs;
  friend bool operator==(EndConditions const&, EndConditions const&) = default;
};
Record<EndConditions> const& json_record(std::type_identity<EndConditions>);

// The 28 fields of the direct creation input, in their declared order.
struct DirectInput {
  std::string name;
  TaskExecutor executor = TaskExecutor::user;
  std::optional<std::string> description;
  std::string workspace_id;
  std::string workspace_path;
  std::string task_md_content;
  TaskExecutionMode execution_mode = TaskExecutionMode::once;
  std::optional<TaskRunMode> run_mode;
  std::optional<EndConditions> end_conditions;
  std::optional<std::uint32_t> interval_minutes;
  std::optional<std::string> cron_expression;
  std::optional<std::string> cron_timezone;
  std::optional<std::string> start_at;
  std::optional<boost::json::value> recurring_window;
  std::optional<std::int64_t> dispatch_at;
  std::optional<boost::json::value> trigger;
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
  std::optional<boost::json::value> notification;
  bool worktree_mode = false;
  friend bool operator==(DirectInput const&, DirectInput const&) = default;
};
Record<DirectInput> const& json_record(std::type_identity<DirectInput>);

// One status or a list of them.
struct StatusFilter {
  std::vector<TaskStatus> statuses;
  bool single = false;
  friend bool operator==(StatusFilter const&, StatusFilter const&) = default;
};
Untagged<StatusFilter> const& json_untagged(std::type_identity<StatusFilter>);

struct ListInput {
  std::optional<StatusFilter> status;
};
Record<ListInput> const& json_record(std::type_identity<ListInput>);

// A record that refuses keys it does not list.
struct Command {
  std::string executable;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  friend bool operator==(Command const&, Command const&) = default;
};
Record<Command> const& json_record(std::type_identity<Command>);

struct AuthError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> http_status;
  bool retryable = false;
  friend bool operator==(AuthError const&, AuthError const&) = default;
};
Record<AuthError> const& json_record(std::type_identity<AuthError>);

struct Credentials {
  std::uint32_t schema_version = 0;
  std::uint64_t next_credential_version = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::uint64_t> expires_in;
  std::optional<AuthError> last_auth_error;
  std::map<std::string, boost::json::value> extra;
  bool quarantined = false;
  friend bool operator==(Credentials const&, Credentials const&) = default;
};
Record<Credentials> const& json_record(std::type_identity<Credentials>);

}  // namespace quillop::json::sample

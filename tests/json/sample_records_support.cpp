#include "sample_records.hpp"

namespace quillop::json::sample {

Enum<TaskStatus> const& json_enum(std::type_identity<TaskStatus>) {
  static Enum<TaskStatus> const spellings("TaskStatus", {{TaskStatus::todo, "todo"},
                                                         {TaskStatus::running, "running"},
                                                         {TaskStatus::verifying, "verifying"},
                                                         {TaskStatus::done, "done"},
                                                         {TaskStatus::blocked, "blocked"},
                                                         {TaskStatus::stopped, "stopped"},
                                                         {TaskStatus::archived, "archived"},
                                                         {TaskStatus::deleted, "deleted"}});
  return spellings;
}

Enum<TaskExecutor> const& json_enum(std::type_identity<TaskExecutor>) {
  static Enum<TaskExecutor> const spellings("TaskExecutor", {{TaskExecutor::user, "user"}, {TaskExecutor::agent, "agent"}});
  return spellings;
}

Enum<TaskExecutionMode> const& json_enum(std::type_identity<TaskExecutionMode>) {
  static Enum<TaskExecutionMode> const spellings("TaskExecutionMode", {{TaskExecutionMode::once, "once"},
                                                                       {TaskExecutionMode::scheduled, "scheduled"},
                                                                       {TaskExecutionMode::recurring, "recurring"},
                                                                       {TaskExecutionMode::loop, "loop"}});
  return spellings;
}

Enum<TaskRunMode> const& json_enum(std::type_identity<TaskRunMode>) {
  static Enum<TaskRunMode> const spellings(
      "TaskRunMode", {{TaskRunMode::single_session, "single-session"}, {TaskRunMode::new_session, "new-session"}});
  return spellings;
}

Record<EndConditions> const& json_record(std::type_identity<EndConditions>) {
  static auto const record = Record<EndConditions>("TaskEndConditions")
                                 .optional("deadline", &EndConditions::deadline)
                                 .optional("maxRuns", &EndConditions::max_runs);
  return record;
}

Record<DirectInput> const& json_record(std::type_identity<DirectInput>) {
  using R = DirectInput;
  static auto const record = Record<R>("TaskCreateDirectInput")
                                 .required("name", &R::name)
                                 .required("executor", &R::executor)
                                 .optional("description", &R::description)
                                 .required("workspaceId", &R::workspace_id)
                                 .required("workspacePath", &R::workspace_path)
                                 .required("taskMdContent", &R::task_md_content)
                                 .required("executionMode", &R::execution_mode)
                                 .optional("runMode", &R::run_mode)
                                 .optional("endConditions", &R::end_conditions)
                                 .optional("intervalMinutes", &R::interval_minutes)
                                 .optional("cronExpression", &R::cron_expression)
                                 .optional("cronTimezone", &R::cron_timezone)
                                 .optional("startAt", &R::start_at)
                                 .optional("recurringWindow", &R::recurring_window)
                                 .optional("dispatchAt", &R::dispatch_at)
                                 .optional("trigger", &R::trigger)
                                 .optional("model", &R::model)
                                 .optional("providerId", &R::provider_id)
                                 .optional("permissionMode", &R::permission_mode)
                                 .optional("preselectedSessionId", &R::preselected_session_id)
                                 .optional("runtime", &R::runtime)
                                 .optional("runtimeConfig", &R::runtime_config)
                                 .optional("mcpEnabledServers", &R::mcp_enabled_servers)
                                 .optional("managedKind", &R::managed_kind)
                                 .optional("sourceThoughtId", &R::source_thought_id)
                                 .defaulted("tags", &R::tags, Skip::when_empty)
                                 .optional("notification", &R::notification)
                                 .defaulted("worktreeMode", &R::worktree_mode, Skip::when_false);
  return record;
}

Untagged<StatusFilter> const& json_untagged(std::type_identity<StatusFilter>) {
  static Untagged<StatusFilter> const shapes(
      "StatusFilter",
      {
          [](Decoder& in, StatusFilter& out) -> Result<void> {
            TaskStatus status{};
            if (auto read = decode(in, status); !read) return read;
            out = StatusFilter{{status}, true};
            return {};
          },
          [](Decoder& in, StatusFilter& out) -> Result<void> {
            out.single = false;
            return decode(in, out.statuses);
          },
      },
      [](Encoder& out, StatusFilter const& filter) {
        if (filter.single && filter.statuses.size() == 1)
          encode(out, filter.statuses.front());
        else
          encode(out, filter.statuses);
      });
  return shapes;
}

Record<ListInput> const& json_record(std::type_identity<ListInput>) {
  static auto const record = Record<ListInput>("TaskListInput").optional("status", &ListInput::status);
  return record;
}

Record<Command> const& json_record(std::type_identity<Command>) {
  static auto const record = Record<Command>("TaskTriggerCommand")
                                 .required("executable", &Command::executable)
                                 .defaulted("args", &Command::args)
                                 .optional("cwd", &Command::cwd)
                                 .optional("timeoutMs", &Command::timeout_ms)
                                 .refuse_unknown_keys();
  return record;
}

Record<AuthError> const& json_record(std::type_identity<AuthError>) {
  static auto const record = Record<AuthError>("GrokAuthError")
                                 .required("code", &AuthError::code)
                                 .required("message", &AuthError::message)
                                 .nullable("httpStatus", &AuthError::http_status)
                                 .defaulted("retryable", &AuthError::retryable);
  return record;
}

Record<Credentials> const& json_record(std::type_identity<Credentials>) {
  static auto const record = Record<Credentials>("GrokCredentialStore")
                                 .required("schemaVersion", &Credentials::schema_version)
                                 .required("nextCredentialVersion", &Credentials::next_credential_version)
                                 .optional("expiresAt", &Credentials::expires_at)
                                 .optional("expiresIn", &Credentials::expires_in)
                                 .optional("lastAuthError", &Credentials::last_auth_error)
                                 .defaulted("extra", &Credentials::extra, Skip::when_empty)
                                 .defaulted("quarantined", &Credentials::quarantined);
  return record;
}

}  // namespace quillop::json::sample

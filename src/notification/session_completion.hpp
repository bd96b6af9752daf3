#pragma once
// The notification of a finished agent turn, installed as the submitter of the application's
// `CompletionSeam`: the end-of-turn record read strictly, the eligibility rules (turns of
// tasks, goals and automations get no generic toast), the once-only claim per (session, turn)
// that makes the relay's copy and the poller's copy of one turn give one toast, the focus
// rule, and the toast in the interface language with its click target and badge increment.

#include "framework/app.hpp"
#include "json/record.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillop::notification {

struct SessionCompletionTurnOwner {
  std::string kind;
  std::string id;
};

struct SessionCompletionOrigin {
  std::string kind;
  std::string surface;
};

enum class SessionCompletionStatus : std::uint8_t { complete, stopped, error };

// The end-of-turn record ({sessionId, workspacePath, turnId, turnOwner, origin, status}).
struct SessionCompletion {
  std::string session_id;
  std::string workspace_path;
  std::string turn_id;
  std::optional<SessionCompletionTurnOwner> turn_owner;
  SessionCompletionOrigin origin;
  SessionCompletionStatus status = SessionCompletionStatus::complete;
};

quillop::json::Record<SessionCompletionTurnOwner> const& json_record(std::type_identity<SessionCompletionTurnOwner>);
quillop::json::Record<SessionCompletionOrigin> const& json_record(std::type_identity<SessionCompletionOrigin>);
quillop::json::Enum<SessionCompletionStatus> const& json_enum(std::type_identity<SessionCompletionStatus>);
quillop::json::Record<SessionCompletion> const& json_record(std::type_identity<SessionCompletion>);

// The record in `terminal`; none when any field is missing, mistyped or unknown. Never logs.
std::optional<SessionCompletion> read_session_completion(boost::json::object const& terminal);

// False for an owner of kind "task" or "goal", an origin of kind "automation" or
// "agent-channel", or an origin surface "cron", "task_run", "memory_update",
// "channel_message" or "channel_heartbeat" (exact, case-sensitive comparisons).
bool is_generic_session_completion_eligible(SessionCompletion const& completion);

// Handles one finished turn: eligibility, claim, focus of the "main" window, then the toast
// through `show_with_navigation_target_inner`. Blocking (it reads config.json); any thread.
void notify_session_completion(framework::AppHandle const& app, SessionCompletion completion);

// Installs the chain above as the submitter of the application's managed `CompletionSeam`
// (a record that does not read shows nothing, without a log line). The submitter holds the
// application weakly. Nothing when the application manages no seam.
void install_session_completion_notifier(framework::AppHandle const& app);

}  // namespace quillop::notification

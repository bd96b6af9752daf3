#pragma once

// The session goals' IPC commands, every one a runtime task with camelCase arguments:
//
//   cmd_create_session_goal {config}                       -> the new goal's view ("paused")
//   cmd_get_session_goal {sessionId, workspacePath?, includeTerminal?}  -> view or null
//   cmd_pause_session_goal {goalId}                        -> view after the pause
//   cmd_resume_session_goal {goalId}                       -> view after the resume
//   cmd_mark_session_goal_terminal {goalId, status, reason?}  -> view after the cancel
//   cmd_get_user_scheduler_lifecycle_snapshot {}          -> {runningTaskCount,
//   protectedSessionIds}
//
// A goal error reaches the interface in its text form ("terminal: Goal is already terminal",
// the message alone for a plain one). Views keep the record's key order. The commands reach
// the manager through the application's `SessionGoalService`, waiting for its first build;
// an application without one answers "Session goal manager is not available".

#include <span>

#include "framework/command.hpp"

namespace quillop::session_goal {

std::span<framework::Command const> commands();

}  // namespace quillop::session_goal

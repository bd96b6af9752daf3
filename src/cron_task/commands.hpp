#pragma once

// The cron surface's IPC commands, each answering a `CronTask`, an array of them, run
// records, a boolean or null, or a plain error text:
//
//   reading: `cmd_get_cron_tasks`, `cmd_get_workspace_cron_tasks` {workspacePath},
//   `cmd_get_session_cron_task` {sessionId}, `cmd_get_cron_task` {taskId},
//   `cmd_get_cron_runs` {taskId, limit?}, `cmd_is_task_executing` {taskId},
//   `cmd_get_unmigrated_legacy_cron_tasks`;
//   changing: `cmd_create_cron_task` {config}, `cmd_update_cron_task_fields` {taskId, name?,
//   prompt?, schedule?, intervalMinutes?, endConditions?, notifyEnabled?, model?,
//   permissionMode?}, `cmd_update_cron_task_session` {taskId, sessionId},
//   `cmd_delete_cron_task` {taskId}, `cmd_start_cron_task` {taskId}, `cmd_stop_cron_task`
//   {taskId, exitReason?}.
//
// They reach the task center through the application's `TaskCenterHandle` and the one
// `CronTaskManagerCell`, both managed state; system-managed jobs are hidden from the lists
// and refused by id.

#include <vector>

#include "framework/command.hpp"

namespace quillop::cron_task::commands {

std::vector<framework::Command> commands();

}  // namespace quillop::cron_task::commands

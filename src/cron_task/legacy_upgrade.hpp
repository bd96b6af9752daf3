#pragma once

// How a row of the legacy "cron_tasks.json" becomes a task of the task center at start-up:
// pure functions over the row; the caller creates the task and carries over its history.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/agent_config.hpp"
#include "cron_task/types.hpp"
#include "task_center/task_enums.hpp"
#include "task_center/task_inputs.hpp"

namespace quillop::legacy_upgrade {

// The new task: its create input, the status it starts in ("running", "stopped", "done" or
// "blocked") and the note its first status change carries.
struct MigrationInput {
  task_center::TaskCreateDirectInput input;
  task_center::TaskStatus status = task_center::TaskStatus::running;
  std::string note;
};

// The id of the first agent whose workspace has the row's workspace identity.
std::optional<std::string> workspace_id_for(cron_task::CronTask const& row,
                                            std::vector<agent_config::AgentConfigEntry> const& agents);

// Requires: the row's schedule is not `Loop` (the caller retires those). Never fails.
MigrationInput migration_input(cron_task::CronTask const& row, std::string workspace_id);

// At most `max` characters (Unicode scalar values): a longer text becomes its first `max` - 1
// followed by "…". Requires: max >= 1.
std::string truncate_chars(std::string_view text, std::size_t max);

}  // namespace quillop::legacy_upgrade

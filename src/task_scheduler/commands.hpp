#pragma once

// The scheduler's IPC commands: `cmd_task_run_now` ({"id"}).

#include <vector>

#include "framework/command.hpp"

namespace quillop::task_scheduler::commands {

std::vector<framework::Command> commands();

}  // namespace quillop::task_scheduler::commands

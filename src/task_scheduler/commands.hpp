#pragma once

// The scheduler's IPC commands, each {"id"}: `cmd_task_run_now`, `cmd_task_check_now` (the
// check's outcome and the trigger state after it) and `cmd_task_reset_checkpoint` (the trigger
// state after the reset).

#include <vector>

#include "framework/command.hpp"

namespace quillop::task_scheduler::commands {

std::vector<framework::Command> commands();

}  // namespace quillop::task_scheduler::commands

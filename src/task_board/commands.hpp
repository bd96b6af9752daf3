#pragma once

// The task board's IPC commands: its reads (`query_commands`), its changes
// (`edit_commands`), the trigger tests and validation (`trigger_commands`) and the task
// documents (`doc_commands`), joined into the one list the application's table takes.

#include <vector>

#include "framework/command.hpp"

namespace quillop::task_board {

std::vector<framework::Command> commands();

}  // namespace quillop::task_board

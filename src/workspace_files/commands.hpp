#pragma once

// The workspace file panel's IPC commands, each group in its own file, joined into the one
// list the application's table takes.

#include <vector>

#include "framework/command.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> commands();

}  // namespace quillop::workspace_files

#pragma once

// Workspace templates and the program's own bot workspaces.

#include <vector>

#include "framework/command.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> template_commands();

}  // namespace quillop::workspace_files

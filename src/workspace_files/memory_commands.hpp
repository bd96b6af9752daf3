#pragma once

// The memory files of a workspace: inventory, read, write, create, rename and delete.

#include <vector>

#include "framework/command.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> memory_commands();

}  // namespace quillop::workspace_files

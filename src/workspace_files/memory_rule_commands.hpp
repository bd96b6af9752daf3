#pragma once

// The memory rule files and `UPDATE_MEMORY.md`: `cmd_ensure_memory_rule_substrate`, `cmd_ensure_update_memory_file`.

#include <vector>

#include "framework/command.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> memory_rule_commands();

}  // namespace quillop::workspace_files

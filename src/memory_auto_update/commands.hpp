#pragma once

// The memory auto-update task's configure: `cmd_configure_memory_auto_update_task`.

#include <vector>

#include "framework/command.hpp"

namespace quillop::memory_auto_update {

std::vector<framework::Command> commands();

}  // namespace quillop::memory_auto_update

#pragma once

// The memory gardener and molt tasks' configure: `cmd_configure_memory_evolution_tasks`.

#include <vector>

#include "framework/command.hpp"

namespace quillop::memory_evolution {

std::vector<framework::Command> commands();

}  // namespace quillop::memory_evolution

#pragma once

// The agents' on/off state as the interface shows it: `cmd_all_agents_status`.

#include <vector>

#include "framework/command.hpp"

namespace quillop::agent_config {

std::vector<framework::Command> commands();

}  // namespace quillop::agent_config

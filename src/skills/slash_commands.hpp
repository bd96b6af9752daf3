#pragma once

// The slash commands of a workspace: `cmd_list_slash_commands`.

#include <vector>

#include "framework/command.hpp"

namespace quillop::skills {

std::vector<framework::Command> slash_commands();

}  // namespace quillop::skills

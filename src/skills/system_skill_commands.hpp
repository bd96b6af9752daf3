#pragma once

// The install of the skills that ship with the program: `cmd_sync_system_skills`.

#include <vector>

#include "framework/command.hpp"

namespace quillop::skills {

std::vector<framework::Command> system_skill_commands();

}  // namespace quillop::skills

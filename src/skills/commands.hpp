#pragma once

// The skills area's IPC commands, each group in its own file, joined into the one list the
// application's table takes.

#include <vector>

#include "framework/command.hpp"

namespace quillop::skills {

std::vector<framework::Command> commands();

}  // namespace quillop::skills

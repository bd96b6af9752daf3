#pragma once

// The updater's IPC commands: a check that waits for the whole download and install, a quick
// manual check, the two fixed answers of the pending-install surface, and the restart.

#include "framework/command.hpp"

#include <vector>

namespace quillop::updater {

std::vector<framework::Command> commands();

}  // namespace quillop::updater

#pragma once

// Full-text search over sessions, workspace files, tasks and thoughts, and the index status.

#include <vector>

#include "framework/command.hpp"

namespace quillop::search {

std::vector<framework::Command> commands();

}  // namespace quillop::search

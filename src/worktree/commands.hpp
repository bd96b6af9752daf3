#pragma once

// The interface's worktree commands: create, list, info, remove, merge, status, diff, prune.

#include <vector>

#include "framework/command.hpp"

namespace quillop::worktree {

std::vector<framework::Command> commands();

}  // namespace quillop::worktree

#pragma once

// A workspace's commit graph: `cmd_git_graph`.

#include <vector>

#include "framework/command.hpp"

namespace quillop::git_graph {

std::vector<framework::Command> commands();

}  // namespace quillop::git_graph

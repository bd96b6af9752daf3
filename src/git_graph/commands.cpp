#include "git_graph/commands.hpp"

namespace quillop::git_graph {

std::vector<framework::Command> commands() { return {}; }

}  // namespace quillop::git_graph

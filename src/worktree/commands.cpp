#include "worktree/commands.hpp"

namespace quillop::worktree {

std::vector<framework::Command> commands() { return {}; }

}  // namespace quillop::worktree

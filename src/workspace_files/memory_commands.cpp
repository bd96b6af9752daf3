#include "workspace_files/memory_commands.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> memory_commands() { return {}; }

}  // namespace quillop::workspace_files

#include "workspace_files/claude_md_commands.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> claude_md_commands() { return {}; }

}  // namespace quillop::workspace_files

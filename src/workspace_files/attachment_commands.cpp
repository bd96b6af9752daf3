#include "workspace_files/attachment_commands.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> attachment_commands() { return {}; }

}  // namespace quillop::workspace_files

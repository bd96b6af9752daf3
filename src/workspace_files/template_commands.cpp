#include "workspace_files/template_commands.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> template_commands() { return {}; }

}  // namespace quillop::workspace_files

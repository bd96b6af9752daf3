#include "workspace_files/memory_rule_commands.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> memory_rule_commands() { return {}; }

}  // namespace quillop::workspace_files

#include "agent_config/commands.hpp"

namespace quillop::agent_config {

std::vector<framework::Command> commands() { return {}; }

}  // namespace quillop::agent_config

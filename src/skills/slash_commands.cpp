#include "skills/slash_commands.hpp"

namespace quillop::skills {

std::vector<framework::Command> slash_commands() { return {}; }

}  // namespace quillop::skills

#include "skills/system_skill_commands.hpp"

namespace quillop::skills {

std::vector<framework::Command> system_skill_commands() { return {}; }

}  // namespace quillop::skills

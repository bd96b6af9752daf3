#include "memory_evolution/commands.hpp"

namespace quillop::memory_evolution {

std::vector<framework::Command> commands() { return {}; }

}  // namespace quillop::memory_evolution

#include "memory_auto_update/commands.hpp"

namespace quillop::memory_auto_update {

std::vector<framework::Command> commands() { return {}; }

}  // namespace quillop::memory_auto_update

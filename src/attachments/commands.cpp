#include "attachments/commands.hpp"

namespace quillop::attachments {

std::vector<framework::Command> commands() { return {}; }

}  // namespace quillop::attachments

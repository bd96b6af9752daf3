#include "search/commands.hpp"

namespace quillop::search {

std::vector<framework::Command> commands() { return {}; }

}  // namespace quillop::search

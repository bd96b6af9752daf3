#pragma once

// Tool attachments: their bytes and their export, and the export of text.

#include <vector>

#include "framework/command.hpp"

namespace quillop::attachments {

std::vector<framework::Command> commands();

}  // namespace quillop::attachments

#pragma once

// The user's image attachments: `cmd_prepare_user_image_attachments`.

#include <vector>

#include "framework/command.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> attachment_commands();

}  // namespace quillop::workspace_files

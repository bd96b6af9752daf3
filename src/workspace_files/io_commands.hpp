#pragma once

// The file panel's reading and writing commands: downloads (raw bytes and base64), saving,
// previews, and the plain file commands by absolute path. Each does its file work as one
// blocking-pool body.

#include "framework/command.hpp"

#include <vector>

namespace quillop::workspace_files {

std::vector<framework::Command> io_commands();

}  // namespace quillop::workspace_files

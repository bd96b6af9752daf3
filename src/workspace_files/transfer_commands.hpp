#pragma once

// The file panel's transfer commands: copies from outside and inside the workspace, the
// base64 import of dropped files and the base64 read of images. Each runs its file work on
// the blocking pool and answers its JSON result or an error text.

#include <vector>

#include "framework/command.hpp"

namespace quillop::workspace_files {

// `cmd_workspace_copy_paths`, `cmd_workspace_copy_internal`, `cmd_workspace_import_files_b64`,
// `cmd_workspace_read_files_b64`.
std::vector<framework::Command> transfer_commands();

}  // namespace quillop::workspace_files

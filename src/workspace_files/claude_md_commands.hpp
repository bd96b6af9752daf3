#pragma once

// The workspace's `CLAUDE.md`: `cmd_workspace_read_claude_md`, `cmd_workspace_write_claude_md`.

#include <vector>

#include "framework/command.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> claude_md_commands();

}  // namespace quillop::workspace_files

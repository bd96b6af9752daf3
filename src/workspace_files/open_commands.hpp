#pragma once

// Revealing an entry in the file manager and opening it with its default application:
// `cmd_workspace_open_in_finder` and `cmd_workspace_open_with_default` for an entry of a
// workspace ("workspace", "path"), `cmd_open_path_external` and `cmd_open_path_with_default`
// for an absolute "fullPath" (with an optional "workspace" that widens what is allowed).
// Each answers {"success": true} as soon as the opener (the application's
// `framework::ShellOpen`) has started, with the checked canonical path as its one argument;
// revealing hands it the entry's parent folder. What the opener then does is never seen.

#include <vector>

#include "framework/command.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> open_commands();

}  // namespace quillop::workspace_files

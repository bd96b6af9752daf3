#pragma once

// The file panel's commands that change a workspace or ask about its version control, all run
// on the blocking pool (file changes, the lock folder, the `git` child):
//   cmd_workspace_new_file, cmd_workspace_new_folder {workspace, parentDir, name}
//     -> {"success":true,"path"}
//   cmd_workspace_rename {workspace, oldPath, newName} -> {"success":true,"newPath"}
//   cmd_workspace_move {workspace, sourcePaths, targetDir}
//     -> {"success":true,"movedFiles":[{"oldPath","newPath"}],"errors":[text]}
//   cmd_workspace_delete {workspace, path, permanent?} -> {"success":true,"deleted"}
//   cmd_workspace_add_gitignore {workspace, pattern} -> {"success":true,"added","reason"}
//   cmd_workspace_git_branch {workspace} -> {"branch": text or null}
// Failures of the whole call are error texts (crud.hpp, delete.hpp, gitignore.hpp). The waits
// are the area's timings from the environment.

#include <vector>

#include "framework/command.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> edit_commands();

framework::CommandResult cmd_workspace_new_file(framework::CommandCall const& call);
framework::CommandResult cmd_workspace_new_folder(framework::CommandCall const& call);
framework::CommandResult cmd_workspace_rename(framework::CommandCall const& call);
framework::CommandResult cmd_workspace_move(framework::CommandCall const& call);
framework::CommandResult cmd_workspace_delete(framework::CommandCall const& call);
framework::CommandResult cmd_workspace_add_gitignore(framework::CommandCall const& call);
framework::CommandResult cmd_workspace_git_branch(framework::CommandCall const& call);

}  // namespace quillop::workspace_files

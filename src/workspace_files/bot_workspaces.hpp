#pragma once

// The program's own workspaces in `~/.quillop/projects`: the default workspace `quillop`,
// made once from the resource template `templates/quillop`, and bot workspaces, made on
// request under a cleaned name from the same template. A folder is complete when `CLAUDE.md`
// is directly inside it (links followed); nothing else is examined. Nothing records which
// folders are bot workspaces: removal is judged only by place, by real locations.
//
// Blocking file work; call on a blocking-pool thread. No state, no lock. The resource folder
// comes from the caller, as the outcome of its lookup.

#include <boost/json/fwd.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillop::workspace_files::bot_workspaces {

using ResourceDir = std::expected<std::filesystem::path, std::string>;

struct BotWorkspaceResult {
  std::string path;  // lossy UTF-8
  bool is_new = false;
};

// {"path", "is_new"} in this order, the key in snake case.
boost::json::value to_json(BotWorkspaceResult const& result);

// The default workspace: when anything is at its path (a file too) it is answered as it is,
// not new. Otherwise the template is copied there. "Failed to get home dir", "Failed to get
// resource dir: ", "Bundled workspace template not found or incomplete in resources: <path>",
// "Failed to copy bundled workspace: " (what was copied stays), "Bundled workspace copy
// produced incomplete workspace" (the copy is removed).
std::expected<BotWorkspaceResult, std::string> initialize_bundled_workspace(ResourceDir const& resource_dir);

// A new bot workspace in the projects folder under `sanitize_workspace_name(workspace_name)`
// (name, name-2 ... name-100, else a random suffix), copied from the template, or from the
// default workspace when the template is incomplete. "Failed to get home dir", "Workspace
// name is empty after sanitization", "Failed to get resource dir: ", "Failed to copy workspace
// template: ", "Failed to copy from local bundled workspace: ", "Bundled workspace template
// not found: resources incomplete and no local copy available" (nothing is left at the target).
std::expected<BotWorkspaceResult, std::string> create_bot_workspace(ResourceDir const& resource_dir,
                                                                    std::string_view workspace_name);

// Removes the folder `workspace_path` with everything in it when its real location lies
// strictly inside the real projects folder (any depth; the projects folder itself does not
// qualify). "Failed to get home dir", "Failed to resolve projects dir: ", "Failed to resolve
// workspace path: ", "Refusing to delete: path is not inside ~/.quillop/projects/" (nothing
// removed), "Failed to remove workspace directory: ".
std::expected<void, std::string> remove_bot_workspace(std::string_view workspace_path);

}  // namespace quillop::workspace_files::bot_workspaces

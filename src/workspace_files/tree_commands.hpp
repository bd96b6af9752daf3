#pragma once

// The interface's commands that read a workspace without changing it:
// - `cmd_workspace_dir_tree {workspace}`: the tree from the root (tree.hpp);
// - `cmd_workspace_dir_expand {workspace, path}`: one folder, `path` resolved lexically inside
//   the root and used unchanged as its children's path prefix;
// - `cmd_workspace_search_files_fuzzy {workspace, query}`: the best twenty name matches
//   (file_search.hpp); a query that is blank after trimming answers [] before the workspace
//   is looked at;
// - `cmd_workspace_check_paths {workspace, paths}` and `cmd_check_local_paths {paths,
//   workspace?}`: {"results": {path as sent: {"exists","type"}}}, at most 200 paths
//   ("Too many paths (max 200)." before anything else is checked).
// The workspace goes through `path_safety::validate_workspace_root` first; its refusal, and
// the path checks' refusals, are the answers' error texts unchanged. Every body runs on the
// blocking pool; a walk that throws answers "dir tree task failed: ", "dir expand task
// failed: " or "search task failed: " followed by what it threw.

#include <cstddef>
#include <vector>

#include "framework/command.hpp"

namespace quillop::workspace_files {

inline constexpr std::size_t kPathsPerCheck = 200;

std::vector<framework::Command> tree_commands();

}  // namespace quillop::workspace_files

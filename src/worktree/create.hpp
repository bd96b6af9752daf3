#pragma once

// Making a linked worktree of the repository that holds a workspace, on a new or existing
// branch, in `<data folder>/worktrees/<repository segment>/<branch segment>`, locked against
// git's own pruning and added to the registry.

#include <expected>
#include <optional>
#include <string>

#include "worktree/git.hpp"
#include "worktree/registry.hpp"

namespace quillop::worktree {

// `<data folder>/worktrees`, or nothing without a home folder.
std::optional<std::filesystem::path> worktrees_folder();

// The repository segment: sanitised last component of `repo_root` ("repo" without one), "-",
// then the whole `hash8` of `repo_root`.
std::string repository_segment(std::string const& repo_root);

// Makes the worktree and appends its record (purpose stored as given). Without `branch` a
// name "quillop/<UTC %Y%m%d-%H%M%S>-<4 hex>" is made. An outside branch is checked before any
// folder exists (`check_branch_name`), and a folder named "." or ".." is refused, so a failed
// add can only ever delete the folder it made. Errors are the texts of the checks in order:
// not a repository, no commit, "home dir unavailable", an invalid branch name, an existing
// folder, the folder creation, the branch in use elsewhere, any other add failure, the save.
// Requires: the caller holds the registry lock.
std::expected<WorktreeRecord, std::string> create_worktree_locked(GitRunner const& git,
                                                                  std::string const& source_workspace,
                                                                  std::optional<std::string> const& branch,
                                                                  std::string const& purpose);

}  // namespace quillop::worktree

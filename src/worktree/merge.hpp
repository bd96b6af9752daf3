#pragma once

// Merging a worktree's branch back into the branch the main working tree is on. Takes no
// lock and leaves the worktree, its folder and the registry as they are: only what is
// committed on the branch is merged.

#include <string>

#include "worktree/git.hpp"

namespace quillop::worktree {

// Every refusal and failure is `ok` false with the reason; a merge is `ok` true with git's
// output.
struct WorktreeMergeResult {
  bool ok = false;
  std::string message;

  friend bool operator==(WorktreeMergeResult const&, WorktreeMergeResult const&) = default;
};

// Refuses an unknown id ("worktree 记录不存在"), a main working tree with changes or untracked
// files, and one on another branch than the record's base branch; a merge git cannot finish
// is aborted, so the main working tree is left as it was. Blocks while git runs.
WorktreeMergeResult merge_worktree(GitRunner const& git, std::string const& id);

}  // namespace quillop::worktree

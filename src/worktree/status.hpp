#pragma once

// Whether a worktree's folder is there and has changes. Reads the registry without the lock
// and changes nothing.

#include <expected>
#include <string>

#include "worktree/git.hpp"

namespace quillop::worktree {

struct WorktreeStatus {
  bool exists = false;
  bool dirty = false;  // false when the folder is gone or git fails

  friend bool operator==(WorktreeStatus const&, WorktreeStatus const&) = default;
};

// Fails with "worktree 记录不存在" for an unknown id. Blocks while git runs.
std::expected<WorktreeStatus, std::string> worktree_status(GitRunner const& git, std::string const& id);

}  // namespace quillop::worktree

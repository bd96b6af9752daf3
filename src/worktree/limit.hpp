#pragma once

// Keeping the registry honest and small: reconciliation drops records git no longer lists;
// the limit removes the oldest session worktrees beyond `worktreeMaxCount`.
//
// Every function blocks while git runs and expects the caller to hold the registry lock.

#include <vector>

#include "worktree/git.hpp"
#include "worktree/registry.hpp"

namespace quillop::worktree {

// Prunes each repository once, then keeps the records git lists in their repository. When git
// cannot run at all (not installed, or out of time) the records are kept and no further git
// runs: a missing git is not the absence of the worktrees.
void reconcile(GitRunner const& git, std::vector<WorktreeRecord>& records);

// Removes the oldest session worktrees beyond the limit (branches kept); a removal that fails
// is logged as skipped and not replaced by the next-oldest.
void enforce_limit_locked(GitRunner const& git);

// The start-up pass: reconcile, save when something was dropped, then the limit.
void startup_reconcile_locked(GitRunner const& git);

}  // namespace quillop::worktree

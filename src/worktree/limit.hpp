#pragma once

// Keeping the registry honest and small: reconciliation drops records git no longer lists;
// the limit removes the oldest session worktrees beyond `worktreeMaxCount`.
//
// Every function blocks while git runs and expects the caller to hold the registry lock.

#include <vector>

#include "worktree/git.hpp"
#include "worktree/registry.hpp"

namespace quillop::worktree {

// Prunes each repository once, then keeps the records git lists in their repository; a record
// whose repository folder is gone is dropped with "[worktree] reconcile: dropping vanished
// record <id>". When git cannot run at all (`git_available` false) every record is kept and
// no further git runs: a missing git is not the absence of the worktrees. A listing that
// fails to start (its repository folder still there) or runs out of time keeps its record.
void reconcile(GitRunner const& git, std::vector<WorktreeRecord>& records);

// Removes the oldest session worktrees beyond the limit (branches kept); a removal that fails
// is logged as skipped and not replaced by the next-oldest.
void enforce_limit_locked(GitRunner const& git);

// The start-up pass: reconcile, save when something was dropped, then the limit.
void startup_reconcile_locked(GitRunner const& git);

}  // namespace quillop::worktree

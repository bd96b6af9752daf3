#pragma once

// The folder a task run works in. A task with its worktree flag set gets one persistent
// worktree: the branch "quillop/task-<8 hex of the task id>" and its folder, found again through
// the registry on every later run, so that its work accumulates without touching the user's
// working tree. Its record has purpose "task", which the limit never counts.
//
// Thread-safety: the awaitable functions may run on any runtime thread; their git and file
// work runs on the blocking pool.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "worktree/git.hpp"
#include "worktree/service.hpp"

namespace quillop::worktree {

inline constexpr std::string_view kNotAGitRepo = "not a git repo";
inline constexpr std::string_view kTaskBranchPrefix = "quillop/task-";
inline constexpr std::string_view kTaskPurpose = "task";

// "quillop/task-" + the first eight hex digits of `hash8(task_id)`. Pure.
std::string task_branch(std::string_view task_id);

// The registry lookup: load, reconcile, take the `path` of the first record of `repo_root` on
// `branch` (any purpose) whose folder exists, then save whatever reconciliation left (a save
// error is ignored). Requires: the caller holds the registry lock. Blocks on git and files.
std::optional<std::string> find_persistent_worktree_locked(GitRunner const& git,
                                                           std::string const& repo_root,
                                                           std::string const& branch);

// The folder of a worktree of the workspace's repository on `branch`, found in the registry or
// newly made with `purpose`. The lookup and the creation are two separate holds of the registry
// lock; a creation that meets the folder another run just made looks again.
// Failure: "not a git repo", or the creation's text.
boost::asio::awaitable<std::expected<std::string, std::string>> ensure_persistent_worktree(
    WorktreeService& service, std::string workspace, std::string branch, std::string purpose);

// The folder the task's run must use: `workspace` itself when the task does not use a worktree
// (no git runs, nothing is logged); otherwise its persistent worktree, or `workspace` again
// after a warn line when that cannot be had. Never fails.
boost::asio::awaitable<std::string> resolve_task_workspace(WorktreeService& service, std::string task_id,
                                                           std::string workspace, bool use_worktree);

}  // namespace quillop::worktree

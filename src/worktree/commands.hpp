#pragma once

// The interface's worktree commands: create, list, info, remove, merge, status, diff, prune.
//
// Each is a runtime task that finds the `WorktreeService` in the application's managed state
// and does its git and file work on the blocking pool; the registry steps wait for the
// service's registry lock without holding a thread. A blocking task that fails rejects the
// call with its description. Without the service every command answers
// "worktree service unavailable".

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/command.hpp"

namespace quillop::worktree {

std::vector<framework::Command> commands();

// `sourceWorkspace`, `branch` (text or null): the new record, after which the limit runs.
boost::asio::awaitable<framework::CommandResult> cmd_worktree_create(framework::CommandCall call);
// Every record after reconciliation (a failed save ignored).
boost::asio::awaitable<framework::CommandResult> cmd_worktree_list(framework::CommandCall call);
// `workspace`: the `WorktreeInfo` object; never fails for a git reason.
boost::asio::awaitable<framework::CommandResult> cmd_worktree_info(framework::CommandCall call);
// `worktreeId`: {"exists","dirty"}, or "worktree 记录不存在".
boost::asio::awaitable<framework::CommandResult> cmd_worktree_status(framework::CommandCall call);
// `worktreeId`: the diff text (the lookup's message for an unknown id).
boost::asio::awaitable<framework::CommandResult> cmd_worktree_diff(framework::CommandCall call);
// `worktreeId`: {"ok","message"}; every refusal is an answer, not an error.
boost::asio::awaitable<framework::CommandResult> cmd_worktree_merge(framework::CommandCall call);
// `worktreeId`, `force` (required), `deleteBranch` (boolean or null): null, or the removal's text.
boost::asio::awaitable<framework::CommandResult> cmd_worktree_remove(framework::CommandCall call);
// Reconciliation, then the limit when the save succeeded: null, or the save's text.
boost::asio::awaitable<framework::CommandResult> cmd_worktree_prune(framework::CommandCall call);

}  // namespace quillop::worktree

#pragma once

// Removing a registered worktree: its folder, git's record of it, and its registry record.

#include <expected>
#include <optional>
#include <string>

#include "worktree/git.hpp"
#include "worktree/registry.hpp"

namespace quillop::worktree {

enum class Force { no, yes };
enum class DeleteBranch { no, yes };

// The first record with `id`, loaded without the lock.
std::optional<WorktreeRecord> find_record(std::string const& id);

// Removes the worktree `id`: a folder gone by hand is unlocked and pruned in git; a dirty one
// is refused unless `force`; then every record with that id leaves the registry. With
// `delete_branch` git deletes the branch when it is merged (a refusal is only logged).
// Errors: "worktree 记录不存在", "worktree 存在未提交改动，请确认后强制删除",
// "git worktree remove 失败: …", the save's text. Requires: the caller holds the registry lock.
std::expected<void, std::string> remove_worktree_locked(GitRunner const& git, std::string const& id, Force force,
                                                        DeleteBranch delete_branch);

}  // namespace quillop::worktree

/*
 * Takes a worktree away in a fixed order: git's side first, then the registry record, then the
 * branch if asked. When git refuses to remove the folder, the record stays in place, so the
 * removal can be tried again. If the save fails after the folder is gone, a second try finds no
 * folder and takes the unlock-and-prune path before saving again.
 */
#include "worktree/remove.hpp"

#include <fmt/format.h>

#include "log/logger.hpp"

namespace quillop::worktree {

std::optional<WorktreeRecord> find_record(std::string const& id) {
  for (auto& record : load_registry())
    if (record.id == id) return record;
  return std::nullopt;
}

std::expected<void, std::string> remove_worktree_locked(GitRunner const& git, std::string const& id, Force force,
                                                        DeleteBranch delete_branch) {
  auto record = find_record(id);
  if (!record) return std::unexpected(std::string("worktree 记录不存在"));
  std::error_code error;
  // The link itself is examined, not its target, so a dangling link counts as present, and so does
  // a path whose status cannot be read.
  bool const present = std::filesystem::symlink_status(record->path, error).type() != std::filesystem::file_type::not_found;
  if (!present) {
    // Creation locked the worktree and git never prunes a locked one: without the unlock the
    // branch would stay "checked out" at a folder that no longer exists.
    (void)run_git(git, record->repo_root, {"worktree", "unlock", "--", record->path});
    (void)run_git(git, record->repo_root, {"worktree", "prune"});
  } else {
    if (force == Force::no && is_dirty(git, record->path))
      return std::unexpected(std::string("worktree 存在未提交改动，请确认后强制删除"));
    (void)run_git(git, record->repo_root, {"worktree", "unlock", "--", record->path});
    std::vector<std::string> args{"worktree", "remove"};
    // One `--force` overrides uncommitted changes but not a lock, which is why the unlock comes
    // first.
    if (force == Force::yes) args.emplace_back("--force");
    args.emplace_back("--");
    args.push_back(record->path);
    if (auto removed = run_git(git, record->repo_root, args); !removed)
      return std::unexpected("git worktree remove 失败: " + removed.error());
  }
  auto records = load_registry();
  std::erase_if(records, [&](WorktreeRecord const& each) { return each.id == id; });
  if (auto saved = save_registry(records); !saved) return std::unexpected(saved.error());
  log::unified_log(log::LogLevel::info, fmt::format("[worktree] removed {} (branch={})", record->path, record->branch));
  // Git refuses to delete a branch that is checked out in a worktree, so this waits until the
  // worktree is gone.
  if (delete_branch == DeleteBranch::yes) {
    auto deleted = run_git(git, record->repo_root, {"branch", "-d", "--", record->branch});
    if (!deleted)
      log::unified_log(log::LogLevel::warn, fmt::format("[worktree] kept branch {} (not fully merged or busy): {}",
                                                        record->branch, deleted.error()));
    else
      log::unified_log(log::LogLevel::info, fmt::format("[worktree] deleted merged branch {}", record->branch));
  }
  return {};
}

}  // namespace quillop::worktree

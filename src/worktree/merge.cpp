#include "worktree/merge.hpp"

#include "worktree/remove.hpp"

namespace quillop::worktree {

WorktreeMergeResult merge_worktree(GitRunner const& git, std::string const& id) {
  auto const record = find_record(id);
  if (!record) return {.ok = false, .message = "worktree 记录不存在"};
  std::filesystem::path const root(record->repo_root);
  if (is_dirty(git, root)) return {.ok = false, .message = "主工作区存在未提交改动，请先提交或暂存后再合并"};
  auto current = run_git(git, root, {"rev-parse", "--abbrev-ref", "HEAD"});
  // A detached main working tree prints "HEAD": no branch to merge into.
  std::string const branch = current && *current != "HEAD" ? *current : std::string();
  if (branch != record->base_branch) {
    return {.ok = false,
            .message = "主工作区当前在 " + branch + "，请切换到基分支 " + record->base_branch + " 后再合并"};
  }
  auto merged = run_git(git, root, {"merge", "--no-ff", "--no-edit", "--", record->branch});
  if (!merged) {
    // Leaves the main working tree as it was before the merge began.
    (void)run_git(git, root, {"merge", "--abort"});
    return {.ok = false, .message = "合并冲突已中止，请在 worktree 内解决冲突后重试: " + merged.error()};
  }
  return {.ok = true, .message = std::move(*merged)};
}

}  // namespace quillop::worktree

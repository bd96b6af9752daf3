#include "worktree/diff.hpp"

#include "text/utf8_prefix.hpp"
#include "worktree/remove.hpp"

namespace quillop::worktree {

std::string diff_worktree(GitRunner const& git, std::string const& id) {
  auto const record = find_record(id);
  if (!record) return "worktree 记录不存在";
  std::filesystem::path const folder(record->path);
  // Untracked files show in the diff only once the index knows them.
  (void)run_git(git, folder, {"add", "-A", "--intent-to-add"});
  auto diff = run_git(git, folder, {"diff", "--end-of-options", record->base_commit, "--"}, kDiffOutputCap);
  if (!diff) return std::string();
  return std::string(text::utf8_prefix(*diff, kDiffChars));
}

}  // namespace quillop::worktree

/*
 * Looks the record up by id, then checks the path on disk without following links.
 */
#include "worktree/status.hpp"

#include <system_error>

#include "worktree/remove.hpp"

namespace quillop::worktree {

std::expected<WorktreeStatus, std::string> worktree_status(GitRunner const& git, std::string const& id) {
  auto const record = find_record(id);
  if (!record) return std::unexpected(std::string("worktree 记录不存在"));
  std::filesystem::path const folder(record->path);
  std::error_code error;
  // Anything at the path counts, a dangling link included.
  bool const exists = std::filesystem::symlink_status(folder, error).type() != std::filesystem::file_type::not_found &&
                      !error;
  // The test for existence comes first, so git is not started in a folder that is gone.
  return WorktreeStatus{.exists = exists, .dirty = exists && is_dirty(git, folder)};
}

}  // namespace quillop::worktree

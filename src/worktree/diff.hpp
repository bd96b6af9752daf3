#pragma once

// A worktree's changes against the commit it started from: commits on its branch and
// uncommitted changes alike, files git does not track yet included (they are added to the
// worktree's index with intent-to-add first). Reads the registry without the lock.

#include <cstddef>
#include <string>

#include "worktree/git.hpp"

namespace quillop::worktree {

// The longest diff handed out, in characters; a longer one is cut there without a marker.
inline constexpr std::size_t kDiffChars = 300'000;
// What one diff run keeps of git's output: well above `kDiffChars` characters of four bytes.
inline constexpr std::size_t kDiffOutputCap = 2u << 20;

// The diff text; the empty text when git fails, and "worktree 记录不存在" itself for an
// unknown id. Blocks while git runs.
std::string diff_worktree(GitRunner const& git, std::string const& id);

}  // namespace quillop::worktree

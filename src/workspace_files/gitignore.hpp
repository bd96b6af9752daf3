#pragma once

// Adding one ignore pattern to the `.gitignore` at a workspace root: the file is created when
// missing, left alone when an equal line is there (compared trimmed), and otherwise only
// appended to. Writers take turns through the lock directory `.gitignore.lock` beside it,
// across processes too, so two adds of one pattern write it once.
//
// An existing `.gitignore` must really lie inside the workspace: a planted link
// (`.gitignore -> ~/.bashrc`) is refused rather than written through.

#include "fs/file_lock.hpp"
#include "workspace_files/timings.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillop::workspace_files::gitignore {

struct GitignoreResult {
  // True when a line was written.
  bool added = false;
  // "created new .gitignore", "appended" or "pattern already exists".
  std::string reason;
};

// Applies `pattern` (written exactly as sent) to `root`/.gitignore. Every failure, the real
// location check's included, is the I/O form of `FileLockError`. Requires: the caller holds
// `root`/.gitignore.lock; `root` is canonical.
std::expected<GitignoreResult, quillop::fs::file_lock::FileLockError> apply_gitignore_pattern(
    std::filesystem::path const& root, std::string_view pattern);

// The whole add: "pattern is required" for a blank pattern (before the root is looked at), the
// root check's text, or "Failed to lock .gitignore: " + the lock error's text (busy after the
// timings' wait, or I/O). Blocks on the lock directory; call from a blocking-pool thread.
std::expected<GitignoreResult, std::string> add_gitignore_pattern(std::string_view workspace,
                                                                  std::string_view pattern,
                                                                  Timings const& timings);

}  // namespace quillop::workspace_files::gitignore

#pragma once

// Moving an alignment session's documents folder so that it becomes a task's folder. A
// rename when the file system allows it; otherwise a copy of every entry followed by the
// removal of the session's folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillop::task_store {

// A move that put the whole folder at its destination. `cleanup_error` is set when the
// fallback copied everything but could not remove the source afterwards
// ("remove src: {reason}"); the destination is then complete and what the removal left of
// the source stays.
struct AlignmentMove {
  std::optional<std::string> cleanup_error;
};

// Renames `from` to `to`. On any failure of the rename the folder is copied instead:
// `to` is created with its parents ("mkdir dst: {reason}"), every entry copied
// ("copy: {reason}", see `copy_dir_recursive`), then `from` removed. Nothing made or copied
// before a failure is undone.
std::expected<AlignmentMove, std::string> move_alignment_dir(std::filesystem::path const& from,
                                                             std::filesystem::path const& to);

// Copies the content of `from` into the existing folder `to`: folders, and regular files
// with their permission bits. Any other entry fails with
// "unsupported file type in alignment dir: {path in from}"; other failures give the
// system's text.
std::expected<void, std::string> copy_dir_recursive(std::filesystem::path const& from,
                                                    std::filesystem::path const& to);

}  // namespace quillop::task_store

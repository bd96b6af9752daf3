#pragma once

// Replacing a small text file of a folder that others can write into (a task's documents
// and its trigger state): the new text goes to a fresh temporary sibling, created
// exclusively and never through a link (`file_io`'s unique name), flushed, renamed over the
// target, and the folder flushed. A link or a file planted under any temporary name is
// never written through. The target holds its old or its whole new bytes at every moment.
//
// A crash can leave a temporary behind; the next replacement of the same file removes it,
// and also the fixed sibling that earlier versions wrote ("task.md" -> "task.tmp"), so a
// folder never collects them.
//
// Plain functions; each blocks its thread on file work and may be called from any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillop::fs {

// The fixed sibling earlier versions wrote first: the extension replaced by "tmp"
// ("task.md" -> "task.tmp"; "notes" -> "notes.tmp"). Only ever removed now.
std::filesystem::path atomic_temporary_path(std::filesystem::path const& path);

// Replaces the file at `path` with `text`: creates the parent folders, removes what an
// interrupted replacement of `path` left, writes and flushes a fresh temporary sibling,
// renames it over `path` and flushes the folder. A failure before the rename leaves the old
// file and no temporary. Errors: "Failed to create dir: ", "open tmp: ", "write tmp: ",
// "sync tmp: ", "rename: ", "sync parent dir: " (the file is replaced then), each followed by
// the system's text.
std::expected<void, std::string> write_atomic_text(std::filesystem::path const& path,
                                                   std::string_view text);

}  // namespace quillop::fs

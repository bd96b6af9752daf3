#pragma once

// Replacing a small text file through its fixed temporary sibling: the file's extension
// replaced by "tmp" ("task.md" -> "task.tmp", "trigger-state.json" -> "trigger-state.tmp").
// The sibling's name is known in advance, so a crash leaves at most that one file beside the
// target, and the next replacement truncates it. The target holds its old or its whole new
// bytes at every moment. These texts are the task documents' own; `file_io` is the writer
// with unique temporaries and a chosen durability.
//
// Plain functions; each blocks its thread on file work and may be called from any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillop::fs {

// The temporary sibling a replacement of `path` writes first: the extension replaced by
// "tmp" ("task.md" -> "task.tmp"; "notes" -> "notes.tmp").
std::filesystem::path atomic_temporary_path(std::filesystem::path const& path);

// Replaces the file at `path` with `text`: creates the parent folders, writes and flushes the
// temporary sibling, renames it over `path`. The folder is not flushed. A failure leaves the
// old file and no temporary. Errors: "Failed to create dir: ", "open tmp: ", "write tmp: ",
// "sync tmp: ", "rename: ", each followed by the system's text.
std::expected<void, std::string> write_atomic_text(std::filesystem::path const& path,
                                                   std::string_view text);

// The first two halves of `write_atomic_text`, for a caller that renames later: the parent
// folders, the temporary sibling written and flushed. Returns the temporary's path; on failure
// the temporary is gone.
std::expected<std::filesystem::path, std::string> write_atomic_temporary(
    std::filesystem::path const& path, std::string_view text);

// The last half: renames `temporary` over `path`; on failure removes it ("rename: " + text).
std::expected<void, std::string> publish_atomic_temporary(std::filesystem::path const& temporary,
                                                          std::filesystem::path const& path);

}  // namespace quillop::fs

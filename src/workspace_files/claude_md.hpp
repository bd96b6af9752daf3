#pragma once

// The workspace's own `CLAUDE.md` for the plain editor: read it whole and replace it whole.
// Both operations work on the file directly inside the workspace root, never on a path the
// interface chooses, and reach it only through path_safety.hpp; the memory-file operations
// read and write the same file by their own rules.
//
// Blocking file work; call on a blocking-pool thread. No lock is taken: the write replaces the
// file by a rename, so a reader sees the old or the new file whole, and of two writes the
// later rename wins.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillop::workspace_files::claude_md {

// The most either operation takes: 1 MiB. A file or content of exactly this size is accepted.
inline constexpr std::uint64_t kClaudeMdLimitBytes = 1'048'576;

struct ClaudeMdReadResult {
  bool exists = false;
  // The canonical root joined with "CLAUDE.md": the name in the workspace, never a link's target.
  std::string path;
  // The whole file, unchanged (a byte-order mark stays); empty when there is no file.
  std::string content;
};

// {"exists", "path", "content"} in this order.
boost::json::value to_json(ClaudeMdReadResult const& result);

// Reads `CLAUDE.md` of the folder text `workspace`. A missing file (a dangling link included)
// is not an error: exists false, empty content. Fails with the workspace check's and the
// existing-entry resolution's texts unchanged (a link leading outside the workspace), "File
// not found" when the resolved file's metadata cannot be read, "CLAUDE.md too large to read"
// (also for a file that grows past the limit while it is read), "Open failed: ", "Read
// failed: " (a folder named `CLAUDE.md`) or "CLAUDE.md is not valid UTF-8: " + the first fault.
// The open does not wait on a named pipe.
std::expected<ClaudeMdReadResult, std::string> read_claude_md(std::string_view workspace);

// Replaces `CLAUDE.md` of `workspace` with `content` through a temporary sibling and a rename;
// a link in its place is replaced by a regular file and its target left alone. Fails with
// "Content too large" (checked before the workspace is looked at), the workspace check's and
// the resolutions' texts, or the atomic write's texts; nothing is written on any failure and
// the old file stays whole.
std::expected<void, std::string> write_claude_md(std::string_view workspace, std::string_view content);

}  // namespace quillop::workspace_files::claude_md

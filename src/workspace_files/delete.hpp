#pragma once

// Deleting one workspace entry: to the Trash by default, at once when asked. A symbolic link
// is always removed itself, never its target and never through the Trash. The folder the
// entry lies in is resolved beneath the workspace root held open, and the entry is inspected
// and removed through that held folder (a folder's contents through descriptors that never
// cross a link), so a link such as `out -> /elsewhere`, planted or swapped in meanwhile,
// cannot carry a deletion outside.
//
// Synchronous and lock-free; call from a blocking-pool thread.

#include <expected>
#include <string>
#include <string_view>

namespace quillop::workspace_files::deletion {

enum class Permanence { to_trash, permanent };

struct DeleteResult {
  // False when nothing existed at the path (not an error).
  bool deleted = false;
};

// Deletes `path` (relative to the root, used as sent: not trimmed). Fails with the root and
// path checks' texts, "Refusing to delete workspace root", "Path escapes workspace root via
// symlink", "stat failed: " + system error, "Unsupported file type", "Failed to delete <path>:
// " + system error, or "Failed to move <path> to trash: " + the Trash service's error. A
// permanent folder removal that fails part-way leaves what it had not removed yet.
std::expected<DeleteResult, std::string> delete_entry(std::string_view workspace,
                                                      std::string_view path, Permanence permanence);

}  // namespace quillop::workspace_files::deletion

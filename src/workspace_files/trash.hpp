#pragma once

// Moving an entry to the user's Trash (the freedesktop Trash: `files` and `info` under the
// user's data folder, or the Trash folder of the entry's own mount), from where the file
// manager can restore it. GIO does the work; it reads HOME once per process.

#include <expected>
#include <filesystem>
#include <string>

namespace quillop::workspace_files::trash {

// Moves the file or folder at `path` (a folder whole) to the Trash, with its restore record.
// Fails with the Trash service's own error text. Blocks; call from a blocking-pool thread.
std::expected<void, std::string> move_to_trash(std::filesystem::path const& path);

}  // namespace quillop::workspace_files::trash

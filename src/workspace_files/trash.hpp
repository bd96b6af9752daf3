#pragma once

// Moving an entry to the user's Trash (the freedesktop Trash: `files` and `info` under the
// user's data folder, or the Trash folder of the entry's own mount), from where the file
// manager can restore it. GIO does the work; it reads HOME once per process.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>

namespace quillop::workspace_files::trash {

// Moves the file or folder at `path` (a folder whole) to the Trash, with its restore record.
// Fails with the Trash service's own error text. Blocks; call from a blocking-pool thread.
std::expected<void, std::string> move_to_trash(std::filesystem::path const& path);

// Moves the entry `name` of the folder `folder` (held open beneath the workspace `root`, its
// real location inside the workspace) to the Trash; the entry must still be `seen` (its status
// when the caller looked). For the home Trash the service gets the path through the held
// folder's descriptor, so the entry moved is that folder's whatever is renamed or linked
// meanwhile, and the restore record is then given the entry's real former location. For
// another volume's Trash, found from the entry's real path, the service gets that path,
// re-checked against the held folder and entry right before the call and after it (a narrow
// window stays there). Fails with "the folder has left the workspace", "the entry changed
// while it was moved", a system error text or the service's text.
std::expected<void, std::string> move_held_entry_to_trash(int folder, std::string const& name, struct stat const& seen,
                                                          std::filesystem::path const& root);

}  // namespace quillop::workspace_files::trash

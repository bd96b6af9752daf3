#pragma once

// Recursive folder copies for templates, system skills and workspaces. Folders named
// "node_modules" or ".git" (at any depth) and symbolic links are never copied; files already
// in the destination that the source lacks are left alone, so copying into an existing folder
// merges into it. The first error ends the copy and what was copied so far stays.
//
// The destination is reached only through descriptors of folders opened without following
// links: a link already standing in the destination where a file or folder goes is unlinked
// and a real file or folder made in its place, its target left untouched, so a template
// applied over `CLAUDE.md -> ~/.bashrc` writes the workspace's own file. Only the destination
// folder itself is taken as given (links followed). A source entry that is neither a folder
// nor a regular file, and a destination entry of that kind in a file's place, end the copy
// with `not_supported`; neither open waits on a named pipe.

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace quillop::workspace_files {

// Copies `source` into `destination` (created with its parents when missing), replacing
// files of the same name; contents and permission bits are copied.
std::expected<void, std::error_code> copy_dir_recursive(std::filesystem::path const& source,
                                                        std::filesystem::path const& destination);

// The same operation, named for callers that merge into an existing folder.
std::expected<void, std::error_code> merge_dir_recursive(std::filesystem::path const& source,
                                                         std::filesystem::path const& destination);

// Why a copy of every entry stopped: a system error, or an entry that is neither a folder
// nor a regular file (a symbolic link, socket, device or named pipe), named by its full
// path in the source.
struct DirCopyFailure {
  std::error_code error;
  std::optional<std::filesystem::path> unsupported_entry;
};

// Copies every entry of `source` into the existing folder `destination`, nothing left out:
// sub-folders are created with their parents, regular files are copied with their contents
// and permission bits (replacing a file of the same name), and any other entry type ends
// the copy (links are not followed). Entries are taken in the order the listing gives; the
// first failure ends the copy and what was copied so far stays.
std::expected<void, DirCopyFailure> copy_dir_entries(std::filesystem::path const& source,
                                                     std::filesystem::path const& destination);

}  // namespace quillop::workspace_files

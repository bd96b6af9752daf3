#pragma once

// Recursive folder copies for templates, system skills and workspaces. Folders named
// "node_modules" or ".git" (at any depth) and symbolic links are never copied; files already
// in the destination that the source lacks are left alone, so copying into an existing folder
// merges into it. The first error ends the copy and what was copied so far stays.

#include <expected>
#include <filesystem>
#include <system_error>

namespace quillop::workspace_files {

// Copies `source` into `destination` (created with its parents when missing), replacing
// files of the same name; contents and permission bits are copied.
std::expected<void, std::error_code> copy_dir_recursive(std::filesystem::path const& source,
                                                        std::filesystem::path const& destination);

// The same operation, named for callers that merge into an existing folder.
std::expected<void, std::error_code> merge_dir_recursive(std::filesystem::path const& source,
                                                         std::filesystem::path const& destination);

}  // namespace quillop::workspace_files

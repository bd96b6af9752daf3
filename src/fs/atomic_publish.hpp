#pragma once

// Moving a file or folder into place only when nothing is there yet.

#include <expected>
#include <filesystem>
#include <system_error>

namespace quillop::fs {

// Renames `source` to `destination` atomically, failing with EEXIST (and changing nothing)
// when `destination` exists. Where the file system refuses the no-replace flag, a regular
// file is published by linking it at `destination` and then unlinking `source` (the link
// fails with EEXIST just the same); anything else fails with the system's error, because a
// plain rename would replace an empty folder. A path holding a NUL byte fails with an
// invalid-argument error whose message is "path contains NUL".
std::expected<void, std::error_code> rename_no_replace(std::filesystem::path const& source,
                                                       std::filesystem::path const& destination);

// The fall-back alone, for regular files: link, then unlink the source. Exposed so that
// it can be tested on file systems that do accept the flag.
std::expected<void, std::error_code> publish_by_link(std::filesystem::path const& source,
                                                     std::filesystem::path const& destination);

}  // namespace quillop::fs

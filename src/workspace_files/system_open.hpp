#pragma once

// The check for an absolute path that the interface asks to reveal, open, preview or
// download: stricter than the read check of path_safety.hpp, because such a path may lie
// anywhere on the disk. A path is allowed when it lies under the temporary folder, under the
// home folder (and passes the shared path check), or inside the caller's workspace (and
// passes the shared path check and lies under none of the system folders below).
//
// Synchronous, lock-free, callable on any thread.

#include "fs/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::workspace_files::system_open {

// The system folders a workspace never opens from, in the order they are compared.
inline constexpr std::string_view kOpenPathSystemPrefixes[] = {"/etc",
                                                               "/var",
                                                               "/usr",
                                                               "/bin",
                                                               "/sbin",
                                                               "/boot",
                                                               "/root",
                                                               "/sys",
                                                               "/proc",
                                                               "/dev",
                                                               "/System",
                                                               "/Library/Keychains",
                                                               "/Library/Cookies"};

// The canonical path of `path`, or: `check_path_text`'s refusal, "Path must be absolute", "File or folder not found",
// "Cannot resolve home directory" (HOME unset or empty), the workspace check's error for a
// non-blank `workspace` (also "Workspace root must not be a filesystem root"), the shared
// path check's text, or "Path not allowed". A blank `workspace` counts as none. The home
// folder is HOME, the temporary folder TMPDIR (else /tmp), each canonicalised when it can be.
std::expected<std::filesystem::path, std::string> validate_external_open_path(
    std::string_view path, std::optional<std::string_view> workspace);

// The same check, with the entry then held open (`O_PATH`, links followed) and checked again
// where the descriptor lies, so that what is read is what was allowed, whatever is renamed
// or linked meanwhile: the check's texts, "File or folder not found" when the entry is gone.
std::expected<quillop::fs::UniqueFd, std::string> hold_external_open_path(std::string_view path,
                                                                         std::optional<std::string_view> workspace);

// True when the canonical `path` lies under one of the system prefixes, each canonicalised
// (kept as written when it cannot be).
bool canonical_starts_with_canonical_blacklist(std::filesystem::path const& path);

}  // namespace quillop::workspace_files::system_open

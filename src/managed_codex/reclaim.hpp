#pragma once

// Clearing what an interrupted download or installation left in the runtime root, and
// putting back a runtime that an interrupted swap moved aside. Only the download runs these,
// under the runtime install lock, before it derives the install state from disk; so nothing
// they remove can belong to a running download or installation.
//
//   ".download-*"                             removed
//   ".staging-*"                              removed
//   ".backup-0.146.0-<platform>-*"            restored as the install folder when that is
//                                             missing (the first in listing order), else removed
//   ".backup-*" of another version/platform   removed
//   anything else, and names not UTF-8        left alone
//
// Blocking; report failure as a text that stops the download.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillop::managed_codex {

std::expected<void, std::string> cleanup_abandoned_download_dirs(std::filesystem::path const& root);

// Creates the version folder first when a backup is to be restored into it, so a missing
// "0.146.0" cannot keep the backup from coming back.
std::expected<void, std::string> reclaim_interrupted_install_artifacts(std::filesystem::path const& root,
                                                                       std::string_view platform);

}  // namespace quillop::managed_codex

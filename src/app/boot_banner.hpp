#pragma once

// The boot banner: one info line with the version, the build and a few facts of the user's
// configuration and task store, read without locks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::app::boot_banner {

// The banner's text for `data_folder` (none: no home folder).
std::string compose_boot_banner(std::string_view version, std::optional<std::filesystem::path> const& data_folder);

// Logs the banner of this process's data folder.
void log_boot_banner(std::string_view version);

}  // namespace quillop::app::boot_banner

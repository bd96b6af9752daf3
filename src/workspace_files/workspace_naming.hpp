#pragma once

// Names of new workspace folders.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillop::workspace_files {

// Keeps letters, digits, '-', '_' and every character from U+2E80 up; blanks, '/', '@' and
// '\' become '-'; everything else is dropped. Dashes never lead, trail or repeat. May answer
// the empty text. Bytes that are not UTF-8 count as U+FFFD.
std::string sanitize_workspace_name(std::string_view name);

// parent/name when it does not exist, else the first free parent/name-2 … name-100, else
// parent/name-<8 random hex digits> without a check. Nothing is created or reserved.
std::filesystem::path find_available_workspace_path(std::filesystem::path const& parent,
                                                    std::string_view name);

}  // namespace quillop::workspace_files

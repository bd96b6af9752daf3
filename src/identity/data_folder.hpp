#pragma once

// Where the per-user data lives. Everything the program keeps is under one data folder,
// `$HOME/.quillop`; instance isolation rests on every component deriving its paths from here,
// so this is the one place that spells the rule.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillop::identity {

// The name of the data folder inside the home folder.
inline constexpr std::string_view kDataFolderName = ".quillop";

// The name of the folder inside a workspace that holds the program's own files there (the
// wiki's "repowiki" under it): the data folder's name, so both are spelled once.
inline constexpr std::string_view kWorkspaceDataFolderName = kDataFolderName;

// The home folder from HOME, or nothing when HOME is unset or empty.
std::optional<std::filesystem::path> home_folder();

// `home / ".quillop"`: the data folder inside the given home folder.
std::filesystem::path data_folder_in(std::filesystem::path const& home);

// `$HOME/.quillop`, or nothing when no home folder is known.
// Reads the environment on every call; callers that need a fixed value keep their own copy.
std::optional<std::filesystem::path> quillop_data_dir();

}  // namespace quillop::identity

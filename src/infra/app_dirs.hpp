#pragma once

// Where the per-user data lives. Everything the program keeps is under one data folder,
// `$HOME/.quillop`; instance isolation rests on every component deriving its paths from here.

#include <filesystem>
#include <optional>

namespace quillop::app_dirs {

// `$HOME/.quillop`, or nothing when no home folder is known (HOME unset or empty).
// Reads the environment on every call; callers that need a fixed value keep their own copy.
std::optional<std::filesystem::path> quillop_data_dir();

}  // namespace quillop::app_dirs

/*
 * Derives the data folder from HOME alone, without touching the disk.
 */
#include "identity/data_folder.hpp"

#include <cstdlib>

namespace quillop::identity {

std::optional<std::filesystem::path> home_folder() {
  char const* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the data folder would become the relative path
  // ".quillop", under the working directory.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

std::filesystem::path data_folder_in(std::filesystem::path const& home) { return home / kDataFolderName; }

std::optional<std::filesystem::path> quillop_data_dir() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return data_folder_in(*home);
}

}  // namespace quillop::identity

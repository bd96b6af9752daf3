#include "infra/app_dirs.hpp"

#include <cstdlib>

namespace quillop::app_dirs {

std::optional<std::filesystem::path> quillop_data_dir() {
  char const* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".quillop";
}

}  // namespace quillop::app_dirs

#include "workspace_files/workspace_path.hpp"

#include <algorithm>

namespace quillop::workspace_files {

namespace {

bool is_windows_style(std::string_view path) {
  return path.size() >= 2 && (path[1] == ':' || path.starts_with("\\\\") || path.starts_with("//"));
}

std::size_t root_length(std::string_view path) {
  if (path.size() > 2 && path[1] == ':' && path[2] == '/') return 3;
  if (path.starts_with("//")) return 2;
  if (path.starts_with("/")) return 1;
  return 0;
}

}  // namespace

std::string normalize_workspace_path_identity(std::string_view path) {
  std::string identity(path);
  // Must come before root_length, which recognises a drive or double-slash root by forward slashes
  // only.
  if (is_windows_style(path)) std::replace(identity.begin(), identity.end(), '\\', '/');
  std::size_t const root = root_length(identity);
  while (identity.size() > root && identity.back() == '/') identity.pop_back();
  if (identity.size() >= 2 && (identity[1] == ':' || identity.starts_with("//"))) {
    for (char& c : identity)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return identity;
}

}  // namespace quillop::workspace_files

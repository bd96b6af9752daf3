#include "process/instance_marker.hpp"

#include <cstdlib>
#include <system_error>

namespace quillop::process {

std::optional<std::filesystem::path> quillop_data_dir() {
  char const* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".quillop";
}

std::string instance_marker_value() {
  if (auto dir = quillop_data_dir()) return dir->string();
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  return error ? std::string(".") : current.string();
}

std::string instance_marker_entry() {
  std::string entry(kInstanceMarkerVariable);
  entry += '=';
  entry += instance_marker_value();
  return entry;
}

}  // namespace quillop::process

/*
 * Builds the marker text that identifies this instance's data folder.
 */
#include "process/instance_marker.hpp"

#include "identity/data_folder.hpp"

#include <system_error>

namespace quillop::process {

std::string instance_marker_value() {
  if (auto dir = identity::quillop_data_dir()) return dir->string();
  std::error_code error;
  // The error_code overload does not throw; if the current folder cannot be determined, the marker
  // becomes ".".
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

/*
 * Reads config.json from a given folder or from the program's data folder; a missing home and an
 * unreadable file both give nothing, so callers cannot tell them apart.
 */
#include "identity/data_folder.hpp"
#include "app/config_snapshot.hpp"

#include "app/app_lock.hpp"
#include "config/config_io.hpp"

#include <boost/json.hpp>

namespace quillop::app {
std::optional<boost::json::value> read_config_snapshot(std::filesystem::path const& data_folder) {
  auto config = config::config_io::read_config_json(data_folder / "config.json");
  if (!config) return std::nullopt;
  return std::move(*config);
}

std::optional<boost::json::value> read_config_snapshot() {
  auto data = identity::quillop_data_dir();
  if (!data) return std::nullopt;
  return read_config_snapshot(*data);
}

}  // namespace quillop::app

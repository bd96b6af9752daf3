#include "identity/data_folder.hpp"
#include "app/config_snapshot.hpp"

#include "app/app_lock.hpp"
#include "config/config_io.hpp"

#include <boost/json.hpp>

namespace quillop::app {
namespace {

boost::json::value const* member(std::optional<boost::json::value> const& config, std::string_view key) {
  if (!config || !config->is_object()) return nullptr;
  return config->as_object().if_contains(key);
}

}  // namespace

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

bool should_force_wake_lock(std::optional<boost::json::value> const& config) {
  auto const* value = member(config, "forceWakeLock");
  return value && value->is_bool() && value->as_bool();
}

}  // namespace quillop::app

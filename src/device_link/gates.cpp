#include "device_link/gates.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/evp.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "config/config_io.hpp"
#include "config/config_json.hpp"
#include "fs/file_io.hpp"
#include "fs/parsed_file_cache.hpp"
#include "identity/data_folder.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quillop::device_link::gates {
namespace {

constexpr std::string_view kSwitchKey = "remoteControlEnabled";
constexpr std::string_view kRevokedKey = "deviceLinkRevokedControllers";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::array<std::string_view, 6> kAllowedChannels = {
    "tasks:list", "session:create", "task:send", "task:stop", "session:detail", "decision:respond"};

std::string hex_sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 over a short in-memory text cannot fail short of the library being unusable.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0x0F];
  }
  return hex;
}

// The document of a settings file's bytes; null when they are not UTF-8 or not JSON.
boost::json::value config_value_from_text(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (!text::is_valid_utf8(text)) return nullptr;
  auto parsed = config::config_io::parse_config_text(text);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

boost::json::object& as_object_root(boost::json::value& root) {
  if (!root.is_object()) root = boost::json::object();
  return root.get_object();
}

}  // namespace

std::optional<std::filesystem::path> config_path() {
  auto data = identity::quillop_data_dir();
  if (!data) return std::nullopt;
  return *data / "config.json";
}

boost::json::value read_config_value(std::optional<std::filesystem::path> const& config) {
  if (!config) return nullptr;
  auto bytes = fs::read_regular_file(*config, fs::LastLink::follow);
  if (!bytes) return nullptr;
  return config_value_from_text(*bytes);
}

ConfigCache::ConfigCache(std::optional<std::filesystem::path> config)
    : config_(std::move(config)),
      cache_(std::make_unique<fs::ParsedFileCache<boost::json::value>>(&config_value_from_text, nullptr)) {}

ConfigCache::~ConfigCache() = default;

std::shared_ptr<boost::json::value const> ConfigCache::value() {
  if (!config_) return std::make_shared<boost::json::value const>(nullptr);
  return cache_->get(*config_);
}

bool remote_control_enabled(boost::json::value const& config_value) {
  if (!config_value.is_object()) return false;
  auto const* found = config_value.get_object().if_contains(kSwitchKey);
  return found && found->is_bool() && found->get_bool();
}

std::vector<std::string> revoked_controllers(boost::json::value const& config_value) {
  std::vector<std::string> revoked;
  if (!config_value.is_object()) return revoked;
  auto const* found = config_value.get_object().if_contains(kRevokedKey);
  if (!found || !found->is_array()) return revoked;
  for (auto const& element : found->get_array())
    if (element.is_string()) revoked.emplace_back(element.get_string());
  return revoked;
}

std::vector<std::string> revoked_controllers(std::optional<std::filesystem::path> const& config) {
  return revoked_controllers(read_config_value(config));
}

bool revoked_contains(std::vector<std::string> const& revoked, std::string_view device_id) {
  return std::find(revoked.begin(), revoked.end(), device_id) != revoked.end();
}

std::expected<std::vector<std::string>, std::string> revoke_controller(
    std::optional<std::filesystem::path> const& config, std::string_view device_id) {
  auto const trimmed = std::string(text::trim(device_id));
  if (trimmed.empty()) return std::unexpected(std::string(kBlankControllerId));
  if (!config) return std::unexpected(std::string(kNoDataFolder));
  auto changed = config::config_io::with_config_lock(
      *config, config::config_io::Backup::no,
      [&trimmed](boost::json::value& root) -> std::expected<void, std::string> {
        auto& object = as_object_root(root);
        boost::json::array list;
        if (auto const* found = object.if_contains(kRevokedKey); found && found->is_array())
          list = found->get_array();
        bool const present =
            std::any_of(list.begin(), list.end(), [&](boost::json::value const& element) {
              return element.is_string() && element.get_string() == trimmed;
            });
        if (!present) list.emplace_back(trimmed);
        object[kRevokedKey] = std::move(list);
        return {};
      });
  if (!changed) return std::unexpected(std::move(changed).error());
  return revoked_controllers(config);
}

std::expected<void, std::string> persist_remote_control_enabled(
    std::optional<std::filesystem::path> const& config, bool enabled) {
  if (!config) return std::unexpected(std::string(kNoDataFolder));
  auto changed = config::config_io::with_config_lock(
      *config, config::config_io::Backup::no,
      [enabled](boost::json::value& root) -> std::expected<void, std::string> {
        as_object_root(root)[kSwitchKey] = enabled;
        return {};
      });
  if (!changed) return std::unexpected(std::move(changed).error());
  return {};
}

std::vector<std::string> allowed_channels() {
  return {kAllowedChannels.begin(), kAllowedChannels.end()};
}

bool is_allowed_channel(std::string_view channel) {
  return std::find(kAllowedChannels.begin(), kAllowedChannels.end(), channel) !=
         kAllowedChannels.end();
}

std::string allowlist_hash() {
  static std::string const hash = [] {
    auto names = allowed_channels();
    std::sort(names.begin(), names.end());
    std::string joined;
    for (auto const& name : names) {
      if (!joined.empty()) joined += '\n';
      joined += name;
    }
    return hex_sha256(joined).substr(0, 8);
  }();
  return hash;
}

}  // namespace quillop::device_link::gates

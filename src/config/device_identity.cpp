#include "config/device_identity.hpp"

#include "base/try.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "identity/app_version.hpp"
#include "base/os_error.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "time/uuid.hpp"

#include <boost/json/object.hpp>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <unistd.h>

namespace quillop::config::device_identity {

namespace {

namespace fs = std::filesystem;

// Fixed for every installation and release: changing it changes every derived id.
constexpr time::Uuid::Bytes kDeviceIdNamespace = {0x65, 0x89, 0x0c, 0x49, 0x67, 0x0b, 0x48, 0x00,
                                                  0x91, 0xce, 0xbe, 0x91, 0x57, 0xbb, 0x4c, 0x1b};

std::mutex cache_mutex;
std::optional<std::string> device_id_cache;

quillop::fs::file_lock::FileLockError io_error(std::error_code const& error) {
  return quillop::fs::file_lock::FileLockError::io(base::os_error_text(error));
}

// Writes `id` to a temporary sibling, flushes it and renames it over the id file, so that
// the file holds either the old or the whole new id at every moment.
std::expected<void, quillop::fs::file_lock::FileLockError> write_device_id(fs::path const& data_dir, std::string const& id) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return std::unexpected(io_error(error));
  auto written = quillop::fs::write_file_atomically(
      data_dir / "device_id", id, {.durability = quillop::fs::Durability::file_and_folder, .mode = 0644, .locked_temporary_suffix = ".tmp.vesk"});
  if (written) return {};
  using quillop::fs::WriteStep;
  // The id is already in place when only the folder flush failed; that only weakens durability.
  if (auto const step = written.error().step; step == WriteStep::open_folder || step == WriteStep::sync_folder)
    return {};
  return std::unexpected(io_error(written.error().error));
}

std::optional<std::string> os_release_field(std::string const& content, std::string_view key) {
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = std::string_view(line).substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    value = text::trim(value);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> environment(char const* name) {
  char const* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

boost::json::value to_json(DeviceIdentity const& identity) {
  boost::json::object object;
  object["deviceId"] = identity.device_id;
  object["deviceName"] = identity.device_name ? boost::json::value(*identity.device_name) : boost::json::value(nullptr);
  object["platform"] = identity.platform;
  object["osVersion"] = identity.os_version ? boost::json::value(*identity.os_version) : boost::json::value(nullptr);
  object["appVersion"] = identity.app_version;
  return object;
}

std::string derive_device_id(std::string_view hardware_uuid) {
  std::string name = "qp1:";
  name += hardware_uuid;
  return time::Uuid::name_based_v5(time::Uuid(kDeviceIdNamespace), name).to_string();
}

std::optional<std::string> read_existing_device_id(std::filesystem::path const& path) {
  auto const content = quillop::fs::read_file(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  std::string_view const id = text::trim(*content);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> read_hardware_uuid(std::filesystem::path const& machine_id_file) {
  return read_existing_device_id(machine_id_file);
}

std::expected<std::string, std::string> resolve_device_id(DeviceIdSources const& sources) {
  fs::path const file = sources.data_dir / "device_id";
  fs::path const lock = sources.data_dir / "device_id.lock";
  std::expected<std::string, quillop::fs::file_lock::FileLockError> decided;
  if (sources.hardware_uuid) {
    std::string const derived = derive_device_id(*sources.hardware_uuid);
    if (read_existing_device_id(file) == derived) return derived;
    // The derived id replaces whatever was stored: the hardware is the authority.
    decided = quillop::fs::file_lock::with_file_lock_blocking(
        lock, sources.lock_options, [&]() -> std::expected<std::string, quillop::fs::file_lock::FileLockError> {
          if (auto written = write_device_id(sources.data_dir, derived); !written)
            return std::unexpected(std::move(written).error());
          return derived;
        });
  } else {
    if (auto stored = read_existing_device_id(file)) return std::move(*stored);
    decided = quillop::fs::file_lock::with_file_lock_blocking(
        lock, sources.lock_options, [&]() -> std::expected<std::string, quillop::fs::file_lock::FileLockError> {
          // Another process or thread may have written one while we waited.
          if (auto stored = read_existing_device_id(file)) return std::move(*stored);
          std::string const created = time::Uuid::random_v4().to_string();
          if (auto written = write_device_id(sources.data_dir, created); !written)
            return std::unexpected(std::move(written).error());
          return created;
        });
  }
  if (!decided) return std::unexpected(decided.error().text());
  return std::move(*decided);
}

std::expected<std::string, std::string> get_or_create_device_id() {
  {
    std::lock_guard lock(cache_mutex);
    if (device_id_cache) return *device_id_cache;
  }
  auto const data_dir = identity::quillop_data_dir();
  if (!data_dir) return std::unexpected(std::string("Failed to get home directory"));
  QUILLOP_TRY(std::string id, resolve_device_id(DeviceIdSources{.data_dir = *data_dir, .hardware_uuid = read_hardware_uuid()}));
  std::lock_guard lock(cache_mutex);
  if (!device_id_cache) device_id_cache = id;
  return id;
}

std::optional<std::string> normalize_device_name(std::optional<std::string_view> candidate) {
  if (!candidate) return std::nullopt;
  std::string_view name = text::trim(*candidate);
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> local_device_name() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && text::is_valid_utf8(host)) {
    if (auto name = normalize_device_name(std::string_view(host))) return name;
  }
  for (char const* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    auto const value = environment(variable);
    if (auto name = normalize_device_name(value ? std::optional<std::string_view>(*value) : std::nullopt)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> os_version(std::filesystem::path const& os_release) {
  auto const content = quillop::fs::read_file(os_release);
  if (!content) return std::nullopt;
  if (auto pretty = os_release_field(*content, "PRETTY_NAME")) return pretty;
  return os_release_field(*content, "VERSION_ID");
}

std::expected<DeviceIdentity, std::string> current_device_identity() {
  QUILLOP_TRY(std::string id, get_or_create_device_id());
  return DeviceIdentity{.device_id = std::move(id),
                        .device_name = local_device_name(),
                        .platform = std::string(kPlatform),
                        .os_version = os_version(),
                        .app_version = std::string(identity::kAppVersion)};
}

}  // namespace quillop::config::device_identity

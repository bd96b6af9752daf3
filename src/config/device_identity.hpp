#pragma once

// The installation's stable device id and the record that describes this device.
//
// The id lives in `device_id` in the data folder. When the machine has a hardware id
// (/etc/machine-id) the device id is the name-based UUID of "qp1:" + that id in a fixed
// namespace of our own, so the machine keeps its id even when the data folder is lost, and
// a stored id that differs is replaced; otherwise a random UUID is created once and kept.
// Writes happen under the lock directory "device_id.lock" and go through a temporary
// sibling renamed into place, so a crash never leaves a partial id behind.
//
// The first id obtained is cached for the life of the process. Every function may be called
// from any thread; the first call blocks on file work and, at most 5 s, on the lock.

#include "fs/file_lock.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::config::device_identity {

inline constexpr fs::file_lock::FileLockOptions kDeviceIdLockOptions{
    .timeout = std::chrono::seconds(5), .stale_after = std::chrono::seconds(30), .poll = std::chrono::milliseconds(50)};

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct DeviceIdentity {
  std::string device_id;
  std::optional<std::string> device_name;
  std::string platform;
  std::optional<std::string> os_version;
  std::string app_version;
};

// {"deviceId", "deviceName", "platform", "osVersion", "appVersion"} in this order, every
// key present, null for an unknown name or version.
boost::json::value to_json(DeviceIdentity const& identity);

// The cached id, or the id decided now (and cached). Errors: "Failed to get home
// directory" and the lock's texts ("[file-lock] File busy: ...", "[file-lock] I/O error: ...");
// nothing is cached after a failure.
std::expected<std::string, std::string> get_or_create_device_id();

// Where the id comes from; the uncached decision behind `get_or_create_device_id`.
struct DeviceIdSources {
  std::filesystem::path data_dir{};
  std::optional<std::string> hardware_uuid{};
  fs::file_lock::FileLockOptions lock_options = kDeviceIdLockOptions;
};
std::expected<std::string, std::string> resolve_device_id(DeviceIdSources const& sources);

// The id derived from a hardware id: lower-case version-5 UUID text.
std::string derive_device_id(std::string_view hardware_uuid);

// The trimmed content of the id file; nothing when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_existing_device_id(std::filesystem::path const& path);

// The machine's hardware id: the trimmed content of `machine_id_file`, nothing when it is
// missing or blank.
std::optional<std::string> read_hardware_uuid(std::filesystem::path const& machine_id_file = "/etc/machine-id");

// The record of this device; fails with the text of `get_or_create_device_id`.
std::expected<DeviceIdentity, std::string> current_device_identity();

// The host name, else $COMPUTERNAME, else $HOSTNAME, the first usable after normalising.
std::optional<std::string> local_device_name();

// `candidate` trimmed and without trailing dots; nothing when that leaves nothing.
std::optional<std::string> normalize_device_name(std::optional<std::string_view> candidate);

// The system's long description (PRETTY_NAME of os-release), else its version number
// (VERSION_ID); nothing when neither is known or both are blank.
std::optional<std::string> os_version(std::filesystem::path const& os_release = "/etc/os-release");

}  // namespace quillop::config::device_identity

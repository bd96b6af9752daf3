#pragma once

// The two gates the user controls, kept in the shared config.json of the data folder: the
// remote-control switch ("remoteControlEnabled", on only when it is the JSON value true) and
// the revoked controllers ("deviceLinkRevokedControllers", the string elements of an array),
// plus the fixed list of channels a controller may invoke and its short hash.
//
// Reads take no lock and keep nothing: every call reads the file afresh, so a change by the
// commands, the interface or by hand applies to the next frame. Writes go through the
// cross-process configuration lock without a backup copy; an unchanged document is not
// written.
//
// Every function takes the configuration file's path; none when no home folder is known.
// Thread-safety: any thread; reads may see the old or the new file while another process
// replaces it, never a mix.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace quillop::fs {
template <class T>
class ParsedFileCache;
}

namespace quillop::device_link::gates {

inline constexpr std::string_view kBlankControllerId = "控制端标识为空";
inline constexpr std::string_view kNoDataFolder = "无法定位 Quillop 数据目录";

// HOME/.quillop/config.json; none when HOME is unset or empty.
std::optional<std::filesystem::path> config_path();

// The whole file parsed (a leading byte-order mark skipped); null when there is no path, the
// file cannot be read, is not UTF-8 or not JSON.
boost::json::value read_config_value(std::optional<std::filesystem::path> const& config);

// `read_config_value` for a caller that reads on every frame: the file is parsed again only when
// its bytes have changed since the last read (`fs::ParsedFileCache`: a stat of the file's
// identity, sizes and times, and a comparison of the bytes while its last change is recent), so
// a change by a command, the interface or by hand (an atomic replacement or an edit in place)
// still applies to the next frame, while an unchanged file costs one stat.
// Thread-safety: `value` may be called from any thread.
class ConfigCache {
 public:
  explicit ConfigCache(std::optional<std::filesystem::path> config);
  ~ConfigCache();
  ConfigCache(ConfigCache const&) = delete;
  ConfigCache& operator=(ConfigCache const&) = delete;
  // Never null.
  std::shared_ptr<boost::json::value const> value();

 private:
  std::optional<std::filesystem::path> const config_;
  std::unique_ptr<fs::ParsedFileCache<boost::json::value>> const cache_;
};

// True only for the JSON value true under "remoteControlEnabled" of `config_value`.
bool remote_control_enabled(boost::json::value const& config_value);
// The string elements of "deviceLinkRevokedControllers", in file order, untrimmed.
std::vector<std::string> revoked_controllers(boost::json::value const& config_value);
std::vector<std::string> revoked_controllers(std::optional<std::filesystem::path> const& config);
// Exact byte comparison.
bool revoked_contains(std::vector<std::string> const& revoked, std::string_view device_id);

// Adds `device_id` trimmed of white space to the revoked list (once); the list read afresh.
// Errors: `kBlankControllerId`, `kNoDataFolder`, or the configuration lock's text.
std::expected<std::vector<std::string>, std::string> revoke_controller(
    std::optional<std::filesystem::path> const& config, std::string_view device_id);

// Sets the switch. Errors: `kNoDataFolder` or the configuration lock's text.
std::expected<void, std::string> persist_remote_control_enabled(
    std::optional<std::filesystem::path> const& config, bool enabled);

// "tasks:list", "session:create", "task:send", "task:stop", "session:detail",
// "decision:respond", in this order.
std::vector<std::string> allowed_channels();

// Whether `channel` is one of `allowed_channels`, compared exactly (bytes, case included): the
// one test of a channel, for the actions and for the invocations refused before any task.
bool is_allowed_channel(std::string_view channel);

// The first 8 lower-case hex digits of the SHA-256 of the sorted channel names joined by line
// feeds: the same on every run and device.
std::string allowlist_hash();

}  // namespace quillop::device_link::gates

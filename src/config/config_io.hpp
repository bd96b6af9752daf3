#pragma once

// `config.json`, the data folder's shared settings file: one JSON object whose top-level
// keys belong to many components, shared with the interface and the sidecars.
//
// Readers take no lock and always see a whole file, because every native write replaces
// the file by a rename. Writers change it only through `with_config_lock`: under the lock
// directory "config.json.lock" the file is read, the theme keys normalised, the caller's
// change applied and, only when the value differs from what was read, the new text written
// to a temporary sibling (mode 0600), flushed, renamed over the file and the folder flushed
// (`fs::write_file_atomically`'s steps, with the backup copy before the rename).
// The written form has sorted keys at every level and exact 64-bit integers. The file is
// read on every update; when its bytes are exactly the text this process last wrote there,
// the value that text was written from (in the form a parse gives) stands for its parse.
//
// Every function here blocks its thread on file work (and the locked update on the lock,
// at most its time-out); asynchronous callers run them on the blocking pool.

#include "fs/file_lock.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillop::config::config_io {

// The lock directory's settings for the configuration file.
inline constexpr fs::file_lock::FileLockOptions kConfigLockOptions{
    .timeout = std::chrono::seconds(5), .stale_after = std::chrono::seconds(30), .poll = std::chrono::milliseconds(50)};

inline constexpr std::string_view kDefaultThemeId = "quillop-default";

// Whether the locked update copies the previous file to "config.json.bak" first.
enum class Backup { no, yes };

// The caller's edit of the whole value; an error text aborts the update, writing nothing.
using ConfigChange = std::function<std::expected<void, std::string>(boost::json::value&)>;

// The file's value, whatever its kind; an empty object when the file does not exist.
// Errors: "[config-io] Cannot read config.json: ..." (unreadable, a folder, not UTF-8) and
// "[config-io] Cannot parse config.json: ..." (including an empty file). Never writes.
std::expected<boost::json::value, std::string> read_config_json(std::filesystem::path const& path);

// The locked read-modify-write. Returns the value after the change (normalised), or the
// error text of the step that failed; a damaged file is never overwritten, and a change
// that leaves the normalised value as it was writes nothing at all. Not re-entrant: a
// change that starts another update of the same file fails with the busy text. The write's
// texts: "[config-io] Cannot open tmp config: ", "... write tmp config: ", "... fsync tmp
// config: ", "... rename tmp config: ", "[config-io] Cannot open config dir for fsync: " and
// "[config-io] Cannot fsync config dir: ", each followed by the system's text.
std::expected<boost::json::value, std::string> with_config_lock(std::filesystem::path const& path, Backup backup,
                                                                 ConfigChange const& change);

// The same with other lock settings (tests scale the time-out with it).
std::expected<boost::json::value, std::string> with_config_lock(std::filesystem::path const& path, Backup backup,
                                                                 ConfigChange const& change,
                                                                 fs::file_lock::FileLockOptions const& lock_options);

// Makes `appearanceMode`, `themeId` and `themeSelectionExplicit` consistent and removes
// the legacy `theme`; does nothing to a root that is not an object. Idempotent.
void normalize_theme_fields(boost::json::value& value);

// The appearance mode ("dark", "light" or "system") the main window starts with; reads
// without the lock and treats any failure as an empty file. Never fails.
std::string read_theme_bootstrap_selection(std::filesystem::path const& path);

}  // namespace quillop::config::config_io

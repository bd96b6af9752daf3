#pragma once

// A lock-free read of `config.json` for the start-up steps that only peek at a few keys:
// the file's JSON value with a leading byte-order mark skipped, or nothing when there is no
// home folder, no file or no valid JSON. Writers replace the file whole by a rename, so a
// read sees the old or the new content, never a mix.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace quillop::app {

std::optional<boost::json::value> read_config_snapshot(std::filesystem::path const& data_folder);
std::optional<boost::json::value> read_config_snapshot();

// The appearance mode the main window starts in: `appearanceMode` when it is a text, else
// "system".
std::string read_theme_bootstrap_selection(std::filesystem::path const& config_json);

// `forceWakeLock` is exactly true.
bool should_force_wake_lock(std::optional<boost::json::value> const& config);

// The stored interface language (`uiLanguage`), "system" when absent or not a text.
std::string current_ui_language(std::optional<boost::json::value> const& config);

enum class UiLocale { english, simplified_chinese };
// "zh-CN" and "en-US" choose their locale; anything else follows LC_ALL, LC_MESSAGES and
// LANG (the first that is set): Chinese when it is "zh" or begins with "zh" and a
// separator, else English.
UiLocale effective_locale(std::string_view language);

}  // namespace quillop::app

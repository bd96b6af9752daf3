#include "app/config_snapshot.hpp"

#include "app/app_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

namespace quillop::app {
namespace {

std::optional<boost::json::value> parse_file(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  auto text = std::move(out).str();
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

boost::json::value const* member(std::optional<boost::json::value> const& config, std::string_view key) {
  if (!config || !config->is_object()) return nullptr;
  return config->as_object().if_contains(key);
}

}  // namespace

std::optional<boost::json::value> read_config_snapshot(std::filesystem::path const& data_folder) {
  return parse_file(data_folder / "config.json");
}

std::optional<boost::json::value> read_config_snapshot() {
  auto data = app_dirs::quillop_data_dir();
  if (!data) return std::nullopt;
  return read_config_snapshot(*data);
}

std::string read_theme_bootstrap_selection(std::filesystem::path const& config_json) {
  auto config = parse_file(config_json);
  auto const* mode = member(config, "appearanceMode");
  if (mode && mode->is_string()) return std::string(mode->as_string());
  return "system";
}

bool should_force_wake_lock(std::optional<boost::json::value> const& config) {
  auto const* value = member(config, "forceWakeLock");
  return value && value->is_bool() && value->as_bool();
}

std::string current_ui_language(std::optional<boost::json::value> const& config) {
  auto const* value = member(config, "uiLanguage");
  if (value && value->is_string()) return std::string(value->as_string());
  return "system";
}

UiLocale effective_locale(std::string_view language) {
  if (language == "zh-CN") return UiLocale::simplified_chinese;
  if (language == "en-US") return UiLocale::english;
  for (char const* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    char const* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string_view text = value;
    bool chinese = text == "zh" || (text.starts_with("zh") && text.size() > 2 && (text[2] == '-' || text[2] == '_' || text[2] == '.'));
    return chinese ? UiLocale::simplified_chinese : UiLocale::english;
  }
  return UiLocale::english;
}

}  // namespace quillop::app

#include "i18n/language.hpp"

#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>

namespace quillop::i18n {

namespace {

// The one member of `config.json` read here. Through the record reader, not as a free value:
// a file that names "uiLanguage" twice is unreadable rather than taking the last one, and the
// positional form (a one-element array) is accepted like an object.
struct PartialI18nConfig {
  std::optional<std::string> ui_language;
};

json::Record<PartialI18nConfig> const& json_record(std::type_identity<PartialI18nConfig>) {
  static auto const record =
      json::Record<PartialI18nConfig>("PartialI18nConfig").optional("uiLanguage", &PartialI18nConfig::ui_language);
  return record;
}

UiLanguage from_stored_text(std::string_view text) {
  if (text == "zh-CN") return UiLanguage::zh_cn;
  if (text == "en-US") return UiLanguage::en_us;
  return UiLanguage::system;
}

UiLanguage read_stored_language(std::filesystem::path const& config_path) {
  auto bytes = fs::read_file(config_path);
  if (!bytes) return fs::is_missing_file(bytes.error()) ? UiLanguage::system : UiLanguage::zh_cn;
  if (!text::is_valid_utf8(*bytes)) return UiLanguage::zh_cn;
  auto const config = json::from_text<PartialI18nConfig>(fs::strip_bom(*bytes));
  // A file from before the setting existed keeps the Chinese interface it always had.
  if (!config || !config->ui_language) return UiLanguage::zh_cn;
  return from_stored_text(*config->ui_language);
}

// The first of the locale variables that is set, valid UTF-8 and not empty.
std::optional<std::string_view> environment_locale() {
  for (char const* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    char const* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string_view const text = value;
    if (!text::is_valid_utf8(text)) continue;
    return text;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_text(UiLanguage language) {
  switch (language) {
    case UiLanguage::system: return "system";
    case UiLanguage::zh_cn: return "zh-CN";
    case UiLanguage::en_us: return "en-US";
  }
  return "system";
}

std::string_view to_text(UiLocale locale) {
  switch (locale) {
    case UiLocale::zh_cn: return "zh-CN";
    case UiLocale::en_us: return "en-US";
  }
  return "en-US";
}

UiLanguage current_ui_language() {
  auto const home = identity::home_folder();
  if (!home) return UiLanguage::system;
  UiLanguage const language = read_stored_language(identity::data_folder_in(*home) / "config.json");
  log::unified_log(log::LogLevel::debug, "[i18n] disk: uiLanguage=" + std::string(to_text(language)));
  return language;
}

UiLocale effective_locale(UiLanguage language) {
  if (language == UiLanguage::zh_cn) return UiLocale::zh_cn;
  if (language == UiLanguage::en_us) return UiLocale::en_us;
  // Linux has no preferred-locale query of its own: the locale variables are the answer.
  auto const raw = environment_locale();
  if (!raw) return UiLocale::en_us;
  std::string normalised(text::trim(*raw));
  std::ranges::replace(normalised, '_', '-');
  normalised = text::to_lower(normalised);
  return normalised == "zh" || normalised.starts_with("zh-") ? UiLocale::zh_cn : UiLocale::en_us;
}

}  // namespace quillop::i18n

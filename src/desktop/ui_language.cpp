/*
 * Stores the interface language and brings the tray and the windows in line with it. A change
 * writes the file first and then announces the payload; a sync starts from the stored value and
 * announces that. Both hold one mutex from start to finish and share the same announcing step.
 */
#include "desktop/ui_language.hpp"

#include "config/config_io.hpp"
#include "desktop/tray_locale.hpp"
#include "identity/data_folder.hpp"
#include "log/logger.hpp"

#include <mutex>

#include <boost/json/value.hpp>

namespace quillop::desktop {
namespace {

// Guards no data: it makes each change one step with respect to the next.
std::mutex& ui_language_mirror_lock() {
  // Created on first use, which the language makes thread-safe. The mutex is not recursive, so
  // nothing called while it is held may enter apply_ui_language or sync_ui_language_from_config on
  // the same thread.
  static std::mutex lock;
  return lock;
}

void announce(framework::AppHandle const& app, UiLanguageChangedPayload const& payload) {
  apply_tray_locale(app, payload.locale);
  if (!app.emit("ui-language-changed", payload.to_json()))
    log::unified_log(log::LogLevel::warn, "[i18n] emit failed: invalid event name `ui-language-changed`");
}

}  // namespace

boost::json::object UiLanguageChangedPayload::to_json() const {
  boost::json::object out;
  out["uiLanguage"] = std::string(i18n::to_text(ui_language));
  out["locale"] = std::string(i18n::to_text(locale));
  return out;
}

UiLanguageChangedPayload ui_language_payload(i18n::UiLanguage language) {
  // The `system` choice names no locale by itself, so the resolved one travels beside it.
  return {.ui_language = language, .locale = i18n::effective_locale(language)};
}

i18n::UiLanguage ui_language_from_text(std::string_view value) {
  if (value == "zh-CN") return i18n::UiLanguage::zh_cn;
  if (value == "en-US") return i18n::UiLanguage::en_us;
  return i18n::UiLanguage::system;
}

std::expected<UiLanguageChangedPayload, std::string> apply_ui_language(framework::AppHandle const& app,
                                                                       i18n::UiLanguage language) {
  std::lock_guard mirror(ui_language_mirror_lock());
  auto data = identity::quillop_data_dir();
  if (!data) return std::unexpected(std::string("[i18n] cannot resolve data dir"));
  std::string const text(i18n::to_text(language));
  auto stored = config::config_io::with_config_lock(
      *data / "config.json", config::config_io::Backup::no, [&text](boost::json::value& root) -> std::expected<void, std::string> {
        // as_object needs an object, so any other root is replaced first. An existing object keeps
        // its other keys.
        if (!root.is_object()) root = boost::json::object();
        root.as_object()["uiLanguage"] = text;
        return {};
      });
  // Returning before the announcement keeps the tray and windows from showing a choice that was
  // not stored.
  if (!stored) return std::unexpected(stored.error());
  auto payload = ui_language_payload(language);
  announce(app, payload);
  return payload;
}

UiLanguageChangedPayload sync_ui_language_from_config(framework::AppHandle const& app) {
  std::lock_guard mirror(ui_language_mirror_lock());
  // Read under the lock: a value read earlier could be overtaken by a concurrent change and then
  // announced after it, leaving the tray on the older choice.
  auto payload = ui_language_payload(i18n::current_ui_language());
  announce(app, payload);
  return payload;
}

}  // namespace quillop::desktop

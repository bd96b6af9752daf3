#pragma once

// Changes of the interface language: the stored choice ("uiLanguage" of `config.json`), the
// tray's texts and the "ui-language-changed" event to every window move together. Each
// change (a write or a re-read of the file, the tray relabel, the event) runs whole under one
// process-wide lock, taken before the configuration lock, so two changes never interleave and
// the tray and the last event always show the last stored choice. Reading the state takes no
// lock (the file is only ever replaced whole).
//
// Everything here blocks on file work: commands run it on the blocking pool.

#include "framework/app.hpp"
#include "i18n/language.hpp"

#include <boost/json/object.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quillop::desktop {

// The event's payload and the commands' reply.
struct UiLanguageChangedPayload {
  i18n::UiLanguage ui_language = i18n::UiLanguage::system;
  i18n::UiLocale locale = i18n::UiLocale::en_us;
  // {"uiLanguage","locale"}, in that order.
  boost::json::object to_json() const;
};

// The setting and the locale it resolves to now.
UiLanguageChangedPayload ui_language_payload(i18n::UiLanguage language);

// The command's reading of a value: exactly "zh-CN" or "en-US", else (any case, "system",
// empty) `system`.
i18n::UiLanguage ui_language_from_text(std::string_view value);

// Stores `language` in `config.json` of `data_folder` (a root that is not an object becomes
// one), relabels the tray and announces the change. Fails with "[i18n] cannot resolve data
// dir" without a data folder, or with the configuration service's text; the tray and the
// windows are then left as they were.
std::expected<UiLanguageChangedPayload, std::string> apply_ui_language(framework::AppHandle const& app,
                                                                       i18n::UiLanguage language);

// Reads the stored setting again, relabels the tray and announces it. Never fails.
UiLanguageChangedPayload sync_ui_language_from_config(framework::AppHandle const& app);

}  // namespace quillop::desktop

/*
 * Finds each tray item by its id and gives it the text of its translation key in the requested
 * locale.
 */
#include "desktop/tray_locale.hpp"

#include "i18n/native_texts.hpp"
#include "log/logger.hpp"

#include <array>

#include <fmt/format.h>

namespace quillop::desktop {

void apply_tray_locale(framework::AppHandle const& app, i18n::UiLocale locale) {
  auto menu = app.tray_menu();
  if (!menu) {
    log::unified_log(log::LogLevel::debug, "[Tray] apply locale skipped; tray handles not registered");
    return;
  }
  // The id finds the menu item, the key finds the text, and the name appears only in the error
  // line: "force_wake_lock" takes its text from "tray.forceWakeLock".
  struct Label {
    std::string_view id;
    std::string_view key;
    std::string_view name;
  };
  static constexpr std::array<Label, 4> labels{{{"open", "tray.open", "open"},
                                                 {"settings", "tray.settings", "settings"},
                                                 {"force_wake_lock", "tray.forceWakeLock", "force wake-lock"},
                                                 {"exit", "tray.exit", "exit"}}};
  for (auto const& label : labels) {
    auto item = menu->find(label.id);
    if (!item) {
      log::unified_log(log::LogLevel::error,
                       fmt::format("[Tray] Failed to update {} label: the tray menu has no item `{}`", label.name, label.id));
      // Goes on to the next item, so one missing entry does not leave the remaining ones in the
      // old language.
      continue;
    }
    item->set_text(std::string(i18n::t(label.key, locale)));
  }
}

}  // namespace quillop::desktop

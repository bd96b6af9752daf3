#pragma once

// Relabels the tray's four items (open, settings, the wake-lock switch, quit) in a locale.

#include "framework/app.hpp"
#include "i18n/language.hpp"

namespace quillop::desktop {

// Sets the items' texts in the order open, settings, force_wake_lock, exit. Without a tray
// it logs at debug level and does nothing; an item that cannot be relabelled gets its own
// error line and the others still change. Any thread.
void apply_tray_locale(framework::AppHandle const& app, i18n::UiLocale locale);

}  // namespace quillop::desktop

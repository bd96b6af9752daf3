/*
 * Turns one unread count into a short text and passes it to the window, the launcher entry and the
 * tray in turn. Whether that text exists decides for all three if anything is shown, so a disabled
 * badge and a zero count take the same path. A missing main window or launcher entry does not stop
 * the later steps.
 */
#include "notification/badge.hpp"

#include "framework/app_badge.hpp"
#include "log/logger.hpp"

#include <fmt/format.h>

namespace quillop::notification {

using log::LogLevel;

std::optional<std::string> badge_label(std::uint32_t count) {
  if (count == 0) return std::nullopt;
  if (count >= 100) return std::string("99+");
  return std::to_string(count);
}

void set_notification_badge(framework::AppHandle const& app, std::uint32_t count, bool enabled) {
  // Disabling counts as 0: a count of 7 with `enabled` false gives no label, so the outputs are
  // told to show nothing instead of keeping an older number.
  auto const label = badge_label(enabled ? count : 0);
  if (auto main = app.window("main")) {
    if (auto set = main->set_badge_label(label); !set)
      log::unified_log(LogLevel::warn, fmt::format("[NotificationBadge] Failed to set window badge: {}", set.error()));
  }
  // The launcher entry takes the count itself; docks draw their own short form.
  if (auto launcher = app.try_state<framework::AppBadge>())
    launcher->set_count(label ? std::optional<std::uint32_t>(count) : std::nullopt);
  if (!app.has_tray()) return;
  if (auto titled = app.set_tray_title(label.value_or("")); !titled)
    log::unified_log(LogLevel::warn, fmt::format("[NotificationBadge] Failed to set tray title: {}", titled.error()));
  auto icon = app.tray_icon_png();
  if (!icon || icon->empty()) {
    log::unified_log(LogLevel::warn, "[NotificationBadge] Failed to restore tray template icon: the tray has no icon image");
    return;
  }
  if (auto applied = app.set_tray_icon(std::move(*icon), true); !applied)
    log::unified_log(LogLevel::warn,
                     fmt::format("[NotificationBadge] Failed to restore tray template icon: {}", applied.error()));
}

}  // namespace quillop::notification

/*
 * Shows a toast according to the user's preferences and later turns an outside activation into a
 * click on it. The two halves meet only in the application's `NotificationService`: showing queues
 * a target there, activation takes it out and emits it to the interface. Both look up what they
 * need from the application at each call and cope with its absence.
 */
#include "notification/desktop_notification.hpp"

#include "framework/recorded_plugins.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "notification/notification_service.hpp"
#include "text/debug_escape.hpp"

#include <fmt/format.h>

namespace quillop::notification {

using log::LogLevel;

void show_with_navigation_target_inner(framework::AppHandle const& app, std::string title, std::string body,
                                       std::optional<NotificationNavigation> navigation,
                                       std::optional<NotificationBadgeIncrement> badge_increment) {
  // Read once, so the toast, sound and badge decisions of one notification rest on the same
  // preferences even if the file changes meanwhile. This check comes before the badge step, so
  // switching notifications off suppresses the increment too.
  auto const prefs = read_notification_prefs();
  if (!prefs.os_notifications) {
    log::unified_log(LogLevel::debug,
                     fmt::format("[Notification] Suppressed by user preference (osNotifications=false): title='{}'", title));
    return;
  }
  bool const silent = !prefs.sound;
  log::unified_log(LogLevel::info,
                   fmt::format("[Notification] Showing toast title='{}' navigation={} silent={}", title,
                               navigation ? fmt::format("Some({})", text::quote_debug(navigation->describe())) : "None",
                               silent));
  // Sent before the toast is handed over, and not withdrawn when showing fails.
  if (prefs.badge && badge_increment) {
    auto const name = std::string("notification:badge-increment");
    if (!app.emit(name, json::to_value(*badge_increment)))
      log::unified_log(LogLevel::warn,
                       fmt::format("[NotificationBadge] Failed to emit badge increment: invalid event name `{}`", name));
  }
  auto notifications = app.try_state<framework::Notifications>();
  if (!notifications) {
    log::unified_log(LogLevel::warn,
                     "[Notification] plugin-notification show failed: the application has no notifications plugin");
    return;
  }
  // May be empty. The toast is still shown then, but its target is dropped in the callback below.
  auto service = app.try_state<NotificationService>();
  framework::NotificationRequest request{
      .title = std::move(title),
      .body = std::move(body),
      .sound = silent ? framework::NotificationRequest::Sound::silent : framework::NotificationRequest::Sound::default_sound,
  };
  // The outcome may come later, on the main loop; it holds the service, not the application.
  notifications->show(std::move(request), [service, navigation = std::move(navigation)](framework::NotificationShown shown) mutable {
    // Queuing waits for success because a toast that never appeared cannot be clicked; its target
    // would otherwise be used by the next activation, or make an earlier toast's target ambiguous.
    if (!shown) {
      log::unified_log(LogLevel::warn, fmt::format("[Notification] plugin-notification show failed: {}", shown.error()));
      return;
    }
    // A toast without a target leaves the pending state as it was.
    if (navigation && service) service->queue_pending_click(std::move(*navigation));
  });
}

bool on_window_activated_externally(framework::AppHandle const& app) {
  auto service = app.try_state<NotificationService>();
  if (!service) return false;
  // Taking empties the pending state before the event is emitted, so one queued target leads to at
  // most one "notification:click", even when several activations arrive together.
  auto target = service->take_pending_click();
  if (!target) return false;
  log::unified_log(LogLevel::info,
                   fmt::format("[Notification] External activation consumed pending click {}", target->describe()));
  NotificationClickPayload payload{
      .tab_id = target->tab_id(), .session_id = target->session_id(), .workspace_path = target->workspace_path()};
  if (!app.emit("notification:click", json::to_value(payload)))
    log::unified_log(LogLevel::warn, "[Notification] Failed to emit notification:click: invalid event name");
  return true;
}

}  // namespace quillop::notification

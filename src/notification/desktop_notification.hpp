#pragma once
// The one road by which the native side shows a desktop notification, and the external
// activation that consumes its click target.
//
//   caller -> show_with_navigation_target_inner
//             preferences (config.json as it is now; parsed again when its bytes changed)
//               -- off: logged, nothing else
//             "notification:badge-increment" (when the badge preference is on and one is given)
//             framework::Notifications::show -- shown: the target becomes the pending click
//   second launch / notification's default action / cmd_consume_notification_click
//             -> on_window_activated_externally -> "notification:click"

#include "framework/app.hpp"
#include "notification/records.hpp"

#include <optional>
#include <string>

namespace quillop::notification {

// Shows one notification subject to the user's preferences; failures are logged, never
// reported. Any thread; it holds no lock while the toast is handed over, and the click target
// is queued (with the application's `NotificationService`) only once the toast was shown.
void show_with_navigation_target_inner(framework::AppHandle const& app, std::string title, std::string body,
                                       std::optional<NotificationNavigation> navigation,
                                       std::optional<NotificationBadgeIncrement> badge_increment);

// Takes the pending click target and, when there was a fresh one, emits "notification:click"
// with it. True when a target was consumed (also when the emit failed). Raises no window.
bool on_window_activated_externally(framework::AppHandle const& app);

}  // namespace quillop::notification

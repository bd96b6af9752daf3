/*
 * Turns one goal notification into one desktop-notification call. The click target, made without a
 * tab, and the badge increment are both built from the same session id and workspace path, so they
 * lead to the same session.
 */
#include "session_goal/notifier.hpp"

#include "framework/app.hpp"
#include "notification/desktop_notification.hpp"

namespace quillop::session_goal {

void FrameworkGoalNotifier::show(framework::AppHandle const& app,
                                 GoalNotification const& notification) {
  auto navigation = notification::NotificationNavigation::make(std::nullopt, notification.session_id,
                                                               notification.workspace_path);
  notification::NotificationBadgeIncrement increment{
      .id = notification.badge_id,
      .source = notification.badge_source,
      .created_at = notification.created_at_ms,
      .target = notification::NotificationBadgeTarget::session(notification.session_id, notification.workspace_path),
  };
  // Both records are moved in, so neither may be read after this call.
  notification::show_with_navigation_target_inner(app, notification.title, notification.body,
                                                  std::move(navigation), std::move(increment));
}

}  // namespace quillop::session_goal

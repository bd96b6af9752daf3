#include "session_goal/notifier.hpp"

#include "framework/app.hpp"
#include "framework/recorded_plugins.hpp"

namespace quillop::session_goal {

void FrameworkGoalNotifier::show(framework::AppHandle const& app,
                                 GoalNotification const& notification) {
  auto notifications = app.try_state<framework::Notifications>();
  if (!notifications) return;
  notifications->show(notification.title, notification.body);
}

}  // namespace quillop::session_goal

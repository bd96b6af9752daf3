#pragma once

// How a goal's end reaches the user: a narrow notifier (tests put in their own). The one the
// manager uses by default takes the desktop-notification road with the goal's session as the
// click target and the badge increment.
//
// Thread-safety: `show` may be called from any task at once; it must not block for long and
// must not throw.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillop::framework {
class AppHandle;
}  // namespace quillop::framework

namespace quillop::session_goal {

struct GoalNotification {
  std::string title;
  std::string body;
  // Where a click leads: the goal's session in its workspace (no tab).
  std::string session_id;
  std::string workspace_path;
  // The badge increment: "goal:<id>:<turnCount>:<sessionId>", source "goal", the session as
  // target, created at `created_at_ms` (milliseconds since the Unix epoch).
  std::string badge_id;
  std::string badge_source = "goal";
  std::int64_t created_at_ms = 0;
};

class GoalNotifier {
 public:
  virtual ~GoalNotifier() = default;
  virtual void show(framework::AppHandle const& app, GoalNotification const& notification) = 0;
};

// Hands the notification to `notification::show_with_navigation_target_inner`, which applies
// the user's preferences and shows it through the application's notifications plugin.
class FrameworkGoalNotifier final : public GoalNotifier {
 public:
  void show(framework::AppHandle const& app, GoalNotification const& notification) override;
};

}  // namespace quillop::session_goal

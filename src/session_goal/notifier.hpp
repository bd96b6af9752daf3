#pragma once

// How a goal's end reaches the user: a narrow notifier, so that the desktop integration can
// later show the notification with its click target and its badge count. Until then the
// application's recorded `framework::Notifications` plugin takes the title and the body, and
// the click target and the badge increment have nowhere to go.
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

// Hands title and body to the application's `framework::Notifications`; nothing when the
// application manages none.
class FrameworkGoalNotifier final : public GoalNotifier {
 public:
  void show(framework::AppHandle const& app, GoalNotification const& notification) override;
};

}  // namespace quillop::session_goal

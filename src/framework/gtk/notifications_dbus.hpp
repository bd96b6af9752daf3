#pragma once

// Desktop notifications through the session bus's `org.freedesktop.Notifications` server.
//
// A show asks the server's capabilities, then sends `Notify` with the title as summary, the
// body as plain text (escaped only when the server announces "body-markup", since only such
// a server would read tags in it), the one action "default" (a click on the notification)
// and either the sound "message-new-instant" or `suppress-sound`. Its outcome, the server's
// id or a text, goes to the caller exactly once and no later than the answer limit after
// the show: a server that does not answer in time is reported as such and its late answer
// dropped. The limit runs on the given clock, so tests move it with a ManualClock.
//
// The server's `ActionInvoked` with "default" for a notification shown here runs
// `on_default_action` (the framework maps it to the single-instance activation path);
// `NotificationClosed` ends the following of that id.
//
// Create and destroy on the thread that iterates `context`, with `context` as that thread's
// default; `show` may be called from any thread. Outcomes and handlers go out through `post`,
// on the context's thread.

#include "framework/gtk/main_context_call.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::framework::gtk {

struct NotificationTimings {
  // How long a show waits for the server, capability query included.
  std::chrono::milliseconds answer_limit = std::chrono::seconds(5);
};

struct DesktopNotification {
  std::string title;
  std::string body;
  enum class Sound { default_sound, silent } sound = Sound::default_sound;
};

// The server's id for the shown notification, or why it was not shown.
using NotificationOutcome = std::expected<std::uint32_t, std::string>;

struct NotificationsDbusOptions {
  // All four must outlive the component.
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  runtime::Runtime* runtime = nullptr;  // where the answer limit is waited out
  runtime::Clock* clock = nullptr;
  NotificationTimings timings;
  std::string app_name;
  Post post;
  std::function<void()> on_default_action;
  // Optional: a followed notification closed, with the server's reason (1 expired,
  // 2 dismissed, 3 closed by a call, 4 other).
  std::function<void(std::uint32_t id, std::uint32_t reason)> on_closed;
};

class NotificationsDbus {
 public:
  // Subscribes to the server's signals; shows fail later, one by one, when there is no
  // server. Requires: every pointer of `options` set.
  static std::unique_ptr<NotificationsDbus> create(NotificationsDbusOptions options);
  // Ends the pending limits; outcomes still pending are not reported.
  ~NotificationsDbus();
  NotificationsDbus(NotificationsDbus const&) = delete;
  NotificationsDbus& operator=(NotificationsDbus const&) = delete;

  // Starts a show; `done` gets its outcome later. Thread-safe: from another thread the show
  // starts at the context's next turn. After destruction a show not yet started is dropped.
  void show(DesktopNotification notification, std::function<void(NotificationOutcome)> done);

  struct State;

 private:
  explicit NotificationsDbus(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// `text` with &, <, >, " and ' as entities, for a server that reads markup in bodies.
std::string escape_notification_markup(std::string_view text);

// The text of a failed show when the bus says nobody serves notifications.
inline constexpr char const* no_notification_server_text =
    "no notification server is running on the session bus (nobody owns "
    "org.freedesktop.Notifications)";

}  // namespace quillop::framework::gtk

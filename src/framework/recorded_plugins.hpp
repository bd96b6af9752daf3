#pragma once

// Plugins that need a screen, a keyboard grab or a signed update feed, none of which the
// headless backend has. Each records what it was asked, logs that it could not act, and
// answers as a user who did nothing would (a dialog is cancelled, a shortcut never fires).
// All are thread-safe.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace quillop::framework {

struct RecordedRequest {
  std::string what;
  std::string detail;
};

class RequestRecord {
 public:
  void add(RecordedRequest request);
  std::vector<RecordedRequest> all() const;
  boost::json::array to_json() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// One desktop notification: its title, its plain-text body and whether it plays the
// system's default notification sound.
struct NotificationRequest {
  std::string title;
  std::string body;
  enum class Sound { default_sound, silent } sound = Sound::default_sound;
};

// Whether a notification was shown, or why not.
using NotificationShown = std::expected<void, std::string>;
using NotificationDone = std::function<void(NotificationShown)>;

class Notifications {
 public:
  // Shows the request through the sink and reports its outcome to `done` (exactly once,
  // possibly later and on the main loop); without a sink (the headless backend) the request
  // is recorded, counts as shown and `done` runs at once on the calling thread.
  using Sink = std::function<void(NotificationRequest request, NotificationDone done)>;

  // Records the request ("what" the title, "detail" the body, and its sound) and shows it.
  // `done` may be empty. Any thread.
  void show(NotificationRequest request, NotificationDone done = {});
  RequestRecord const& record() const { return record_; }
  // Every request recorded: {"what", "detail", "sound": "default" or null when silent}.
  boost::json::array to_json() const;
  // For the backend; runs on the showing thread, outside the lock.
  void set_sink(Sink sink);

 private:
  RequestRecord record_;
  mutable std::mutex sink_mutex_;
  Sink sink_;  // guarded by sink_mutex_
  std::vector<NotificationRequest::Sound> sounds_;  // guarded by sink_mutex_, one per record
};

class Dialogs {
 public:
  // Records the dialog and answers as if it was cancelled (no choice).
  std::optional<std::string> ask(std::string kind, std::string title);
  RequestRecord const& record() const { return record_; }

 private:
  RequestRecord record_;
};

enum class ShortcutPhase { pressed, released };
using ShortcutHandler = std::function<void(ShortcutPhase)>;

// What grabs keys for real: the gtk backend attaches one (an X11 key grab). Main thread only.
class KeyGrabber {
 public:
  virtual ~KeyGrabber() = default;
  // Grabs the key of `accelerator` (already parsed by the caller); `handler` runs on the
  // main thread at each press and release. Fails with the refusal's text.
  virtual std::expected<void, std::string> grab(std::string const& accelerator, ShortcutHandler handler) = 0;
  // Lets go of the grab of `accelerator` (already parsed by the caller); others stay.
  virtual void ungrab(std::string const& accelerator) = 0;
  virtual void ungrab_all() = 0;
};

class GlobalShortcut {
 public:
  // Records the shortcut. With a grabber attached its key is grabbed, and `handler` runs on the
  // main thread at each press and release; headless nothing is grabbed, so it never fires.
  // Fails with the text of a refusal (an unreadable shortcut, a key another program holds).
  // With a grabber attached, call on the main thread.
  std::expected<void, std::string> register_shortcut(std::string accelerator, ShortcutHandler handler = {});
  // Ends the one registration whose combination `accelerator` names (compared as parsed, so
  // "CmdOrCtrl+M" ends "Ctrl+M"); fails with "the shortcut `…` is not registered" when none
  // does. Same thread rule as `register_shortcut`.
  std::expected<void, std::string> unregister_shortcut(std::string const& accelerator);
  void unregister_all();
  RequestRecord const& record() const { return record_; }

  // A press and release of a registered combination, as the keyboard would give them: the
  // headless stand-in's way to fire a shortcut. Runs the handler on the calling thread (the
  // main loop); fails as `unregister_shortcut` does when nothing is registered for it.
  std::expected<void, std::string> press(std::string const& accelerator);

  // For the backend, before the setup step.
  void attach_grabber(std::shared_ptr<KeyGrabber> grabber);

 private:
  struct Registration {
    std::string accelerator;
    ShortcutHandler handler;
  };

  RequestRecord record_;
  mutable std::mutex mutex_;
  std::shared_ptr<KeyGrabber> grabber_;     // guarded by mutex_
  std::vector<Registration> registrations_;  // guarded by mutex_
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  UpdaterConfig const& config() const { return config_; }

 private:
  UpdaterConfig const config_;
};

}  // namespace quillop::framework

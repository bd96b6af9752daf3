/*
 * Keeps in memory what was asked of notifications, dialogs and global shortcuts, and passes
 * notifications and shortcuts on to a sink or key grabber once a backend has attached one. The
 * sink, the grabber and the shortcut handlers are copied under the lock and called after it is
 * released, because they may call back into the same object and its mutex is not recursive.
 * Shortcuts are matched by their parsed combination, not by their spelling.
 */
#include "framework/recorded_plugins.hpp"

#include "framework/accelerator.hpp"
#include "framework/logging.hpp"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::framework {
namespace {

void log_headless(std::string_view plugin, std::string_view what) {
  if (auto* logger = general_logger())
    logger->log(LogLevel::info, fmt::format("[{}] headless backend: {} recorded, not performed", plugin, what));
}

}  // namespace

void RequestRecord::add(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

std::vector<RecordedRequest> RequestRecord::all() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

boost::json::array RequestRecord::to_json() const {
  boost::json::array out;
  // `all` returns a copy, so the lock is not held while the JSON is built.
  for (auto const& request : all()) {
    boost::json::object entry;
    entry["what"] = request.what;
    entry["detail"] = request.detail;
    out.push_back(std::move(entry));
  }
  return out;
}

void Notifications::show(NotificationRequest request, NotificationDone done) {
  Sink sink;
  {
    std::lock_guard lock(sink_mutex_);
    sink = sink_;
    // Recorded under the lock so that the sounds stay in the records' order.
    record_.add({request.title, request.body});
    sounds_.push_back(request.sound);
  }
  if (!sink) {
    log_headless("notification", fmt::format("notification '{}'", request.title));
    // The lock is already released here, so `done` may itself show another notification.
    if (done) done({});
    return;
  }
  sink(std::move(request), std::move(done));
}

boost::json::array Notifications::to_json() const {
  std::vector<RecordedRequest> requests;
  std::vector<NotificationRequest::Sound> sounds;
  {
    // `show` appends to both lists under this same lock, so entry i of one belongs to entry i of
    // the other. The record's own mutex is taken inside it, in the same order as in `show`; the
    // reverse order could deadlock.
    std::lock_guard lock(sink_mutex_);
    requests = record_.all();
    sounds = sounds_;
  }
  boost::json::array out;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    bool const silent = i < sounds.size() && sounds[i] == NotificationRequest::Sound::silent;
    out.push_back(boost::json::object{{"what", requests[i].what},
                                      {"detail", requests[i].detail},
                                      {"sound", silent ? boost::json::value(nullptr) : boost::json::value("default")}});
  }
  return out;
}

void Notifications::set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

std::optional<std::string> Dialogs::ask(std::string kind, std::string title) {
  // Logged first, since the next line moves both strings away.
  log_headless("dialog", fmt::format("{} dialog '{}'", kind, title));
  record_.add({std::move(kind), std::move(title)});
  return std::nullopt;
}

namespace {

// The registration whose combination is that of `accelerator`, or the end.
template <class Registrations>
auto find_registration(Registrations& registrations, Accelerator const& wanted) {
  // Stored texts are parsed anew at each search. When a combination was registered twice, the
  // earlier registration is found.
  return std::find_if(registrations.begin(), registrations.end(), [&](auto const& registration) {
    auto parsed = parse_accelerator(registration.accelerator);
    return parsed && *parsed == wanted;
  });
}

std::string not_registered(std::string_view accelerator) {
  return fmt::format("the shortcut `{}` is not registered", accelerator);
}

}  // namespace

std::expected<void, std::string> GlobalShortcut::register_shortcut(std::string accelerator, ShortcutHandler handler) {
  // Parsing only validates here; the text is stored as the caller wrote it.
  if (auto parsed = parse_accelerator(accelerator); !parsed) return std::unexpected(parsed.error());
  std::shared_ptr<KeyGrabber> grabber;
  {
    std::lock_guard lock(mutex_);
    grabber = grabber_;
  }
  // Recorded before the grab is tried, so a refused shortcut appears in the record but not among
  // the registrations.
  record_.add({"register", accelerator});
  if (!grabber) {
    log_headless("global-shortcut", fmt::format("shortcut '{}'", accelerator));
  } else if (auto grabbed = grabber->grab(accelerator, handler); !grabbed) {
    return grabbed;
  }
  std::lock_guard lock(mutex_);
  registrations_.push_back({std::move(accelerator), std::move(handler)});
  return {};
}

std::expected<void, std::string> GlobalShortcut::unregister_shortcut(std::string const& accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return std::unexpected(parsed.error());
  std::shared_ptr<KeyGrabber> grabber;
  std::string registered;
  {
    std::lock_guard lock(mutex_);
    auto found = find_registration(registrations_, *parsed);
    if (found == registrations_.end()) return std::unexpected(not_registered(accelerator));
    // The grabber must get the text it was given at registration, which may be spelled differently
    // from `accelerator`. It is copied before `erase` invalidates `found`.
    registered = found->accelerator;
    registrations_.erase(found);
    grabber = grabber_;
  }
  record_.add({"unregister", accelerator});
  if (grabber) grabber->ungrab(registered);
  return {};
}

void GlobalShortcut::unregister_all() {
  std::shared_ptr<KeyGrabber> grabber;
  {
    std::lock_guard lock(mutex_);
    grabber = grabber_;
    registrations_.clear();
  }
  record_.add({"unregister_all", ""});
  // Called even when nothing was registered.
  if (grabber) grabber->ungrab_all();
}

std::expected<void, std::string> GlobalShortcut::press(std::string const& accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return std::unexpected(parsed.error());
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto found = find_registration(registrations_, *parsed);
    if (found == registrations_.end()) return std::unexpected(not_registered(accelerator));
    // A copy, so that a handler which unregisters its own shortcut on `pressed` stays alive and
    // still gets `released`.
    handler = found->handler;
  }
  // Outside the lock: the handler may register or unregister.
  if (handler) {
    handler(ShortcutPhase::pressed);
    handler(ShortcutPhase::released);
  }
  return {};
}

// Stores the pointer and no more: shortcuts registered earlier are not grabbed afterwards.
void GlobalShortcut::attach_grabber(std::shared_ptr<KeyGrabber> grabber) {
  std::lock_guard lock(mutex_);
  grabber_ = std::move(grabber);
}

}  // namespace quillop::framework

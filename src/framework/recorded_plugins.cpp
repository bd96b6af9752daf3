#include "framework/recorded_plugins.hpp"

#include "framework/accelerator.hpp"
#include "framework/logging.hpp"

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
  for (auto const& request : all()) {
    boost::json::object entry;
    entry["what"] = request.what;
    entry["detail"] = request.detail;
    out.push_back(std::move(entry));
  }
  return out;
}

void Notifications::show(std::string title, std::string body) {
  Sink sink;
  {
    std::lock_guard lock(sink_mutex_);
    sink = sink_;
  }
  record_.add({title, body});
  if (!sink) {
    log_headless("notification", fmt::format("notification '{}'", title));
    return;
  }
  sink(std::move(title), std::move(body));
}

void Notifications::set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

std::optional<std::string> Dialogs::ask(std::string kind, std::string title) {
  log_headless("dialog", fmt::format("{} dialog '{}'", kind, title));
  record_.add({std::move(kind), std::move(title)});
  return std::nullopt;
}

std::expected<void, std::string> GlobalShortcut::register_shortcut(std::string accelerator, ShortcutHandler handler) {
  if (auto parsed = parse_accelerator(accelerator); !parsed) return std::unexpected(parsed.error());
  std::shared_ptr<KeyGrabber> grabber;
  {
    std::lock_guard lock(mutex_);
    grabber = grabber_;
  }
  record_.add({"register", accelerator});
  if (!grabber) {
    log_headless("global-shortcut", fmt::format("shortcut '{}'", accelerator));
    return {};
  }
  return grabber->grab(accelerator, std::move(handler));
}

void GlobalShortcut::unregister_all() {
  std::shared_ptr<KeyGrabber> grabber;
  {
    std::lock_guard lock(mutex_);
    grabber = grabber_;
  }
  record_.add({"unregister_all", ""});
  if (grabber) grabber->ungrab_all();
}

void GlobalShortcut::attach_grabber(std::shared_ptr<KeyGrabber> grabber) {
  std::lock_guard lock(mutex_);
  grabber_ = std::move(grabber);
}

}  // namespace quillop::framework

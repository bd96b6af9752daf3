#include "framework/recorded_plugins.hpp"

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
  log_headless("notification", fmt::format("notification '{}'", title));
  record_.add({std::move(title), std::move(body)});
}

std::optional<std::string> Dialogs::ask(std::string kind, std::string title) {
  log_headless("dialog", fmt::format("{} dialog '{}'", kind, title));
  record_.add({std::move(kind), std::move(title)});
  return std::nullopt;
}

void GlobalShortcut::register_shortcut(std::string accelerator) {
  log_headless("global-shortcut", fmt::format("shortcut '{}'", accelerator));
  record_.add({"register", std::move(accelerator)});
}

void GlobalShortcut::unregister_all() { record_.add({"unregister_all", ""}); }

}  // namespace quillop::framework

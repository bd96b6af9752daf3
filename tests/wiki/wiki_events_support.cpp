/*
 * Collects the events emitted through the logger in memory, under one mutex, so tests can read
 * back the payloads sent under a name.
 */
#include "wiki_events_support.hpp"

namespace quillop::test_support {

std::expected<void, std::string> RecordingEventSink::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), std::string(payload_json));
  return {};
}

std::vector<std::string> RecordingEventSink::payloads_of(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto const& [name, payload] : events_)
    if (name == event) out.push_back(payload);
  return out;
}

RecordingEventSink& wiki_events() {
  // A static local is initialised once even if threads race here, so init_app_handle runs a single
  // time.
  static std::shared_ptr<RecordingEventSink> const sink = [] {
    auto made = std::make_shared<RecordingEventSink>();
    log::init_app_handle(made);
    return made;
  }();
  return *sink;
}

}  // namespace quillop::test_support

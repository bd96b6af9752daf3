#pragma once

// The one application handle of the wiki test program: it records every event sent through
// it. The handle is set once per process, so every test of the program shares this sink;
// tests tell their events apart by the workspace path in the event name.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logger.hpp"

namespace quillop::test_support {

class RecordingEventSink final : public log::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  // The payloads of the events named exactly `event`, oldest first.
  std::vector<std::string> payloads_of(std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Installs the sink as the application handle on first use and answers it.
RecordingEventSink& wiki_events();

}  // namespace quillop::test_support

/*
 * Keeps the events sent through the process-wide log handle in one mutex-guarded list that tests
 * read or empty. Nothing is recorded before install_app_events has put the sink in place as that
 * handle.
 */
#include "wiki/app_events_support.hpp"

#include <memory>
#include <mutex>

#include "log/logger.hpp"

namespace quillop::wiki_test {
namespace {

class RecordingSink final : public log::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::string(payload_json)});
    return {};
  }
  // Hands out a copy made under the lock, so a caller can walk it while other threads go on
  // emitting.
  std::vector<SentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
};

// Never destroyed: the runtime's threads may still send while statics are destroyed.
std::shared_ptr<RecordingSink> const& sink() {
  static auto* handle = new std::shared_ptr<RecordingSink>(std::make_shared<RecordingSink>());
  return *handle;
}

}  // namespace

bool install_app_events() {
  // A later call finds the handle set and skips the install; the pointer comparison then tells
  // this sink from a foreign one.
  if (!log::app_handle()) log::init_app_handle(sink());
  return log::app_handle() == sink();
}

std::vector<SentEvent> app_events() { return sink()->events(); }

void clear_app_events() { sink()->clear(); }

}  // namespace quillop::wiki_test

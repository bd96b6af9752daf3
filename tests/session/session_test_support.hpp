#pragma once

// Helpers the session tests share: a scratch home folder with its data folder, an event sink
// that records what is emitted, and a capture of the unified log. The program runs with HOME
// pointing at a temporary folder of its own (set before main).

#include "support/log_capture.hpp"
#include "log/logger.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quillop::session::testing {

// A fresh home folder with an empty `.quillop` in it, removed with the object.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(ScratchHome const&) = delete;
  ScratchHome& operator=(ScratchHome const&) = delete;
  std::filesystem::path const& path() const { return path_; }
  std::filesystem::path data_dir() const { return path_ / ".quillop"; }
  std::filesystem::path sessions_json() const { return data_dir() / "sessions.json"; }
  std::filesystem::path sessions_dir() const { return data_dir() / "sessions"; }

 private:
  std::filesystem::path path_;
};

void write_file(std::filesystem::path const& path, std::string const& content);
void append_file(std::filesystem::path const& path, std::string const& content);
std::string read_file(std::filesystem::path const& path);

struct EmittedEvent {
  std::string name;
  std::string payload;
};

class RecordingSink final : public log::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override;
  std::vector<EmittedEvent> events() const;
  std::size_t count() const;
  // Waits up to `patience` until at least `count` events have been emitted.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds patience) const;
  // From now on `emit` fails with this text (and records nothing).
  void fail_with(std::string text);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::string failure_;
};

using test_support::LogCapture;

}  // namespace quillop::session::testing

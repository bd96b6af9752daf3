#pragma once

// Helpers the session tests share: a scratch home folder with its data folder, an event sink
// that records what is emitted, and a capture of the unified log. The program runs with HOME
// pointing at a temporary folder of its own (set before main).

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

// Every message of the unified log from construction on.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;
  std::vector<std::pair<log::LogLevel, std::string>> lines() const;
  std::size_t count(log::LogLevel level, std::string_view text) const;
  // Waits up to `patience` for `count` lines of `level` that contain `text`.
  bool wait_for(log::LogLevel level, std::string_view text, std::chrono::milliseconds patience,
                std::size_t count = 1) const;
};

}  // namespace quillop::session::testing

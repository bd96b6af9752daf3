#pragma once

// Collects what reaches the general logger while the object lives.

#include "log/logger.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillop::test_support {

class GeneralLogCapture {
 public:
  GeneralLogCapture() {
    log::set_general_logger([this](log::LogLevel level, std::string_view message) {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(level, std::string(message));
    });
  }
  ~GeneralLogCapture() { log::set_general_logger(nullptr); }
  GeneralLogCapture(GeneralLogCapture const&) = delete;
  GeneralLogCapture& operator=(GeneralLogCapture const&) = delete;

  std::vector<std::pair<log::LogLevel, std::string>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // The messages that begin with `prefix`.
  std::vector<std::string> starting_with(std::string_view prefix) const {
    std::vector<std::string> found;
    for (auto const& [level, message] : messages())
      if (message.starts_with(prefix)) found.push_back(message);
    return found;
  }

  // Waits (bounded) until `count` messages have arrived.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (messages().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<log::LogLevel, std::string>> messages_;
};

}  // namespace quillop::test_support

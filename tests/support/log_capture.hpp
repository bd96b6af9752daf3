#pragma once

// Collects every message that reaches the general logger while the object lives (one at a
// time per program). The messages are kept in storage that is never destroyed: output relays
// and watcher threads may still log while a test program runs its static destructors.

#include "log/logger.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillop::test_support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  std::vector<std::pair<log::LogLevel, std::string>> lines() const;
  // When each of `lines()` reached the logger, in the same order: a waiter may wake long
  // after a line came.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;
  bool contains(std::string_view text) const;
  // Lines that contain `text` (of `level`, in the second form).
  std::size_t count(std::string_view text) const;
  std::size_t count(log::LogLevel level, std::string_view text) const;
  // The level of the first line that contains `text`.
  std::optional<log::LogLevel> level_of(std::string_view text) const;
  // The lines that begin with `prefix`.
  std::vector<std::string> starting_with(std::string_view prefix) const;

  // Waits up to `patience` for a line that contains `text`.
  bool wait_for(std::string_view text, std::chrono::milliseconds patience = std::chrono::seconds(10)) const;
  // Waits up to `patience` for `wanted` lines of `level` that contain `text`.
  bool wait_for(log::LogLevel level, std::string_view text, std::chrono::milliseconds patience,
                std::size_t wanted = 1) const;
  // Waits up to `patience` until `wanted` lines have arrived.
  bool wait_for_lines(std::size_t wanted, std::chrono::milliseconds patience = std::chrono::seconds(5)) const;
};

}  // namespace quillop::test_support

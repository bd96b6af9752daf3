/*
 * Routes the general logger into one process-wide store and answers questions about it. The logger
 * callback appends under the store's mutex and then wakes waiters; the queries work on a copy of
 * the lines, while the waits test the live list under the lock.
 */
#include "support/log_capture.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace quillop::test_support {
namespace {

// lines and arrivals grow and are cleared together under mutex, so index i means the same message
// in both.
struct Captured {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<log::LogLevel, std::string>> lines;
  std::vector<std::chrono::steady_clock::time_point> arrivals;  // one per line
};

Captured& captured() {
  static auto* state = new Captured;
  return *state;
}

bool wait_until(std::chrono::milliseconds patience,
                std::function<bool(std::vector<std::pair<log::LogLevel, std::string>> const&)> const& done) {
  auto& state = captured();
  std::unique_lock lock(state.mutex);
  // The predicate runs with the mutex held, so done must use the list it is given: calling lines()
  // or count() from it would lock the same mutex again. On a timeout the result is the predicate's
  // final value.
  return state.changed.wait_for(lock, patience, [&] { return done(state.lines); });
}

}  // namespace

LogCapture::LogCapture() {
  {
    // Emptied before the logger is installed, so a message that arrives right after installation
    // is not wiped.
    std::lock_guard lock(captured().mutex);
    captured().lines.clear();
    captured().arrivals.clear();
  }
  log::set_general_logger([](log::LogLevel level, std::string_view message) {
    auto& state = captured();
    {
      std::lock_guard lock(state.mutex);
      state.lines.emplace_back(level, std::string(message));
      state.arrivals.push_back(std::chrono::steady_clock::now());
    }
    state.changed.notify_all();
  });
}

// The store keeps its lines; the next capture's constructor clears them.
LogCapture::~LogCapture() { log::set_general_logger({}); }

std::vector<std::pair<log::LogLevel, std::string>> LogCapture::lines() const {
  std::lock_guard lock(captured().mutex);
  return captured().lines;
}

std::vector<std::chrono::steady_clock::time_point> LogCapture::arrivals() const {
  std::lock_guard lock(captured().mutex);
  return captured().arrivals;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t LogCapture::count(std::string_view text) const {
  std::size_t found = 0;
  // Adds one per matching line, however often the text occurs in it; an empty text matches every
  // line.
  for (auto const& [level, line] : lines()) found += line.find(text) != std::string::npos;
  return found;
}

std::size_t LogCapture::count(log::LogLevel level, std::string_view text) const {
  std::size_t found = 0;
  for (auto const& [line_level, line] : lines()) found += line_level == level && line.find(text) != std::string::npos;
  return found;
}

std::optional<log::LogLevel> LogCapture::level_of(std::string_view text) const {
  for (auto const& [level, line] : lines())
    if (line.find(text) != std::string::npos) return level;
  return std::nullopt;
}

std::vector<std::string> LogCapture::starting_with(std::string_view prefix) const {
  std::vector<std::string> found;
  for (auto const& [level, line] : lines())
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds patience) const {
  // Lines captured before the call count too, so a message that has already come ends the wait at
  // once.
  return wait_until(patience, [&](auto const& lines) {
    for (auto const& [level, line] : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  });
}

bool LogCapture::wait_for(log::LogLevel level, std::string_view text, std::chrono::milliseconds patience,
                          std::size_t wanted) const {
  return wait_until(patience, [&](auto const& lines) {
    std::size_t found = 0;
    for (auto const& [line_level, line] : lines) found += line_level == level && line.find(text) != std::string::npos;
    return found >= wanted;
  });
}

bool LogCapture::wait_for_lines(std::size_t wanted, std::chrono::milliseconds patience) const {
  // Counts lines of all levels since the capture began, not just those that arrive during the
  // wait.
  return wait_until(patience, [&](auto const& lines) { return lines.size() >= wanted; });
}

}  // namespace quillop::test_support

#pragma once

// The shell plugin's "open": hands a URL or a path to the desktop's opener (`xdg-open` unless
// told otherwise), spawned with an argument vector (no shell sees the text) in its own process
// group, with default signal dispositions and the program's own standard streams. Each opener
// is reaped by the plugin's waiter, one named thread the plugin owns (started with the first
// open), so none stays behind as a zombie. What the opener starts in turn is the user's: the
// plugin never ends it.
//
// Thread-safety: `open` may be called from any thread.

#include "framework/timings.hpp"
#include "runtime/clock.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace quillop::framework {

class ShellOpen {
 public:
  // The opener's spawn is timed with `timings` on `clock` (the application's, from its
  // context); `clock` must outlive the plugin.
  explicit ShellOpen(std::string program = "xdg-open", process::Timings timings = {},
                     runtime::Clock& clock = runtime::system_clock());
  // Stops the waiter; openers still running are left to end on their own.
  ~ShellOpen();
  ShellOpen(ShellOpen const&) = delete;
  ShellOpen& operator=(ShellOpen const&) = delete;

  std::string const& program() const { return program_; }

  // Starts the opener with `target` as its only argument and answers at once. Fails with the
  // system's text when the opener cannot be started; what it does with the target is its own
  // business.
  std::expected<void, std::string> open(std::string const& target) const;

 private:
  class Waiter;

  std::string program_;
  process::Timings const timings_;
  runtime::Clock& clock_;
  mutable std::mutex waiter_mutex_;
  mutable std::unique_ptr<Waiter> waiter_;  // guarded by waiter_mutex_; made by the first open
};

}  // namespace quillop::framework

#pragma once

// The bound on the exit. Once the exit has begun, the watchdog gives it a fixed time on its
// own thread; when the exit has not finished by then (a body that never reaches its next
// cancellation check, a child that will not end), the expiry runs there: in the application
// it writes the unclean-exit record and ends the process, leaving `app.lock` as a crash
// does, since work may still be running. An exit that finishes in time says so with
// `finish`, and the expiry never runs.
//
// Thread-safety: `finish` may be called from any thread, once.

#include "runtime/clock.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quillop::app {

class ExitWatchdog {
 public:
  using Expiry = std::function<void()>;

  // Starts the watch: the exit must finish within `budget` of now on `clock`.
  ExitWatchdog(runtime::Clock& clock, std::chrono::milliseconds budget, Expiry expiry);
  // Ends the watch (the expiry does not start after this) and joins its thread.
  ~ExitWatchdog();
  ExitWatchdog(ExitWatchdog const&) = delete;
  ExitWatchdog& operator=(ExitWatchdog const&) = delete;

  // The exit has finished: true when that was in time, so the expiry will never run; false
  // when the expiry started first, after waiting for it to return (in the application it
  // does not: it ends the process).
  bool finish();

 private:
  enum class Phase { watching, finished, expiring, expired };
  std::mutex mutex_;
  std::condition_variable expired_;
  Phase phase_ = Phase::watching;  // guarded by mutex_
  std::jthread thread_;            // last: stopped and joined before the members above go
};

}  // namespace quillop::app

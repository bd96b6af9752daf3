#pragma once

// The framework's event loop: the main thread runs posted work in order until the loop is
// asked to stop. Any thread may post; only the main thread executes the work, so everything
// the framework calls "on the main thread" is serialised through here.
//
// Two ways to drive it. The headless backend calls `run`, which waits on a condition
// variable; after each item it first watches the queue for a short while (below). A toolkit backend runs its own loop instead: it asks for `wakeup_descriptor`
// (an eventfd that is readable while work is queued or a stop is pending), watches it, and
// calls `run_pending` from its loop on the main thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quillop::framework {

// How long `run` watches the queue after an item before it sleeps. A client's next request
// often follows its answer within tens of microseconds (a script's calls in turn), and waking a
// sleeping thread costs as much again on a virtual machine with idle cores; the watch spends
// that CPU only right after work, never while the loop is idle, and ends at a post or a stop.
inline constexpr std::chrono::microseconds kMainLoopWatchAfterWork{100};

// Shared by every thread: `post` and `stop` are thread-safe; `run` (or `bind_main_thread`
// followed by `run_pending` calls) is used by one thread, the one that becomes the main thread.
class MainLoop {
 public:
  // `watch_after_work`: how long `run` watches the queue after an item; zero sleeps at once.
  explicit MainLoop(std::chrono::microseconds watch_after_work = kMainLoopWatchAfterWork)
      : watch_after_work_(watch_after_work) {}
  ~MainLoop();
  MainLoop(MainLoop const&) = delete;
  MainLoop& operator=(MainLoop const&) = delete;

  // Queues `work` to run on the main thread. Work posted after `stop` is dropped.
  void post(std::function<void()> work);

  // Runs posted work until `stop`; work already queued when `stop` is called still runs.
  void run();

  // Asks `run` to return after the work queued so far.
  void stop();

  // True on the main thread while the loop is driven.
  bool is_main_thread() const;

  // For a toolkit loop: an eventfd (owned by the loop, O_CLOEXEC | O_NONBLOCK) that is made
  // readable by every post and by `stop`. Returns -1 when the system refuses one.
  int wakeup_descriptor();
  // Makes the calling thread the main thread, until `unbind_main_thread`.
  void bind_main_thread();
  void unbind_main_thread();
  // Clears the descriptor's readiness and runs the work queued at the time of the call (work
  // those items post waits for the next call, so the toolkit's own events interleave).
  // Returns false once a stop was asked and nothing is left: the toolkit loop should end.
  bool run_pending();

 private:
  void signal_locked();
  // Returns once work is queued or a stop was asked, or when the watch is over.
  void watch_for_work() const;

  std::chrono::microseconds const watch_after_work_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread::id main_thread_;
  int wakeup_fd_ = -1;  // guarded by mutex_
  // Written under mutex_, read without it by the watch: work is queued or a stop was asked.
  std::atomic<bool> attention_{false};
};

}  // namespace quillop::framework

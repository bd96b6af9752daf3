#pragma once

// The framework's event loop: the main thread runs posted work in order until the loop is
// asked to stop. Any thread may post; only the thread inside `run` executes the work, so
// everything the framework calls "on the main thread" is serialised through here.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quillop::framework {

// Shared by every thread: `post` and `stop` are thread-safe; `run` is called once, by the
// thread that becomes the main thread.
class MainLoop {
 public:
  MainLoop() = default;
  MainLoop(MainLoop const&) = delete;
  MainLoop& operator=(MainLoop const&) = delete;

  // Queues `work` to run on the main thread. Work posted after `stop` is dropped.
  void post(std::function<void()> work);

  // Runs posted work until `stop`; work already queued when `stop` is called still runs.
  void run();

  // Asks `run` to return after the work queued so far.
  void stop();

  // True on the thread inside `run`.
  bool is_main_thread() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread::id main_thread_;
};

}  // namespace quillop::framework

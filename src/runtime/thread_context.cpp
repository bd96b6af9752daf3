#include "runtime/thread_context.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quillop::runtime {

namespace asio = boost::asio;

struct ThreadContext::Parts {
  explicit Parts(std::chrono::milliseconds grace) : grace(grace) {}

  std::chrono::milliseconds const grace;
  // One thread: the context then keeps the posts made on it in that thread's own queue.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};

  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;  // guarded by mutex: the thread's run has returned
  std::jthread thread;
};

ThreadContext::ThreadContext(std::string name, std::chrono::milliseconds grace)
    : parts_(std::make_unique<Parts>(grace)) {
  parts_->thread = std::jthread([parts = parts_.get(), name = std::move(name)] {
    auto const truncated = name.substr(0, 15);
    pthread_setname_np(pthread_self(), truncated.c_str());
    parts->io.run();
    {
      std::lock_guard lock(parts->mutex);
      parts->ended = true;
    }
    parts->ended_changed.notify_all();
  });
}

ThreadContext::~ThreadContext() {
  // Ask: without the guard the run returns once the last task and operation are done. Then
  // insist after the grace: what is left is destroyed with the context, unrun.
  parts_->work.reset();
  {
    std::unique_lock lock(parts_->mutex);
    if (!parts_->ended_changed.wait_for(lock, parts_->grace, [this] { return parts_->ended; }))
      parts_->io.stop();
  }
  parts_->thread.join();
}

asio::any_io_executor ThreadContext::executor() const {
  return parts_->io.get_executor();
}

bool ThreadContext::running_here() const {
  return parts_->io.get_executor().running_in_this_thread();
}

}  // namespace quillop::runtime

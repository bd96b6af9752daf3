#include "runtime/thread_context.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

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
  // Hand-overs from other threads still inside the context's queue code. A thread that posts
  // the last handler here wakes the context's thread after it has let go of the queue's lock,
  // so the handler may already have run, and the run returned, while that thread is still
  // signalling: the context must not go before it has left.
  std::atomic<std::size_t> handing_over{0};
};

namespace {

// The context's executor, counting each hand-over while it runs (see `handing_over`). Every
// property is the inner executor's; a required or preferred one gives the same wrapper
// around the inner executor's answer.
template <class Inner>
class CountedExecutor {
 public:
  CountedExecutor(std::atomic<std::size_t>* handing_over, Inner inner) noexcept
      : handing_over_(handing_over), inner_(std::move(inner)) {}

  template <class Property>
    requires asio::can_query<Inner const&, Property>::value
  decltype(auto) query(Property const& property) const noexcept {
    return asio::query(inner_, property);
  }

  template <class Property>
    requires asio::can_require<Inner const&, Property>::value
  auto require(Property const& property) const noexcept {
    using Required = std::decay_t<decltype(asio::require(inner_, property))>;
    return CountedExecutor<Required>(handing_over_, asio::require(inner_, property));
  }

  template <class Property>
    requires asio::can_prefer<Inner const&, Property>::value
  auto prefer(Property const& property) const noexcept {
    using Preferred = std::decay_t<decltype(asio::prefer(inner_, property))>;
    return CountedExecutor<Preferred>(handing_over_, asio::prefer(inner_, property));
  }

  template <class Function>
  void execute(Function&& function) const {
    handing_over_->fetch_add(1, std::memory_order_relaxed);
    struct Leave {
      std::atomic<std::size_t>& count;
      ~Leave() { count.fetch_sub(1, std::memory_order_release); }
    } leave{*handing_over_};
    inner_.execute(std::forward<Function>(function));
  }

  friend bool operator==(CountedExecutor const& a, CountedExecutor const& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(CountedExecutor const& a, CountedExecutor const& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class CountedExecutor;

  std::atomic<std::size_t>* handing_over_;
  Inner inner_;
};

}  // namespace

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
  // Whoever handed over the last handlers has left the queue's code before the context goes.
  while (parts_->handing_over.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

asio::any_io_executor ThreadContext::executor() const {
  return CountedExecutor(&parts_->handing_over, parts_->io.get_executor());
}

asio::io_context& ThreadContext::io_context() const { return parts_->io; }

bool ThreadContext::running_here() const {
  return parts_->io.get_executor().running_in_this_thread();
}

}  // namespace quillop::runtime

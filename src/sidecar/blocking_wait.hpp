#pragma once
// For the sidecar steps that still run as blocking jobs (a start spawns its child and keeps
// registry state under the registry's std::mutex): runs a coroutine on the runtime and blocks
// the calling thread until it ends. The coroutine itself holds no thread while it waits on a
// sidecar; the thread that waits is the one the blocking job already has.
//
// Requires: called on a blocking-pool thread or a thread of its own, never on a runtime
// worker (the coroutine may need the very worker it would block), and with no lock held that
// the coroutine or the runtime's workers take.
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillop::sidecar {

namespace detail {

// Where the coroutine leaves its answer for the waiting thread. Only values cross between the
// two threads, never an exception object: its message would be shared by both.
template <class T>
class Handoff {
 public:
  // The first answer counts.
  void finish(std::expected<T, std::string> answer) {
    {
      std::lock_guard lock(mutex_);
      if (answer_) return;
      answer_.emplace(std::move(answer));
    }
    done_.notify_all();
  }

  std::expected<T, std::string> wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return answer_.has_value(); });
    return std::move(*answer_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::expected<T, std::string>> answer_;  // guarded by mutex_
};

// A coroutine parameter, so it goes with the frame: a frame the runtime destroys unrun, or
// before its body answered, still lets the waiter go.
template <class T>
struct HandoffOwner {
  std::shared_ptr<Handoff<T>> handoff;
  explicit HandoffOwner(std::shared_ptr<Handoff<T>> handoff) : handoff(std::move(handoff)) {}
  HandoffOwner(HandoffOwner&&) noexcept = default;
  HandoffOwner& operator=(HandoffOwner&&) = delete;
  ~HandoffOwner() {
    if (handoff) handoff->finish(std::unexpected(std::string("the runtime stopped before the wait ended")));
  }
};

template <class T>
boost::asio::awaitable<void> fulfil(HandoffOwner<T> owner, boost::asio::awaitable<T> task) {
  try {
    T value = co_await std::move(task);
    owner.handoff->finish(std::move(value));
  } catch (std::exception const& failure) {
    owner.handoff->finish(std::unexpected(std::string(failure.what())));
  } catch (...) {
    owner.handoff->finish(std::unexpected(std::string("the wait ended by an unknown failure")));
  }
}

template <class T>
std::expected<T, std::string> wait_for_task(runtime::Runtime& runtime, boost::asio::awaitable<T> task) {
  auto handoff = std::make_shared<Handoff<T>>();
  HandoffOwner<T> owner(handoff);
  runtime.spawn(fulfil(std::move(owner), std::move(task)));
  return handoff->wait();
}

}  // namespace detail

// `task`'s value, or the text of what ended it otherwise: its exception's (an aborted task's
// included), or "the runtime stopped before the wait ended" when the runtime dropped it unrun.
template <class T>
std::expected<T, std::string> run_and_wait(runtime::Runtime& runtime, boost::asio::awaitable<T> task) {
  return detail::wait_for_task(runtime, std::move(task));
}

// The same for a task that answers an expected with a text error: what ended it otherwise
// becomes that error.
template <class U>
std::expected<U, std::string> run_and_wait(runtime::Runtime& runtime,
                                           boost::asio::awaitable<std::expected<U, std::string>> task) {
  auto waited = detail::wait_for_task(runtime, std::move(task));
  if (!waited) return std::unexpected(std::move(waited.error()));
  return std::move(*waited);
}

}  // namespace quillop::sidecar

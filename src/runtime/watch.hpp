#pragma once

// A watch cell: one writer publishes the latest value, any number of readers see it.
//
// Readers do not queue values: `borrow()` shows the current one, `changed()` waits until a
// value newer than the last one this receiver marked seen is published (and marks it seen).
// When the sender is gone and nothing newer is left, `changed()` gives `Closed`; the last
// value stays readable.
//
// `Borrowed` holds the cell's internal lock: keep it short and never across a `co_await`.
//
// Thread-safety: the sender and each receiver may be used from different threads at once;
// a single receiver by one coroutine at a time (copy it to share).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/channel_error.hpp"
#include "runtime/wait_list.hpp"

namespace quillop::runtime {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

namespace detail {

template <class T>
struct WatchState final : WaitOwner {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  void give_back(WaitNode&, Wakeups&) override {}
  void after_cancel(Wakeups&) override {}

  std::mutex mutex;
  // Guarded by mutex.
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WaitList waiting{mutex, this};
};

}  // namespace detail

template <class T>
class Borrowed {
 public:
  T const& operator*() const { return *value_; }
  T const* operator->() const { return value_; }

 private:
  template <class U>
  friend class WatchReceiver;
  template <class U>
  friend class WatchSender;
  Borrowed(std::unique_lock<std::mutex> lock, T const* value) : lock_(std::move(lock)), value_(value) {}
  std::unique_lock<std::mutex> lock_;
  T const* value_;
};

template <class T>
class WatchReceiver {
 public:
  Borrowed<T> borrow() const {
    std::unique_lock lock(state_->mutex);
    return Borrowed<T>(std::move(lock), &state_->value);
  }
  // Shows the current value and marks it seen.
  Borrowed<T> borrow_and_update() {
    std::unique_lock lock(state_->mutex);
    seen_ = state_->version;
    return Borrowed<T>(std::move(lock), &state_->value);
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for a value newer than the last seen; Closed when none can come.
  boost::asio::awaitable<std::expected<void, Closed>> changed() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return std::expected<void, Closed>{};
        }
        if (state->sender_gone) co_return std::unexpected(Closed{});
      }
      co_await detail::suspend([&](detail::WaitNode& node) {
        std::lock_guard lock(state->mutex);
        if (state->version != seen_ || state->sender_gone) return true;
        state->waiting.push(node);
        return false;
      });
    }
  }

 private:
  template <class U>
  friend class WatchSender;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(WatchSender const&) = delete;
  WatchSender& operator=(WatchSender const&) = delete;
  ~WatchSender() { close(); }

  // Publishes `value` and wakes every waiting receiver.
  void send(T value) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiting.grant_all(wakeups);
  }
  Borrowed<T> borrow() const {
    std::unique_lock lock(state_->mutex);
    return Borrowed<T>(std::move(lock), &state_->value);
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  void close() {
    auto state = std::move(state_);
    if (!state) return;
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->waiting.grant_all(wakeups);
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// The receiver starts having seen `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace quillop::runtime

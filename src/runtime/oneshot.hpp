#pragma once

// A one-shot channel: one value from one sender to one receiver.
//
// `send` hands the value over (or back, if the receiver is gone). Dropping the sender
// without sending closes the channel: the receiver's `recv` then gives `Closed`.
//
// Cancellation: a cancelled `recv` throws system_error(operation_aborted) and loses nothing;
// the value stays for a later `recv`.
//
// Thread-safety: the sender and the receiver may each be used from a different thread.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/channel_error.hpp"
#include "runtime/wait_list.hpp"

namespace quillop::runtime {

namespace detail {

template <class T>
struct OneshotState final : WaitOwner {
  void give_back(WaitNode&, Wakeups&) override {}
  void after_cancel(Wakeups&) override {}

  std::mutex mutex;
  // Guarded by mutex.
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList receiver_waiting{mutex, this};
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(OneshotSender const&) = delete;
  OneshotSender& operator=(OneshotSender const&) = delete;
  ~OneshotSender() { close(); }

  // Delivers `value`; gives it back when the receiver is gone. Consumes the sender.
  std::expected<void, T> send(T value) && {
    auto state = std::move(state_);
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return std::unexpected(std::move(value));
    state->value.emplace(std::move(value));
    state->receiver_waiting.grant_all(wakeups);
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void close() {
    auto state = std::move(state_);
    if (!state) return;
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->receiver_waiting.grant_all(wakeups);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(OneshotReceiver const&) = delete;
  OneshotReceiver& operator=(OneshotReceiver const&) = delete;
  ~OneshotReceiver() { close(); }

  // The value, or Closed when the sender went without sending (or it was taken already).
  boost::asio::awaitable<std::expected<T, Closed>> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->value) {
          auto value = std::move(*state->value);
          state->value.reset();
          co_return value;
        }
        if (state->sender_gone) co_return std::unexpected(Closed{});
      }
      co_await detail::suspend([&](detail::WaitNode& node) {
        std::lock_guard lock(state->mutex);
        if (state->value || state->sender_gone) return true;
        state->receiver_waiting.push(node);
        return false;
      });
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      auto value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    return std::unexpected(state_->sender_gone ? TryRecvError::closed : TryRecvError::empty);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quillop::runtime

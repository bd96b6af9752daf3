#pragma once

// A broadcast channel: every receiver sees every value sent after it subscribed, as long as
// it keeps up.
//
// The channel retains the last `capacity` values. A receiver that falls further behind gets
// `lagged` with the number of values it missed, and its next `recv` continues from the
// oldest value still retained. Once every sender is gone and a receiver has read what is
// retained, it gets `closed`. Values are copied to each receiver.
//
// Cancellation: a cancelled `recv` throws system_error(operation_aborted) and loses nothing.
//
// Thread-safety: senders from any threads at once; each receiver by one coroutine at a
// time (`subscribe` another for another reader).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/wait_list.hpp"

namespace quillop::runtime {

struct BroadcastRecvError {
  enum class Kind : std::uint8_t { lagged, closed, empty };
  Kind kind;
  std::uint64_t missed = 0;  // for `lagged`: values dropped before this receiver read them

  bool is_lagged() const { return kind == Kind::lagged; }
};

namespace detail {

template <class T>
struct BroadcastState final : WaitOwner {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity < 1 ? 1 : capacity) {}
  void give_back(WaitNode&, Wakeups&) override {}
  void after_cancel(Wakeups&) override {}

  // Requires: mutex held. Empty optional: nothing new for a receiver at `position`.
  std::optional<std::expected<T, BroadcastRecvError>> take_locked(std::uint64_t& position) {
    if (position < first) {
      auto missed = first - position;
      position = first;
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::lagged, missed});
    }
    if (position < first + values.size()) {
      auto value = values[position - first];
      ++position;
      return value;
    }
    if (senders == 0) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::closed});
    return std::nullopt;
  }

  std::size_t const capacity;
  std::mutex mutex;
  // Guarded by mutex.
  std::deque<T> values;
  std::uint64_t first = 0;  // sequence number of values.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList waiting{mutex, this};
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), position_(other.position_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      position_ = other.position_;
    }
    return *this;
  }
  BroadcastReceiver(BroadcastReceiver const&) = delete;
  BroadcastReceiver& operator=(BroadcastReceiver const&) = delete;
  ~BroadcastReceiver() { drop(); }

  // The next value, `lagged` (then the next call continues from the oldest retained), or
  // `closed`.
  boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (auto taken = state->take_locked(position_)) co_return std::move(*taken);
      }
      co_await detail::suspend([&](detail::WaitNode& node) {
        std::lock_guard lock(state->mutex);
        if (position_ < state->first + state->values.size() || state->senders == 0) return true;
        state->waiting.push(node);
        return false;
      });
    }
  }

  // As `recv`, or `empty` when nothing new is there.
  std::expected<T, BroadcastRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (auto taken = state_->take_locked(position_)) return std::move(*taken);
    return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::empty});
  }

 private:
  template <class U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t position)
      : state_(std::move(state)), position_(position) {}
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t position_;  // sequence number of the next value to read
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(BroadcastSender const& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiting.grant_all(wakeups);
  }

  // Retains `value` (dropping the oldest beyond capacity) and wakes every waiting receiver.
  // Returns how many receivers exist to see it.
  std::size_t send(T value) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->values.push_back(std::move(value));
    if (state_->values.size() > state_->capacity) {
      state_->values.pop_front();
      ++state_->first;
    }
    state_->waiting.grant_all(wakeups);
    return state_->receivers;
  }

  // A receiver that sees values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->first + state_->values.size());
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// Requires: capacity >= 1 (0 is taken as 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> sender(state);
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace quillop::runtime

#pragma once

// A bounded multi-producer, single-consumer channel.
//
// `channel<T>(capacity)` gives a Sender (copy it for more producers) and the one Receiver.
// `send` waits while the channel is full; senders waiting for room are served in arrival
// order, each taking a reserved slot. `try_send` never waits and says why it failed: `full`
// or `closed`, handing the value back either way. `recv` gives items in the order they were
// sent and an empty optional once every sender is gone and the buffer is drained. Dropping
// the Receiver (or `close()`) closes the channel for senders; items already buffered stay
// readable.
//
// Cancellation: every wait throws system_error(operation_aborted) when cancelled. A
// cancelled `recv` loses nothing: items are taken from the buffer only after the wait. A
// cancelled `send` drops its value (it never entered the channel). `recv_until` is the
// cancellation-safe choice between the next item and a deadline on a Clock.
//
// Thread-safety: senders may be used from any threads at once; the receiver by one
// coroutine at a time.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/channel_error.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "runtime/wait_list.hpp"

namespace quillop::runtime {

template <class T>
struct TrySendError {
  enum class Kind : std::uint8_t { full, closed };
  Kind kind;
  T value;  // handed back

  bool is_full() const { return kind == Kind::full; }
  bool is_closed() const { return kind == Kind::closed; }
};

enum class RecvUntilError : std::uint8_t { closed, timed_out };

namespace detail {

template <class T>
class ChannelState final : public WaitOwner {
  // Tells a sender's revoked grant (a reserved slot to give back) from the receiver's.
  static constexpr std::int64_t sender_wait = 1;

 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // Requires: mutex_ held. Lets waiting senders in while there is unreserved room.
  void admit_senders(Wakeups& wakeups) {
    while (!senders_waiting_.empty() && (receiver_closed_ || buffer_.size() + reserved_ < capacity_)) {
      ++reserved_;
      senders_waiting_.grant_front(wakeups);
    }
  }

  void give_back(WaitNode& node, Wakeups& wakeups) override {
    if (node.amount == sender_wait) {
      --reserved_;
      admit_senders(wakeups);
    }
  }
  void after_cancel(Wakeups&) override {}

  std::expected<void, TrySendError<T>> try_send(T value) {
    Wakeups wakeups;
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(value)});
    if (!senders_waiting_.empty() || buffer_.size() + reserved_ >= capacity_)
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::full, std::move(value)});
    push_locked(std::move(value), wakeups);
    return {};
  }

  boost::asio::awaitable<std::expected<void, T>> send(T value) {
    {
      Wakeups wakeups;
      std::lock_guard lock(mutex_);
      if (receiver_closed_) co_return std::unexpected(std::move(value));
      if (senders_waiting_.empty() && buffer_.size() + reserved_ < capacity_) {
        push_locked(std::move(value), wakeups);
        co_return std::expected<void, T>{};
      }
    }
    co_await suspend([&](WaitNode& waiting) {
      std::lock_guard lock(mutex_);
      if (receiver_closed_ || (senders_waiting_.empty() && buffer_.size() + reserved_ < capacity_)) {
        ++reserved_;
        return true;
      }
      senders_waiting_.push(waiting);
      return false;
    }, sender_wait);
    // A slot is reserved for us now (or the channel closed while we waited).
    Wakeups wakeups;
    std::lock_guard lock(mutex_);
    --reserved_;
    if (receiver_closed_) co_return std::unexpected(std::move(value));
    push_locked(std::move(value), wakeups);
    co_return std::expected<void, T>{};
  }

  enum class Take : std::uint8_t { item, empty, closed };

  // Requires: mutex_ held. On `item`, the item is in `out`.
  Take take_locked(std::optional<T>& out, Wakeups& wakeups) {
    if (!buffer_.empty()) {
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      admit_senders(wakeups);
      return Take::item;
    }
    if (senders_ == 0 && reserved_ == 0) return Take::closed;
    return Take::empty;
  }

  std::expected<T, TryRecvError> try_recv() {
    Wakeups wakeups;
    std::lock_guard lock(mutex_);
    std::optional<T> item;
    switch (take_locked(item, wakeups)) {
      case Take::item: return std::move(*item);
      case Take::closed: return std::unexpected(TryRecvError::closed);
      case Take::empty: break;
    }
    return std::unexpected(TryRecvError::empty);
  }

  // Completes once an item is buffered or no sender is left; takes nothing.
  boost::asio::awaitable<void> wait_ready() {
    co_await suspend([this](WaitNode& waiting) {
      std::lock_guard lock(mutex_);
      if (!buffer_.empty() || (senders_ == 0 && reserved_ == 0)) return true;
      receiver_waiting_.push(waiting);
      return false;
    });
  }

  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      std::optional<T> item;
      Take taken;
      {
        Wakeups wakeups;
        std::lock_guard lock(mutex_);
        taken = take_locked(item, wakeups);
      }
      if (taken != Take::empty) co_return item;
      co_await wait_ready();
    }
  }

  boost::asio::awaitable<std::expected<T, RecvUntilError>> recv_until(Clock& clock, std::chrono::milliseconds deadline) {
    for (;;) {
      std::optional<T> item;
      Take taken;
      {
        Wakeups wakeups;
        std::lock_guard lock(mutex_);
        taken = take_locked(item, wakeups);
      }
      if (taken == Take::item) co_return std::move(*item);
      if (taken == Take::closed) co_return std::unexpected(RecvUntilError::closed);
      if (clock.now() >= deadline) co_return std::unexpected(RecvUntilError::timed_out);
      co_await first_of(wait_ready(), clock.sleep_until(deadline));
    }
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    Wakeups wakeups;
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) receiver_waiting_.grant_all(wakeups);
  }

  void close_receiver() {
    Wakeups wakeups;
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    admit_senders(wakeups);
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

  std::size_t waiting_senders() const {
    std::lock_guard lock(mutex_);
    return senders_waiting_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  void push_locked(T value, Wakeups& wakeups) {
    buffer_.push_back(std::move(value));
    receiver_waiting_.grant_all(wakeups);
  }

  std::size_t const capacity_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<T> buffer_;
  std::size_t reserved_ = 0;  // slots promised to granted senders not yet back
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
  WaitList senders_waiting_{mutex_, this};
  WaitList receiver_waiting_{mutex_, this};
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(Sender const& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Waits for room. Gives the value back when the receiver is gone.
  boost::asio::awaitable<std::expected<void, T>> send(T value) { return state_->send(std::move(value)); }
  // Never waits: `full` when no room is free (or senders wait for it), `closed` when the
  // receiver is gone.
  std::expected<void, TrySendError<T>> try_send(T value) { return state_->try_send(std::move(value)); }
  bool is_closed() const { return state_->is_closed(); }
  std::size_t capacity() const { return state_->capacity(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { state_->add_sender(); }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(Receiver const&) = delete;
  Receiver& operator=(Receiver const&) = delete;
  ~Receiver() { close(); }

  // The next item; empty once every sender is gone and the buffer is drained.
  boost::asio::awaitable<std::optional<T>> recv() { return state_->recv(); }
  std::expected<T, TryRecvError> try_recv() { return state_->try_recv(); }
  // The next item, or `timed_out` once `clock.now()` reaches `deadline`, or `closed`. An
  // item that arrives as the deadline passes stays in the channel for the next call.
  boost::asio::awaitable<std::expected<T, RecvUntilError>> recv_until(Clock& clock, std::chrono::milliseconds deadline) {
    return state_->recv_until(clock, deadline);
  }
  // Refuses further sends; buffered items stay readable.
  void close() {
    if (state_) state_->close_receiver();
  }
  std::size_t size() const { return state_->size(); }
  // A snapshot for tests and diagnostics: how many sends wait for room.
  std::size_t waiting_senders() const { return state_->waiting_senders(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Requires: capacity >= 1 (0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quillop::runtime

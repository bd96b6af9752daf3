#include "runtime/notify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quillop::runtime {

namespace {
// Marks how a waiter was woken, so that only a `notify_one` is passed on when revoked.
constexpr std::int64_t by_notify_one = 1;
constexpr std::int64_t by_notify_waiters = 0;
}  // namespace

Notify::Notify() : waiters_(mutex_, this) {}

Notify::~Notify() = default;

void Notify::notify_one_locked(detail::Wakeups& wakeups) {
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  waiters_.front().amount = by_notify_one;
  waiters_.grant_front(wakeups);
}

void Notify::notify_one() {
  detail::Wakeups wakeups;
  std::lock_guard lock(mutex_);
  notify_one_locked(wakeups);
}

void Notify::notify_waiters() {
  detail::Wakeups wakeups;
  std::lock_guard lock(mutex_);
  waiters_.for_each([](detail::WaitNode& node) { node.amount = by_notify_waiters; });
  waiters_.grant_all(wakeups);
}

boost::asio::awaitable<void> Notify::notified() {
  co_await detail::suspend([this](detail::WaitNode& node) {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      return true;
    }
    waiters_.push(node);
    return false;
  });
}

boost::asio::awaitable<bool> Notify::notified_within(std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto const executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  // In this frame, so it must leave the queue before the frame does, however the frame ends:
  // a frame destroyed while it sleeps (its context shut down) takes its node out, and passes
  // on a notification that reached it.
  detail::WaitNode node;
  struct LeaveQueue {
    Notify& notify;
    detail::WaitNode& node;
    ~LeaveQueue() {
      detail::Wakeups wakeups;
      std::lock_guard lock(notify.mutex_);
      if (node.state == detail::WaitNode::State::waiting) {
        notify.waiters_.remove(node);
      } else if (node.state == detail::WaitNode::State::granted) {
        node.state = detail::WaitNode::State::revoked;
        notify.give_back(node, wakeups);
      }
    }
  };
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return true;
    }
    // The waiter sleeps on the timer alone; a notification ends that sleep early. The grant
    // may come from any thread, so the timer is cancelled on the waiter's own executor.
    node.resume = [timer, executor](boost::system::error_code) {
      asio::post(executor, [timer] { timer->cancel(); });
    };
    waiters_.push(node);
  }
  LeaveQueue leave{*this, node};
  auto [slept] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  auto const cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  {
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    if (node.state == detail::WaitNode::State::granted) {
      if (!cancelled) {
        node.state = detail::WaitNode::State::claimed;
        co_return true;
      }
      // Notified and cancelled at once: the notification goes to the next waiter.
      node.state = detail::WaitNode::State::revoked;
      give_back(node, wakeups);
    } else if (node.state == detail::WaitNode::State::waiting) {
      waiters_.remove(node);
    }
  }
  // Not taken: the time ran out, or the waiter was cancelled.
  if (cancelled || slept)
    throw boost::system::system_error(slept ? slept : asio::error::operation_aborted);
  co_return false;
}

void Notify::give_back(detail::WaitNode& node, detail::Wakeups& wakeups) {
  if (node.amount == by_notify_one) notify_one_locked(wakeups);
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quillop::runtime

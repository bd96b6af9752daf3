#include "runtime/notify.hpp"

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
  co_await detail::suspend(std::make_shared<detail::WaitNode>(), [this](detail::WaitNodePtr const& node) {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      return true;
    }
    waiters_.push(node);
    return false;
  });
}

void Notify::give_back(detail::WaitNode& node, detail::Wakeups& wakeups) {
  if (node.amount == by_notify_one) notify_one_locked(wakeups);
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quillop::runtime

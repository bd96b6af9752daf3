/*
 * Hands out counted permits under one mutex and queues coroutines that cannot be served at once.
 * Released permits, returned grants and cancelled waits all lead to `serve`, which grants from the
 * head.
 */
#include "runtime/semaphore.hpp"

namespace quillop::runtime {

Semaphore::Semaphore(std::size_t permits) : permits_(permits), waiters_(mutex_, this) {}

Semaphore::~Semaphore() = default;

bool Semaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(mutex_);
  // A count of 0 also fails while anyone is queued.
  if (!waiters_.empty() || permits_ < count) return false;
  permits_ -= count;
  return true;
}

boost::asio::awaitable<void> Semaphore::acquire(std::size_t count) {
  if (try_acquire(count)) co_return;
  co_await detail::suspend([this, count](detail::WaitNode& waiting) {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && permits_ >= count) {
      permits_ -= count;
      return true;
    }
    waiters_.push(waiting);
    return false;
  }, static_cast<std::int64_t>(count));
}

void Semaphore::serve(detail::Wakeups& wakeups) {
  while (!waiters_.empty()) {
    auto wanted = static_cast<std::size_t>(waiters_.front().amount);
    // With 3 permits and requests for 5 and 1 queued, nobody is served; `release(2)` makes 5, the
    // first takes them all and the second keeps waiting.
    if (permits_ < wanted) return;
    permits_ -= wanted;
    waiters_.grant_front(wakeups);
  }
}

void Semaphore::release(std::size_t count) {
  detail::Wakeups wakeups;
  std::lock_guard lock(mutex_);
  permits_ += count;
  serve(wakeups);
}

void Semaphore::give_back(detail::WaitNode& node, detail::Wakeups& wakeups) {
  // `serve` had already deducted these permits when it granted the node.
  permits_ += static_cast<std::size_t>(node.amount);
  serve(wakeups);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quillop::runtime

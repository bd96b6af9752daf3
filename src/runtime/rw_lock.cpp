/*
 * Grants a read-write lock to coroutines with a reader count, a writer flag and a queue of waiters
 * behind one mutex. A coroutine that cannot enter at once is queued and suspended. Releases,
 * returned grants and cancelled waits all end in `admit`, which grants from the head of the queue.
 */
#include "runtime/rw_lock.hpp"

namespace quillop::runtime {

RwLockGuard& RwLockGuard::operator=(RwLockGuard&& other) noexcept {
  if (this != &other) {
    // The lock already held goes first, since overwriting `lock_` would leave it held for good.
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
    kind_ = other.kind_;
  }
  return *this;
}

void RwLockGuard::unlock() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release(kind_);
}

OwnedRwLockGuard& OwnedRwLockGuard::operator=(OwnedRwLockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::move(other.lock_);
    kind_ = other.kind_;
  }
  return *this;
}

void OwnedRwLockGuard::unlock() {
  // The local pointer keeps the lock alive until `release` has returned, even if this guard was
  // its last owner.
  if (auto lock = std::move(lock_)) lock->release(kind_);
}

RwLock::RwLock() : waiters_(mutex_, this) {}

RwLock::~RwLock() = default;

bool RwLock::can_take(LockKind kind) const {
  return kind == LockKind::read ? !writer_ : !writer_ && readers_ == 0;
}

bool RwLock::try_take(LockKind kind) {
  std::lock_guard lock(mutex_);
  // Queued waiters go first, whatever the lock's state.
  if (!waiters_.empty() || !can_take(kind)) return false;
  if (kind == LockKind::read)
    ++readers_;
  else
    writer_ = true;
  return true;
}

boost::asio::awaitable<void> RwLock::take(LockKind kind) {
  if (try_take(kind)) co_return;
  co_await detail::suspend([this, kind](detail::WaitNode& waiting) {
    std::lock_guard lock(mutex_);
    // Checked again under the mutex: a release since the failed `try_take` would have found no
    // waiter to grant, so queueing now could wait for ever.
    if (waiters_.empty() && can_take(kind)) {
      if (kind == LockKind::read)
        ++readers_;
      else
        writer_ = true;
      return true;
    }
    waiters_.push(waiting);
    return false;
  }, static_cast<std::int64_t>(kind));
}

// Grants from the head for as long as the head may go in; the lock counts are taken on the
// waiters' behalf so they hold it the moment they resume.
void RwLock::admit(detail::Wakeups& wakeups) {
  while (!waiters_.empty()) {
    auto kind = static_cast<LockKind>(waiters_.front().amount);
    // Stopping at the first refusal keeps arrival order: with a free lock and read, write, read
    // queued, one reader enters and the last read stays behind the writer.
    if (!can_take(kind)) return;
    if (kind == LockKind::read)
      ++readers_;
    else
      writer_ = true;
    waiters_.grant_front(wakeups);
  }
}

void RwLock::release_locked(LockKind kind, detail::Wakeups& wakeups) {
  if (kind == LockKind::read)
    --readers_;
  else
    writer_ = false;
  admit(wakeups);
}

void RwLock::release(LockKind kind) {
  // Declared before the guard, so it is destroyed after the mutex is unlocked.
  detail::Wakeups wakeups;
  std::lock_guard lock(mutex_);
  release_locked(kind, wakeups);
}

// `admit` had already counted this node's grant, so it is undone like a normal release.
void RwLock::give_back(detail::WaitNode& node, detail::Wakeups& wakeups) {
  release_locked(static_cast<LockKind>(node.amount), wakeups);
}

// The waiter held nothing, so no count changes, but the new head may now fit.
void RwLock::after_cancel(detail::Wakeups& wakeups) { admit(wakeups); }

boost::asio::awaitable<RwLockGuard> RwLock::read() {
  co_await take(LockKind::read);
  co_return RwLockGuard(this, LockKind::read);
}

boost::asio::awaitable<RwLockGuard> RwLock::write() {
  co_await take(LockKind::write);
  co_return RwLockGuard(this, LockKind::write);
}

std::optional<RwLockGuard> RwLock::try_read() {
  if (!try_take(LockKind::read)) return std::nullopt;
  return RwLockGuard(this, LockKind::read);
}

std::optional<RwLockGuard> RwLock::try_write() {
  if (!try_take(LockKind::write)) return std::nullopt;
  return RwLockGuard(this, LockKind::write);
}

boost::asio::awaitable<OwnedRwLockGuard> RwLock::read_owned(std::shared_ptr<RwLock> lock) {
  co_await lock->take(LockKind::read);
  co_return OwnedRwLockGuard(std::move(lock), LockKind::read);
}

boost::asio::awaitable<OwnedRwLockGuard> RwLock::write_owned(std::shared_ptr<RwLock> lock) {
  co_await lock->take(LockKind::write);
  co_return OwnedRwLockGuard(std::move(lock), LockKind::write);
}

std::size_t RwLock::reader_count() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool RwLock::is_write_locked() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

std::size_t RwLock::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quillop::runtime

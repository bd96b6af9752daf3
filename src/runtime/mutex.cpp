/*
 * Hands one lock from coroutine to coroutine. Acquiring first tries the flag under a short
 * std::mutex section, and queues a wait node only if that fails. Guards adopt a lock already
 * taken, and their release ends in pass_on, which grants the oldest waiter or clears the flag.
 */
#include "runtime/mutex.hpp"

namespace quillop::runtime {

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void MutexGuard::unlock() {
  // Cleared before the call, so a later unlock or the destructor finds null and does nothing.
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

OwnedMutexGuard& OwnedMutexGuard::operator=(OwnedMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

void OwnedMutexGuard::unlock() {
  // The local pointer keeps the Mutex alive until its unlock has returned, even if this was the
  // last reference.
  if (auto mutex = std::move(mutex_)) mutex->unlock();
}

Mutex::Mutex() : waiters_(mutex_, this) {}

Mutex::~Mutex() = default;

bool Mutex::try_lock_raw() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

boost::asio::awaitable<boost::system::error_code> Mutex::wait_for_lock() {
  // Not a coroutine: the wait's own frame is the only one between the caller and the queue.
  return detail::suspend_for_result([this](detail::WaitNode& node) {
    std::lock_guard lock(mutex_);
    // Checked again because the holder may have released since try_lock_raw failed; a node queued
    // on a free lock would have no unlock to wake it.
    if (!locked_) {
      locked_ = true;
      return true;
    }
    waiters_.push(node);
    return false;
  });
}

boost::asio::awaitable<MutexGuard> Mutex::lock() {
  if (!try_lock_raw()) {
    auto waited = co_await wait_for_lock();
    if (waited) detail::throw_error(waited);
  }
  co_return MutexGuard(this);
}

std::optional<MutexGuard> Mutex::try_lock() {
  if (!try_lock_raw()) return std::nullopt;
  return MutexGuard(this);
}

boost::asio::awaitable<OwnedMutexGuard> Mutex::lock_owned(std::shared_ptr<Mutex> mutex) {
  if (!mutex->try_lock_raw()) {
    auto waited = co_await mutex->wait_for_lock();
    if (waited) detail::throw_error(waited);
  }
  co_return OwnedMutexGuard(std::move(mutex));
}

std::optional<OwnedMutexGuard> Mutex::try_lock_owned(std::shared_ptr<Mutex> mutex) {
  if (!mutex->try_lock_raw()) return std::nullopt;
  return OwnedMutexGuard(std::move(mutex));
}

bool Mutex::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::size_t Mutex::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// Requires mutex_ held, since it changes both locked_ and the queue.
void Mutex::pass_on(detail::Wakeups& wakeups) {
  // The lock stays taken when it goes straight to the oldest waiter.
  if (waiters_.empty())
    locked_ = false;
  else
    waiters_.grant_front(wakeups);
}

void Mutex::unlock() {
  // Declared before the lock, so it is destroyed only after mutex_ is released.
  detail::Wakeups wakeups;
  std::lock_guard lock(mutex_);
  pass_on(wakeups);
}

void Mutex::give_back(detail::WaitNode&, detail::Wakeups& wakeups) { pass_on(wakeups); }

// Nobody queued behind a waiter can take the lock when it leaves: it is held.
void Mutex::after_cancel(detail::Wakeups&) {}

}  // namespace quillop::runtime

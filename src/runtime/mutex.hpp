#pragma once

// An asynchronous, FIFO-fair mutex for coroutines on the runtime.
//
// `co_await mutex.lock()` suspends the coroutine (never the thread) until the lock is free
// and every earlier waiter has had it; unlock hands the lock straight to the oldest waiter,
// so a stream of `try_lock` calls cannot starve it. Guards are move-only and release on
// every path, exceptions and aborted frames included.
//
// A waiter whose wait is cancelled (its task aborted, an awaitable operator or a deadline
// gave up on it) leaves the queue; if the lock reached it at the same moment, it is passed on
// to the next waiter. Such a `lock()` throws system_error(operation_aborted).
//
// Thread-safety: every member may be called from any thread at once. Requires: the mutex
// outlives every guard and every pending `lock()` (owned guards keep it alive themselves).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "runtime/wait_list.hpp"

namespace quillop::runtime {

class Mutex;

// Holds a Mutex locked until destroyed or `unlock()`ed. Move-only; may be released on any
// thread. Requires: the Mutex outlives it.
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(MutexGuard const&) = delete;
  MutexGuard& operator=(MutexGuard const&) = delete;
  ~MutexGuard() { unlock(); }

  // Releases early; does nothing on a moved-from or released guard.
  void unlock();
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  friend class Mutex;
  explicit MutexGuard(Mutex* mutex) : mutex_(mutex) {}
  Mutex* mutex_;
};

// A guard that keeps the Mutex alive through a shared_ptr, so it can be moved into a
// `spawn_blocking` job (or any other thread) and released there.
class OwnedMutexGuard {
 public:
  OwnedMutexGuard(OwnedMutexGuard&&) noexcept = default;
  OwnedMutexGuard& operator=(OwnedMutexGuard&& other) noexcept;
  OwnedMutexGuard(OwnedMutexGuard const&) = delete;
  OwnedMutexGuard& operator=(OwnedMutexGuard const&) = delete;
  ~OwnedMutexGuard() { unlock(); }

  void unlock();
  bool owns_lock() const { return mutex_ != nullptr; }
  Mutex& mutex() const { return *mutex_; }

 private:
  friend class Mutex;
  explicit OwnedMutexGuard(std::shared_ptr<Mutex> mutex) : mutex_(std::move(mutex)) {}
  std::shared_ptr<Mutex> mutex_;
};

class Mutex final : private detail::WaitOwner {
 public:
  Mutex();
  Mutex(Mutex const&) = delete;
  Mutex& operator=(Mutex const&) = delete;
  ~Mutex();

  // Waits for the lock. Throws system_error(operation_aborted) when the wait is cancelled.
  boost::asio::awaitable<MutexGuard> lock();
  // Takes the lock only if it is free and nobody waits; never suspends.
  std::optional<MutexGuard> try_lock();

  // The same for a shared mutex, giving guards that own a reference to it.
  static boost::asio::awaitable<OwnedMutexGuard> lock_owned(std::shared_ptr<Mutex> mutex);
  static std::optional<OwnedMutexGuard> try_lock_owned(std::shared_ptr<Mutex> mutex);

  // A snapshot for tests and diagnostics: whether someone holds the lock, how many wait.
  bool is_locked() const;
  std::size_t waiter_count() const;

 private:
  friend class MutexGuard;
  friend class OwnedMutexGuard;

  bool try_lock_raw();
  // The queued wait behind a failed `try_lock_raw`: success once the lock was handed over.
  boost::asio::awaitable<boost::system::error_code> wait_for_lock();
  void unlock();
  void give_back(detail::WaitNode& node, detail::Wakeups& wakeups) override;
  void after_cancel(detail::Wakeups& wakeups) override;
  void pass_on(detail::Wakeups& wakeups);

  mutable std::mutex mutex_;
  bool locked_ = false;  // guarded by mutex_; while false, no one waits
  detail::WaitList waiters_;
};

}  // namespace quillop::runtime

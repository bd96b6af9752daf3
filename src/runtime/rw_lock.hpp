#pragma once

// An asynchronous, FIFO-fair read-write lock for coroutines on the runtime.
//
// Many readers or one writer. Waiters are served strictly in arrival order: a waiting writer
// blocks readers that arrive after it (no writer starvation), and when a writer releases,
// the run of readers at the head of the queue goes in together. `try_read`/`try_write`
// never suspend and fail whenever someone is queued, so they cannot jump it either.
//
// Cancellation: a waiter whose wait is cancelled leaves the queue (readers queued behind a
// cancelled writer may then go in); a grant that crossed the cancel is passed on. Such a
// `read()`/`write()` throws system_error(operation_aborted).
//
// Thread-safety: every member may be called from any thread at once. Requires: the lock
// outlives every guard and every pending wait (owned guards keep it alive themselves).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait_list.hpp"

namespace quillop::runtime {

class RwLock;

enum class LockKind : std::uint8_t { read, write };

// A held read or write lock, released on destruction or `unlock()`. Move-only.
class RwLockGuard {
 public:
  RwLockGuard(RwLockGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), kind_(other.kind_) {}
  RwLockGuard& operator=(RwLockGuard&& other) noexcept;
  RwLockGuard(RwLockGuard const&) = delete;
  RwLockGuard& operator=(RwLockGuard const&) = delete;
  ~RwLockGuard() { unlock(); }

  void unlock();
  bool owns_lock() const { return lock_ != nullptr; }
  LockKind kind() const { return kind_; }

 private:
  friend class RwLock;
  RwLockGuard(RwLock* lock, LockKind kind) : lock_(lock), kind_(kind) {}
  RwLock* lock_;
  LockKind kind_;
};

// The same, keeping the lock alive through a shared_ptr: may be moved to another thread
// (a `spawn_blocking` job) and released there.
class OwnedRwLockGuard {
 public:
  OwnedRwLockGuard(OwnedRwLockGuard&&) noexcept = default;
  OwnedRwLockGuard& operator=(OwnedRwLockGuard&& other) noexcept;
  OwnedRwLockGuard(OwnedRwLockGuard const&) = delete;
  OwnedRwLockGuard& operator=(OwnedRwLockGuard const&) = delete;
  ~OwnedRwLockGuard() { unlock(); }

  void unlock();
  bool owns_lock() const { return lock_ != nullptr; }
  LockKind kind() const { return kind_; }

 private:
  friend class RwLock;
  OwnedRwLockGuard(std::shared_ptr<RwLock> lock, LockKind kind) : lock_(std::move(lock)), kind_(kind) {}
  std::shared_ptr<RwLock> lock_;
  LockKind kind_;
};

class RwLock final : private detail::WaitOwner {
 public:
  RwLock();
  RwLock(RwLock const&) = delete;
  RwLock& operator=(RwLock const&) = delete;
  ~RwLock();

  boost::asio::awaitable<RwLockGuard> read();
  boost::asio::awaitable<RwLockGuard> write();
  std::optional<RwLockGuard> try_read();
  std::optional<RwLockGuard> try_write();

  static boost::asio::awaitable<OwnedRwLockGuard> read_owned(std::shared_ptr<RwLock> lock);
  static boost::asio::awaitable<OwnedRwLockGuard> write_owned(std::shared_ptr<RwLock> lock);

  // A snapshot for tests and diagnostics.
  std::size_t reader_count() const;
  bool is_write_locked() const;
  std::size_t waiter_count() const;

 private:
  friend class RwLockGuard;
  friend class OwnedRwLockGuard;

  bool try_take(LockKind kind);
  bool can_take(LockKind kind) const;
  boost::asio::awaitable<void> take(LockKind kind);
  void release(LockKind kind);
  void release_locked(LockKind kind, detail::Wakeups& wakeups);
  void admit(detail::Wakeups& wakeups);
  void give_back(detail::WaitNode& node, detail::Wakeups& wakeups) override;
  void after_cancel(detail::Wakeups& wakeups) override;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList waiters_;
};

}  // namespace quillop::runtime

#pragma once
// Per-key asynchronous locks: work on one key never interleaves, work on different keys runs
// freely. A key is any byte string and is taken exactly as given.
//
// A key's lock exists only while somebody holds it, waits for it or is about to: the map
// keeps a weak reference and forgets stale keys at its next look-up. A caller that needs
// several keys takes them in one `acquire`, which always locks in ascending byte order, so
// two callers with overlapping key sets can never wait on each other in a cycle. The locks
// are not re-entrant: work that runs under a guard is handed the guard (shared, when it moves
// to a blocking thread), never a key to lock again.
//
// Thread-safety: every member may be called from any task of any runtime; waiting suspends
// the task, never a thread. Guards may be dropped on any thread.
#include "runtime/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillop::runtime {

using KeyLock = std::shared_ptr<Mutex>;

// The locks one caller holds, in the order taken; dropping the guard releases them in that
// order. A guard may hold nothing.
class KeyedLockGuard {
 public:
  KeyedLockGuard() = default;
  explicit KeyedLockGuard(std::vector<OwnedMutexGuard> holds);
  KeyedLockGuard(KeyedLockGuard&&) noexcept = default;
  KeyedLockGuard& operator=(KeyedLockGuard&& other) noexcept;
  ~KeyedLockGuard();

  std::size_t size() const { return holds_.size(); }
  bool empty() const { return holds_.empty(); }

 private:
  void release();
  std::vector<OwnedMutexGuard> holds_;
};

class KeyedLock {
 public:
  KeyedLock();
  KeyedLock(KeyedLock const&) = delete;
  KeyedLock& operator=(KeyedLock const&) = delete;

  // The locks of `keys`, not yet held, in `lock_order`. Forgets every key nobody uses any
  // more.
  boost::asio::awaitable<std::vector<KeyLock>> locks_for(std::vector<std::string> keys);

  // Waits until every key is held by the caller. No time-out, no failure.
  boost::asio::awaitable<KeyedLockGuard> acquire(std::vector<std::string> keys);

  // For tests and diagnostics: the keys the map remembers right now, live or stale.
  boost::asio::awaitable<std::size_t> entry_count();

 private:
  std::shared_ptr<Mutex> mutex_;
  std::unordered_map<std::string, std::weak_ptr<Mutex>> entries_;
};

// The order in which `acquire` takes `keys`: ascending by bytes, each once.
std::vector<std::string> lock_order(std::vector<std::string> keys);

}  // namespace quillop::runtime

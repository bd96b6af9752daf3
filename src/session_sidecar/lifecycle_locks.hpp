#pragma once
// Per-key asynchronous locks for operations that change the life of one named thing (a chat
// session and its sidecar, a task, a workspace's maintenance set-up): operations on one key
// never interleave, operations on different keys run freely.
//
// A key's lock exists only while somebody holds it, waits for it or is about to: the registry
// keeps a weak reference and forgets stale keys at its next look-up. A caller that needs
// several keys takes them in one `acquire`, which always locks in ascending byte order, so two
// callers with overlapping key sets can never wait on each other in a cycle. The locks are
// not re-entrant: work that runs under a guard is handed the guard (shared, when it moves to a
// blocking thread), never a key to lock again.
//
// Thread-safety: every member may be called from any task of any runtime; waiting suspends
// the task, never a thread. Guards may be dropped on any thread.
#include "runtime/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillop::session_sidecar::keyed_lifecycle {

using KeyLock = std::shared_ptr<runtime::Mutex>;

// The locks one caller holds, in the order taken; dropping the guard releases them in that
// order. A guard may hold nothing.
class KeyedLifecycleGuard {
 public:
  KeyedLifecycleGuard() = default;
  explicit KeyedLifecycleGuard(std::vector<runtime::OwnedMutexGuard> holds);
  KeyedLifecycleGuard(KeyedLifecycleGuard&&) noexcept = default;
  KeyedLifecycleGuard& operator=(KeyedLifecycleGuard&& other) noexcept;
  ~KeyedLifecycleGuard();

  size_t size() const { return holds_.size(); }
  bool empty() const { return holds_.empty(); }

 private:
  void release();
  std::vector<runtime::OwnedMutexGuard> holds_;
};

// Holders that pass one guard on to other work keep it behind this handle; the locks go
// when the last handle does.
using SharedLifecycleGuard = std::shared_ptr<KeyedLifecycleGuard>;

class KeyedLifecycleRegistry {
 public:
  KeyedLifecycleRegistry();
  KeyedLifecycleRegistry(KeyedLifecycleRegistry const&) = delete;
  KeyedLifecycleRegistry& operator=(KeyedLifecycleRegistry const&) = delete;

  // The locks of `keys`, not yet held: keys trimmed of white space, empty ones dropped,
  // sorted by bytes and de-duplicated. Forgets every key nobody uses any more.
  boost::asio::awaitable<std::vector<KeyLock>> locks_for(std::vector<std::string> keys);

  // Waits until every key is held by the caller. No time-out, no failure.
  boost::asio::awaitable<KeyedLifecycleGuard> acquire(std::vector<std::string> keys);

  // For tests and diagnostics: the keys the map remembers right now, live or stale.
  boost::asio::awaitable<size_t> entry_count();

 private:
  std::shared_ptr<runtime::Mutex> mutex_;
  std::unordered_map<std::string, std::weak_ptr<runtime::Mutex>> entries_;
};

// The canonical order of `keys`: trimmed, empty ones dropped, sorted, each once.
std::vector<std::string> normalize_keys(std::vector<std::string> keys);

// The session lifecycle lock (keys: session ids).
KeyedLifecycleRegistry& session_lifecycle_locks();
// The task-control lock (keys: task ids).
KeyedLifecycleRegistry& task_control_lifecycles();
// The memory maintenance configuration lock (keys: workspace path identities).
KeyedLifecycleRegistry& configure_lifecycles();

// `acquire` on the session lifecycle registry.
boost::asio::awaitable<KeyedLifecycleGuard> acquire_session_lifecycle(
    std::vector<std::string> session_ids);

}  // namespace quillop::session_sidecar::keyed_lifecycle

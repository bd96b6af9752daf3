#pragma once
// The lifecycle locks: per-key asynchronous locks (runtime/keyed_lock.hpp) for operations that
// change the life of one named thing (a chat session and its sidecar, a task, a workspace's
// maintenance set-up), one registry for each kind of thing; the session state
// (session_state.hpp) owns the three registries of one set of services. Operations on one key never
// interleave, operations on different keys run freely, several keys are taken in one
// `acquire`, and the locks are not re-entrant: work that runs under a guard is handed the
// guard, never a key to lock again.
//
// The keys come from callers' arguments, so a registry trims them of white space and drops
// the empty ones before it locks: " s1" and "s1" name one lock, and a blank key names none.
//
// Thread-safety: every member may be called from any task of any runtime; waiting suspends
// the task, never a thread. Guards may be dropped on any thread.
#include "runtime/keyed_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quillop::session_sidecar::keyed_lifecycle {

using KeyLock = runtime::KeyLock;

// The locks one caller holds, released in the order taken when it goes.
using KeyedLifecycleGuard = runtime::KeyedLockGuard;

// Holders that pass one guard on to other work keep it behind this handle; the locks go
// when the last handle does.
using SharedLifecycleGuard = std::shared_ptr<KeyedLifecycleGuard>;

class KeyedLifecycleRegistry {
 public:
  KeyedLifecycleRegistry() = default;
  KeyedLifecycleRegistry(KeyedLifecycleRegistry const&) = delete;
  KeyedLifecycleRegistry& operator=(KeyedLifecycleRegistry const&) = delete;

  // The locks of `keys`, not yet held, in the order of `normalize_keys`. Forgets every key
  // nobody uses any more.
  boost::asio::awaitable<std::vector<KeyLock>> locks_for(std::vector<std::string> keys);

  // Waits until every key of `normalize_keys(keys)` is held by the caller. No time-out, no
  // failure.
  boost::asio::awaitable<KeyedLifecycleGuard> acquire(std::vector<std::string> keys);

  // For tests and diagnostics: the keys the map remembers right now, live or stale.
  boost::asio::awaitable<std::size_t> entry_count();

 private:
  runtime::KeyedLock locks_;
};

// The canonical order of `keys`: trimmed, empty ones dropped, sorted by bytes, each once.
std::vector<std::string> normalize_keys(std::vector<std::string> keys);

}  // namespace quillop::session_sidecar::keyed_lifecycle

/*
 * Acquiring keys takes two phases: a look-up under the map's own mutex finds or creates one mutex
 * per key, then those mutexes are awaited one by one with the map already free. A long wait for
 * one key therefore never blocks look-ups of others. The resulting holds move into a guard, which
 * unlocks them.
 */
#include "runtime/keyed_lock.hpp"

#include <algorithm>
#include <utility>

namespace quillop::runtime {

KeyedLockGuard::KeyedLockGuard(std::vector<OwnedMutexGuard> holds) : holds_(std::move(holds)) {}

KeyedLockGuard& KeyedLockGuard::operator=(KeyedLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    holds_ = std::move(other.holds_);
  }
  return *this;
}

KeyedLockGuard::~KeyedLockGuard() { release(); }

void KeyedLockGuard::release() {
  // In list order: a vector promises no order for destroying its elements.
  for (auto& hold : holds_) hold.unlock();
  holds_.clear();
}

std::vector<std::string> lock_order(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  // A repeated key would make `acquire` wait for a lock it already holds: "b", "a", "b" becomes
  // "a", "b".
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

KeyedLock::KeyedLock() : mutex_(std::make_shared<Mutex>()) {}

boost::asio::awaitable<std::vector<KeyLock>> KeyedLock::locks_for(std::vector<std::string> keys) {
  auto sorted = lock_order(std::move(keys));
  auto map_guard = co_await Mutex::lock_owned(mutex_);
  std::erase_if(entries_, [](auto const& entry) { return entry.second.expired(); });
  std::vector<KeyLock> locks;
  locks.reserve(sorted.size());
  for (auto& key : sorted) {
    // A new key gets an empty weak pointer here, so it takes the same creation path as an expired
    // one.
    auto& slot = entries_[key];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<Mutex>();
      slot = lock;
    }
    locks.push_back(std::move(lock));
  }
  co_return locks;
}

boost::asio::awaitable<KeyedLockGuard> KeyedLock::acquire(std::vector<std::string> keys) {
  auto lookup = locks_for(std::move(keys));
  auto locks = co_await std::move(lookup);
  std::vector<OwnedMutexGuard> holds;
  holds.reserve(locks.size());
  // If a wait throws, unwinding destroys `holds`, giving up the locks already taken.
  for (auto& lock : locks) {
    auto wait = Mutex::lock_owned(lock);
    holds.push_back(co_await std::move(wait));
  }
  co_return KeyedLockGuard(std::move(holds));
}

boost::asio::awaitable<std::size_t> KeyedLock::entry_count() {
  auto map_guard = co_await Mutex::lock_owned(mutex_);
  co_return entries_.size();
}

}  // namespace quillop::runtime

#include "session_sidecar/lifecycle_locks.hpp"

#include "text/white_space.hpp"

#include <algorithm>
#include <utility>

namespace quillop::session_sidecar::keyed_lifecycle {

KeyedLifecycleGuard::KeyedLifecycleGuard(std::vector<runtime::OwnedMutexGuard> holds)
    : holds_(std::move(holds)) {}

KeyedLifecycleGuard& KeyedLifecycleGuard::operator=(KeyedLifecycleGuard&& other) noexcept {
  if (this != &other) {
    release();
    holds_ = std::move(other.holds_);
  }
  return *this;
}

KeyedLifecycleGuard::~KeyedLifecycleGuard() { release(); }

void KeyedLifecycleGuard::release() {
  // In list order: the vector's own destruction order is unspecified.
  for (auto& hold : holds_) hold.unlock();
  holds_.clear();
}

std::vector<std::string> normalize_keys(std::vector<std::string> keys) {
  std::vector<std::string> normalized;
  normalized.reserve(keys.size());
  for (auto& key : keys) {
    auto trimmed = text::trim(key);
    if (!trimmed.empty()) normalized.emplace_back(trimmed);
  }
  std::sort(normalized.begin(), normalized.end());
  normalized.erase(std::unique(normalized.begin(), normalized.end()), normalized.end());
  return normalized;
}

KeyedLifecycleRegistry::KeyedLifecycleRegistry() : mutex_(std::make_shared<runtime::Mutex>()) {}

boost::asio::awaitable<std::vector<KeyLock>> KeyedLifecycleRegistry::locks_for(
    std::vector<std::string> keys) {
  auto sorted = normalize_keys(std::move(keys));
  auto map_guard = co_await runtime::Mutex::lock_owned(mutex_);
  std::erase_if(entries_, [](auto const& entry) { return entry.second.expired(); });
  std::vector<KeyLock> locks;
  locks.reserve(sorted.size());
  for (auto& key : sorted) {
    auto& slot = entries_[key];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<runtime::Mutex>();
      slot = lock;
    }
    locks.push_back(std::move(lock));
  }
  co_return locks;
}

boost::asio::awaitable<KeyedLifecycleGuard> KeyedLifecycleRegistry::acquire(
    std::vector<std::string> keys) {
  auto lookup = locks_for(std::move(keys));
  auto locks = co_await std::move(lookup);
  std::vector<runtime::OwnedMutexGuard> holds;
  holds.reserve(locks.size());
  for (auto& lock : locks) {
    auto wait = runtime::Mutex::lock_owned(lock);
    holds.push_back(co_await std::move(wait));
  }
  co_return KeyedLifecycleGuard(std::move(holds));
}

boost::asio::awaitable<size_t> KeyedLifecycleRegistry::entry_count() {
  auto map_guard = co_await runtime::Mutex::lock_owned(mutex_);
  co_return entries_.size();
}

KeyedLifecycleRegistry& session_lifecycle_locks() {
  static auto* registry = new KeyedLifecycleRegistry();
  return *registry;
}

KeyedLifecycleRegistry& task_control_lifecycles() {
  static auto* registry = new KeyedLifecycleRegistry();
  return *registry;
}

KeyedLifecycleRegistry& configure_lifecycles() {
  static auto* registry = new KeyedLifecycleRegistry();
  return *registry;
}

boost::asio::awaitable<KeyedLifecycleGuard> acquire_session_lifecycle(
    std::vector<std::string> session_ids) {
  auto acquisition = session_lifecycle_locks().acquire(std::move(session_ids));
  co_return co_await std::move(acquisition);
}

}  // namespace quillop::session_sidecar::keyed_lifecycle

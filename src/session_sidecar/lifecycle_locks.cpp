/*
 * Puts a cleaning step in front of the runtime's keyed lock. The registry's lock calls trim their
 * keys and drop blank ones before passing them on, while the ordering is left to the runtime.
 * `normalize_keys` applies the same trimming and returns the canonical order without locking.
 */
#include "session_sidecar/lifecycle_locks.hpp"

#include "text/white_space.hpp"

#include <utility>

namespace quillop::session_sidecar::keyed_lifecycle {

namespace {

// The keys that name something, trimmed; the runtime's lock sorts them.
std::vector<std::string> trimmed_keys(std::vector<std::string> keys) {
  std::vector<std::string> trimmed;
  trimmed.reserve(keys.size());
  for (auto const& key : keys) {
    // For example, {" s1", "  "} gives {"s1"}; if every key is blank, the result is empty.
    auto text = text::trim(key);
    if (!text.empty()) trimmed.emplace_back(text);
  }
  return trimmed;
}

}  // namespace

std::vector<std::string> normalize_keys(std::vector<std::string> keys) {
  return runtime::lock_order(trimmed_keys(std::move(keys)));
}

boost::asio::awaitable<std::vector<KeyLock>> KeyedLifecycleRegistry::locks_for(
    std::vector<std::string> keys) {
  return locks_.locks_for(trimmed_keys(std::move(keys)));
}

boost::asio::awaitable<KeyedLifecycleGuard> KeyedLifecycleRegistry::acquire(
    std::vector<std::string> keys) {
  return locks_.acquire(trimmed_keys(std::move(keys)));
}

boost::asio::awaitable<std::size_t> KeyedLifecycleRegistry::entry_count() {
  return locks_.entry_count();
}

}  // namespace quillop::session_sidecar::keyed_lifecycle

#include "quillop_account/relay.hpp"

#include <utility>

namespace quillop::quillop_account::relay {

boost::asio::awaitable<void> RelayTokenCache::invalidate() {
  auto mint = co_await mint_lock_.lock();
  auto state = co_await state_lock_.lock();
  entry_.reset();
}

boost::asio::awaitable<std::optional<RelayTokenCache::Entry>> RelayTokenCache::entry() {
  auto mint = co_await mint_lock_.lock();
  auto state = co_await state_lock_.lock();
  co_return entry_;
}

boost::asio::awaitable<void> RelayTokenCache::store(Entry entry) {
  auto mint = co_await mint_lock_.lock();
  auto state = co_await state_lock_.lock();
  entry_ = std::move(entry);
}

std::shared_ptr<RelayTokenCache> const& relay_cache() {
  static auto const cache = std::make_shared<RelayTokenCache>();
  return cache;
}

boost::asio::awaitable<void> invalidate_relay_token() { co_await relay_cache()->invalidate(); }

}  // namespace quillop::quillop_account::relay

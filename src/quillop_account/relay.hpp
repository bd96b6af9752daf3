#pragma once

// The relay token cache: the one relay token sidecars share, in memory only. Minting comes
// with the relay routes; what is here is what sign-in and sign-out need now: a token minted
// for one account is never handed out after the account changes, so both forget it.
//
// Two locks: the mint lock, held for a whole lookup-or-mint and for an invalidation (so an
// invalidation waits for a mint in flight and removes what it stored), and the state lock,
// taken only inside the mint lock, briefly, never across a request and never together with
// the account manager's locks. The mint lock comes before the manager's `refresh_lock`.
//
// Thread-safety: every member may be called from any task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/mutex.hpp"

namespace quillop::quillop_account::relay {

class RelayTokenCache {
 public:
  struct Entry {
    std::string token;
    std::int64_t expires_at = 0;  // whole seconds since the Unix epoch
  };

  RelayTokenCache() = default;
  RelayTokenCache(RelayTokenCache const&) = delete;
  RelayTokenCache& operator=(RelayTokenCache const&) = delete;

  // Empties the cache, after any mint in flight.
  boost::asio::awaitable<void> invalidate();

  // The entry, under both locks; for the mint and for tests.
  boost::asio::awaitable<std::optional<Entry>> entry();
  boost::asio::awaitable<void> store(Entry entry);

 private:
  runtime::Mutex mint_lock_;
  runtime::Mutex state_lock_;
  std::optional<Entry> entry_;  // guarded by state_lock_
};

// The process's cache, made on first use and never dropped.
std::shared_ptr<RelayTokenCache> const& relay_cache();

// Empties the process's cache.
boost::asio::awaitable<void> invalidate_relay_token();

}  // namespace quillop::quillop_account::relay

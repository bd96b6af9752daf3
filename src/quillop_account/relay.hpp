#pragma once

// The relay token cache: the one relay token sidecars share, in memory only (never on disk,
// never in a log line). A lookup hands out the cached token while more than two minutes of
// it remain, and otherwise mints one with POST "/v1/relay/tokens" through the manager's
// authenticated call; concurrent lookups share one mint. Sign-in and sign-out forget the
// token, so a token minted for one account is never handed out after the account changes.
//
// Two locks: the mint lock, held for a whole lookup-or-mint and for an invalidation (so an
// invalidation waits for a mint in flight and removes what it stored, and waiters behind a
// mint find its token without minting again), and the state lock, held only to read or write
// the entry (never across a wait, a request or the account manager's locks). The mint lock
// comes before the manager's `refresh_lock`; it is asynchronous: a waiter holds no thread.
// The state lock is a plain mutex: held for a copy of the entry, it costs its waiters less
// than a suspension would.
//
// A lookup first reads the entry under the state lock alone: a usable token is handed out
// without queueing behind other lookups (while a mint is in flight the entry is never usable,
// so nobody gets around a mint). Lookups that find none wait for the mint lock's release
// together, not in a line: when a mint ends, every waiter wakes at once, finds the new token,
// and the 64th sidecar is not answered 63 lock hand-overs after the first. One of them takes
// the lock when no token came of it (a failed mint), so each lookup still mints at most once.
//
// Thread-safety: every member may be called from any task of the manager's runtime.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillop_account/types.hpp"
#include "quillop_account/wire_relay.hpp"
#include "runtime/mutex.hpp"
#include "runtime/watch.hpp"

namespace quillop::quillop_account {
class QuillopAccountManager;
class QuillopAccountService;
}  // namespace quillop::quillop_account

namespace quillop::quillop_account::relay {

// A cached token is handed out only while more than this remains before its expiry; a mint
// whose expiry cannot be read counts as valid for the default lifetime. Token rules, compared
// with expiries the service wrote: never scaled.
inline constexpr std::chrono::seconds kRelayTokenMargin{120};
inline constexpr std::chrono::seconds kDefaultRelayTokenLifetime{1800};

class RelayTokenCache {
 public:
  struct Entry {
    std::string token;
    std::int64_t expires_at = 0;  // whole seconds since the Unix epoch
  };

  RelayTokenCache() = default;
  RelayTokenCache(RelayTokenCache const&) = delete;
  RelayTokenCache& operator=(RelayTokenCache const&) = delete;

  // The cached token while it expires later than now + 120 s (now: the manager's clock, in
  // whole seconds); else this device's id, a mint through `manager`, and the minted token,
  // stored with its expiry. A failure (device id, access token, transport, service, an
  // answer without `token`) is answered unchanged and leaves the entry as it was, an
  // expired one included.
  boost::asio::awaitable<std::expected<std::string, AccountError>> resolve(QuillopAccountManager& manager);

  // Empties the cache, after any mint in flight.
  boost::asio::awaitable<void> invalidate();

  // The entry, under both locks; for tests and the benchmark.
  boost::asio::awaitable<std::optional<Entry>> entry();
  boost::asio::awaitable<void> store(Entry entry);

 private:
  // The mint lock held, told to every waiting lookup when released.
  class MintHold;
  boost::asio::awaitable<MintHold> hold_mint_lock();
  std::optional<MintHold> try_hold_mint_lock();
  // The cached token while usable at the manager's clock; under the state lock.
  std::optional<std::string> usable_token(QuillopAccountManager& manager);

  runtime::Mutex mint_lock_;
  std::mutex state_lock_;
  std::optional<Entry> entry_;  // guarded by state_lock_
  // A new version after each release of the mint lock, published once it is free.
  runtime::WatchSender<std::uint64_t> released_ = runtime::watch<std::uint64_t>(0).first;
};

// The process's cache, made on first use and never dropped; the cache of managers made
// without one (the application's account service hands its managers a cache it owns).
std::shared_ptr<RelayTokenCache> const& relay_cache();

// Empties the process's cache (not a service's own).
boost::asio::awaitable<void> invalidate_relay_token();

// One mint: POST "/v1/relay/tokens" {"deviceId"} inside the manager's authenticated call
// (once more after a forced refresh on an expired session), read as `WireRelayTokenMint`.
boost::asio::awaitable<std::expected<wire::relay::WireRelayTokenMint, AccountError>> relay_token(
    QuillopAccountManager& manager, std::string device_id);

// `text` trimmed of Unicode white space and read as an RFC 3339 date-time with its offset,
// in whole UTC seconds (a fraction cut toward the earlier second); nothing or an unreadable
// text gives `now_seconds` + 1800.
std::int64_t parse_expiry(std::optional<std::string_view> text, std::int64_t now_seconds);

// The relay's address for tokens the manager mints: the base URL of the manager's own client
// (fixed for the life of the manager, so a token goes only to the host that minted it)
// followed by "/relay/anthropic".
std::string relay_anthropic_base_url(QuillopAccountManager const& manager);

struct RelayBearer {
  std::string access_token;
  std::string base_url;
};

// The bearer route's resolution: the service's manager (its creation error answered), then
// the manager's cache; the token with the manager's relay address.
boost::asio::awaitable<std::expected<RelayBearer, AccountError>> resolve_relay_bearer_for_sidecar(
    QuillopAccountService& service);

}  // namespace quillop::quillop_account::relay

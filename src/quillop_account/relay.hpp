#pragma once

// The relay token cache: the one relay token sidecars share, in memory only (never on disk,
// never in a log line). A lookup hands out the cached token while more than two minutes of
// it remain, and otherwise mints one with POST "/v1/relay/tokens" through the manager's
// authenticated call; concurrent lookups share one mint. Sign-in and sign-out forget the
// token, so a token minted for one account is never handed out after the account changes.
//
// Two locks: the mint lock, held for a whole lookup-or-mint and for an invalidation (so an
// invalidation waits for a mint in flight and removes what it stored, and waiters behind a
// mint find its token without minting again), and the state lock, taken only inside the mint
// lock, briefly, never across a request and never together with the account manager's locks.
// The mint lock comes before the manager's `refresh_lock`. Both are asynchronous: a waiter
// holds no thread.
//
// Thread-safety: every member may be called from any task of the manager's runtime.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillop_account/types.hpp"
#include "quillop_account/wire_relay.hpp"
#include "runtime/mutex.hpp"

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
  runtime::Mutex mint_lock_;
  runtime::Mutex state_lock_;
  std::optional<Entry> entry_;  // guarded by state_lock_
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

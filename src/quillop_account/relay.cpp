#include "quillop_account/relay.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quillop_account/api_decode.hpp"
#include "quillop_account/manager.hpp"
#include "quillop_account/service.hpp"
#include "text/white_space.hpp"
#include "time/rfc3339.hpp"

namespace quillop::quillop_account::relay {

namespace {

std::int64_t whole_seconds(std::chrono::milliseconds system_now) {
  auto const millis = system_now.count();
  return millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
}

}  // namespace

class RelayTokenCache::MintHold {
 public:
  MintHold(runtime::MutexGuard guard, runtime::WatchSender<std::uint64_t>& released)
      : guard_(std::move(guard)), released_(&released) {}
  MintHold(MintHold&& other) noexcept
      : guard_(std::move(other.guard_)), released_(std::exchange(other.released_, nullptr)) {}
  MintHold& operator=(MintHold&&) = delete;
  MintHold(MintHold const&) = delete;
  MintHold& operator=(MintHold const&) = delete;
  // Frees the lock, then tells the waiters: told first, they could find it still taken and
  // wait for a release that never comes.
  ~MintHold() {
    if (released_ == nullptr) return;
    guard_.unlock();
    released_->send(0);
  }

 private:
  runtime::MutexGuard guard_;
  runtime::WatchSender<std::uint64_t>* released_;
};

boost::asio::awaitable<RelayTokenCache::MintHold> RelayTokenCache::hold_mint_lock() {
  auto guard = co_await mint_lock_.lock();
  co_return MintHold(std::move(guard), released_);
}

std::optional<RelayTokenCache::MintHold> RelayTokenCache::try_hold_mint_lock() {
  auto guard = mint_lock_.try_lock();
  if (!guard) return std::nullopt;
  return std::optional<MintHold>(std::in_place, std::move(*guard), released_);
}

std::optional<std::string> RelayTokenCache::usable_token(QuillopAccountManager& manager) {
  auto const now = whole_seconds(manager.clock().system_now());
  std::lock_guard state(state_lock_);
  if (entry_ && entry_->expires_at > now + kRelayTokenMargin.count()) return entry_->token;
  return std::nullopt;
}

boost::asio::awaitable<std::expected<std::string, AccountError>> RelayTokenCache::resolve(
    QuillopAccountManager& manager) {
  // Subscribed before the first look: a release after it is seen, however soon it comes.
  auto releases = released_.subscribe();
  std::optional<MintHold> mint;
  for (;;) {
    if (auto token = usable_token(manager)) co_return std::move(*token);
    if (auto held = try_hold_mint_lock()) {
      mint.emplace(std::move(*held));
      break;
    }
    // The sender lives as long as the cache, which outlives every lookup.
    (void)co_await releases.changed();
  }
  // Under the mint lock: a mint that ended between the look and the lock left its token.
  if (auto token = usable_token(manager)) co_return std::move(*token);
  auto device = co_await manager.current_device_id();
  if (!device) co_return std::unexpected(std::move(device).error());
  auto minting = relay_token(manager, std::move(*device));
  auto minted = co_await std::move(minting);
  if (!minted) co_return std::unexpected(std::move(minted).error());
  auto const expires_at = parse_expiry(minted->expires_at, whole_seconds(manager.clock().system_now()));
  {
    std::lock_guard state(state_lock_);
    entry_ = Entry{.token = minted->token, .expires_at = expires_at};
  }
  // The lookups waiting for this mint are woken onto this worker's own queue, which the worker
  // takes up only once this handler returns: answering this lookup's caller first would hold
  // every one of them back by a whole answer, a loopback write included. Queued behind them,
  // this lookup is answered among them.
  mint.reset();
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  co_return std::move(minted->token);
}

boost::asio::awaitable<void> RelayTokenCache::invalidate() {
  auto mint = co_await hold_mint_lock();
  std::lock_guard state(state_lock_);
  entry_.reset();
}

boost::asio::awaitable<std::optional<RelayTokenCache::Entry>> RelayTokenCache::entry() {
  auto mint = co_await hold_mint_lock();
  std::lock_guard state(state_lock_);
  co_return entry_;
}

boost::asio::awaitable<void> RelayTokenCache::store(Entry entry) {
  auto mint = co_await hold_mint_lock();
  std::lock_guard state(state_lock_);
  entry_ = std::move(entry);
}

std::shared_ptr<RelayTokenCache> const& relay_cache() {
  static auto const cache = std::make_shared<RelayTokenCache>();
  return cache;
}

boost::asio::awaitable<void> invalidate_relay_token() { co_await relay_cache()->invalidate(); }

boost::asio::awaitable<std::expected<wire::relay::WireRelayTokenMint, AccountError>> relay_token(
    QuillopAccountManager& manager, std::string device_id) {
  AccountOperation<wire::relay::WireRelayTokenMint> operation =
      [device_id = std::move(device_id)](std::string token, std::shared_ptr<AccountApi const> api)
      -> boost::asio::awaitable<std::expected<wire::relay::WireRelayTokenMint, AccountError>> {
    boost::json::object body;
    body["deviceId"] = device_id;
    auto answer = co_await api->call("POST", "/v1/relay/tokens", boost::json::value(std::move(body)), std::move(token));
    if (!answer) co_return std::unexpected(std::move(answer).error());
    co_return api_decode::typed<wire::relay::WireRelayTokenMint>(*answer);
  };
  auto minting = manager.with_access<wire::relay::WireRelayTokenMint>(std::move(operation));
  co_return co_await std::move(minting);
}

std::int64_t parse_expiry(std::optional<std::string_view> text, std::int64_t now_seconds) {
  // Read as seconds, not as an instant: an instant's nanosecond count ends in 1677 and 2262,
  // and a time outside those years would pass for unreadable, so a mint that says its token
  // expired long ago was handed out for half an hour.
  if (text) {
    if (auto parsed = time::parse_rfc3339(text::trim(*text))) return parsed->unix_seconds;
  }
  return now_seconds + kDefaultRelayTokenLifetime.count();
}

std::string relay_anthropic_base_url(QuillopAccountManager const& manager) {
  return manager.api()->base_url() + "/relay/anthropic";
}

boost::asio::awaitable<std::expected<RelayBearer, AccountError>> resolve_relay_bearer_for_sidecar(
    QuillopAccountService& service) {
  auto manager = service.manager();
  if (!manager) co_return std::unexpected(std::move(manager).error());
  auto held = *manager;
  auto resolving = held->relay_cache().resolve(*held);
  auto token = co_await std::move(resolving);
  if (!token) co_return std::unexpected(std::move(token).error());
  co_return RelayBearer{.access_token = std::move(*token), .base_url = relay_anthropic_base_url(*held)};
}

}  // namespace quillop::quillop_account::relay

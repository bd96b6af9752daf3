#include "quillop_account/manager.hpp"

#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "config/device_identity.hpp"
#include "log/logger.hpp"
#include "quillop_account/api_decode.hpp"
#include "text/case_mapping.hpp"
#include "text/debug_escape.hpp"
#include "text/white_space.hpp"
#include "time/rfc3339.hpp"

namespace quillop::quillop_account {

namespace {

using fs::file_lock::FileLockError;
using fs::file_lock::HeldLock;

constexpr std::string_view kSignInFirst = "请先登录 Quillop 账号";
constexpr std::string_view kUpdateFailed = "无法更新登录凭据";
constexpr std::string_view kNoDeviceId = "无法取得本机设备标识";
constexpr std::string_view kBadEmail = "邮箱格式不正确";

std::int64_t whole_seconds(std::chrono::milliseconds system_now) {
  return std::chrono::floor<std::chrono::seconds>(system_now).count();
}

time::Instant instant_of(std::chrono::milliseconds system_now) { return time::Instant(system_now); }

AccountError update_failed() { return AccountError::local(AccountErrorCode::internal, kUpdateFailed); }

// A transaction's value when it has none of its own.
using Done = std::monostate;

}  // namespace

namespace manager {

AccessCache access_cache_from(std::string const& token, std::chrono::milliseconds system_now) {
  AccessCache entry{.token = token, .session_id = std::nullopt,
                    .expires_at = whole_seconds(system_now) + kUnreadableTokenLifetime.count()};
  if (auto claims = api_decode::decode_access_token(token)) {
    entry.session_id = claims->session_id.text;
    if (claims->exp) entry.expires_at = *claims->exp;
  }
  return entry;
}

void stamp_credentials(QuillopCredentialStore& record, std::string refresh_token, std::optional<AccountUser> user,
                       std::chrono::milliseconds system_now) {
  record.credential_version = record.next_credential_version;
  if (record.next_credential_version != UINT64_MAX) ++record.next_credential_version;
  record.refresh_token = std::move(refresh_token);
  if (user) record.user = std::move(*user);
  record.verified_at =
      time::format_rfc3339_utc(instant_of(system_now), time::UtcDesignator::numeric, time::FractionDigits::fewest);
  record.verification_state = "ok";
  record.last_auth_error.reset();
  record.quarantined = false;
}

std::expected<std::string, AccountError> normalize_email(std::string_view text) {
  auto lowered = text::to_lower(text::trim(text));
  if (lowered.find('@') == std::string::npos || lowered.size() > 254)
    return std::unexpected(AccountError::local(AccountErrorCode::code_invalid, kBadEmail));
  return lowered;
}

AccountUser fallback_user(std::string email) {
  return AccountUser{.id = "", .email = std::move(email), .status = "active", .created_at = "", .display_name = "",
                     .avatar_url = ""};
}

}  // namespace manager

namespace {

// Runs `body` (a blocking function giving `std::expected<T, AccountError>`) on the blocking
// pool inside the credential file's lock folder. Errors leave the lock routine as its I/O
// error and come back unchanged; a lock that stays busy is `store_busy`; a failed job or a
// lock routine that cannot work is `internal`.
template <class T, class Body>
boost::asio::awaitable<std::expected<T, AccountError>> locked_transaction(runtime::Runtime& runtime,
                                                                          std::filesystem::path lock,
                                                                          fs::file_lock::FileLockOptions options,
                                                                          Body body) {
  auto job = [lock = std::move(lock), options, body = std::move(body)]() mutable -> std::expected<T, FileLockError> {
    return fs::file_lock::with_file_lock_blocking(lock, options, [&]() -> std::expected<T, FileLockError> {
      auto result = body();
      if (!result) return std::unexpected(store::busy_error(result.error()));
      return std::move(*result);
    });
  };
  std::expected<T, FileLockError> outcome = std::unexpected(FileLockError::io("not run"));
  try {
    auto work = runtime.spawn_blocking(std::move(job));
    outcome = co_await std::move(work);
  } catch (boost::system::system_error const& failure) {
    // The caller's cancellation: its guards run, the job finishes on the pool.
    if (failure.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(update_failed());
  } catch (std::exception const&) {
    co_return std::unexpected(update_failed());
  }
  if (!outcome) co_return std::unexpected(store::from_file_lock_error(outcome.error()));
  co_return std::move(*outcome);
}

// What the rotation holds between its two blocking steps.
struct LockedRecord {
  std::optional<HeldLock> held;
  std::expected<QuillopCredentialStore, AccountError> record = std::unexpected(AccountError{});
};

// The lock is released on the pool: releasing reads the owner file and removes a folder.
boost::asio::awaitable<void> release_on_pool(runtime::Runtime& runtime, std::optional<HeldLock> held) {
  auto job = [held = std::move(held)]() mutable { held.reset(); };
  auto work = runtime.spawn_blocking(std::move(job));
  co_await std::move(work);
}

// The rotation: lock and read on the pool, the refresh awaited on the runtime (holding no
// thread), stamp, write and release on the pool.
boost::asio::awaitable<std::expected<std::string, AccountError>> rotation(
    runtime::Runtime* runtime, std::shared_ptr<AccountApi const> api, std::filesystem::path path,
    fs::file_lock::FileLockOptions options, runtime::Clock* clock) {
  auto acquire = [path, options]() -> std::expected<LockedRecord, AccountError> {
    auto held = fs::file_lock::acquire_blocking(store::lock_path(path), options);
    if (!held) return std::unexpected(store::from_file_lock_error(held.error()));
    LockedRecord locked;
    locked.held.emplace(std::move(*held));
    locked.record = store::read_store(path);
    return locked;
  };
  auto acquiring = runtime->spawn_blocking(std::move(acquire));
  auto locked = co_await std::move(acquiring);
  if (!locked) co_return std::unexpected(std::move(locked).error());
  if (!locked->record) {
    auto error = std::move(locked->record).error();
    co_await release_on_pool(*runtime, std::move(locked->held));
    co_return std::unexpected(std::move(error));
  }
  auto record = std::move(*locked->record);
  if (!record.refresh_token || text::is_blank(*record.refresh_token)) {
    co_await release_on_pool(*runtime, std::move(locked->held));
    co_return std::unexpected(AccountError::local(AccountErrorCode::auth_required, kSignInFirst));
  }
  auto refreshed = co_await api->refresh(*record.refresh_token);
  if (!refreshed) {
    co_await release_on_pool(*runtime, std::move(locked->held));
    co_return std::unexpected(std::move(refreshed).error());
  }
  manager::stamp_credentials(record, refreshed->refresh_token, std::nullopt, clock->system_now());
  auto write = [path, record = std::move(record), held = std::move(locked->held)]() mutable {
    auto written = store::write_store(path, record);
    held.reset();
    return written;
  };
  auto writing = runtime->spawn_blocking(std::move(write));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return std::move(refreshed->access_token);
}

}  // namespace

bool QuillopAccountManager::still_fresh(AccessCache const& entry) const {
  return entry.expires_at > whole_seconds(system_now()) + kAccessTokenMargin.count();
}

void QuillopAccountManager::start_handout_site() {
  // Started on first use: a manager whose cached token always serves keeps no thread.
  if (handout_site_.thread) return;
  handout_site_.thread = std::make_unique<runtime::ThreadContext>("acct-handout");
  handout_site_.http = std::make_shared<net::HttpClient>(handout_site_.thread->io_context());
  handout_site_.api = context_.api->on_client(handout_site_.http);
}

boost::asio::any_io_executor QuillopAccountManager::handout_executor() {
  std::lock_guard lock(handout_lock_);
  start_handout_site();
  return handout_site_.thread->executor();
}

std::shared_ptr<AccountApi const> QuillopAccountManager::own_thread_api() {
  std::lock_guard lock(handout_lock_);
  start_handout_site();
  return handout_site_.api;
}

QuillopAccountManager::HandoutSite::~HandoutSite() {
  // From outside the thread the stop returns once the transfers are gone; whatever still
  // holds the client then finds it stopped.
  if (http) http->stop();
  api.reset();
  http.reset();
  thread.reset();
}

std::shared_ptr<QuillopAccountManager> QuillopAccountManager::create(ManagerContext context) {
  if (!context.device_id) context.device_id = [] { return config::device_identity::get_or_create_device_id(); };
  if (!context.relay) context.relay = relay::relay_cache();
  return std::shared_ptr<QuillopAccountManager>(new QuillopAccountManager(std::move(context)));
}

fs::file_lock::FileLockOptions QuillopAccountManager::lock_options() const {
  return {.timeout = context_.timings.lock_wait,
          .stale_after = context_.timings.lock_stale_after,
          .poll = context_.timings.lock_poll};
}

boost::asio::awaitable<void> QuillopAccountManager::replace_cache(std::optional<AccessCache> entry) {
  auto guard = co_await access_.lock();
  cache_ = std::move(entry);
}

boost::asio::awaitable<std::optional<AccessCache>> QuillopAccountManager::cached_access() {
  auto guard = co_await access_.lock();
  co_return cache_;
}

boost::asio::awaitable<std::expected<std::string, AccountError>> QuillopAccountManager::access_token(
    bool force_refresh) {
  if (!force_refresh) {
    // Nobody queued or served: the caller takes `refresh_lock_` itself and looks at the cache,
    // which is its turn as the serial rule has it, without a trip to the server's thread. The
    // lock may be held for a moment by another such caller (the status's two lookups at once)
    // or by sign-in completion or sign-out: then it waits for the lock as they do.
    std::optional<runtime::MutexGuard> own_turn;
    bool wait_for_turn = false;
    {
      std::lock_guard lock(handout_lock_);
      if (!serving_ && handouts_.empty()) {
        own_turn = refresh_lock_.try_lock();
        wait_for_turn = !own_turn;
      }
    }
    if (wait_for_turn) {
      auto waited = co_await refresh_lock_.lock();
      own_turn.emplace(std::move(waited));
    }
    if (own_turn) {
      auto guard = co_await access_.lock();
      if (cache_ && still_fresh(*cache_)) co_return cache_->token;
    }
    // Stale or missing: the server looks again at the caller's turn in the queue and rotates.
  }
  auto [sender, receiver] = runtime::oneshot<TokenResult>();
  bool start_server = false;
  {
    std::lock_guard lock(handout_lock_);
    handouts_.push_back(
        Handout{.refresh = force_refresh ? Refresh::forced : Refresh::when_stale, .answer = std::move(sender)});
    start_server = !std::exchange(serving_, true);
  }
  if (start_server) {
    // A task of its own, so that a caller that gives up never strands the others.
    auto server = serve_handouts(ServerLease(shared_from_this()));
    context_.runtime->spawn_on(handout_executor(), std::move(server));
  }
  auto answer = co_await receiver.recv();
  // Closed without an answer: the server ended abnormally (the runtime stops).
  if (!answer) co_return std::unexpected(update_failed());
  co_return std::move(*answer);
}

QuillopAccountManager::ServerLease::~ServerLease() {
  if (!manager_) return;  // moved from
  if (armed_) {
    std::deque<Handout> stranded;
    {
      std::lock_guard lock(manager_->handout_lock_);
      manager_->serving_ = false;
      manager_->serving_one_ = false;
      stranded.swap(manager_->handouts_);
    }
  }
  auto& runtime = *manager_->context_.runtime;
  boost::asio::post(runtime.io_context(), [manager = std::move(manager_)] {});
}

std::size_t QuillopAccountManager::unanswered_handouts() {
  std::lock_guard lock(handout_lock_);
  return handouts_.size() + (serving_one_ ? 1 : 0);
}

boost::asio::awaitable<void> QuillopAccountManager::serve_handouts(ServerLease lease) {
  auto& self = lease.manager();
  co_await self.serve_queue(lease);
}

boost::asio::awaitable<void> QuillopAccountManager::serve_queue(ServerLease& lease) {
  auto refreshing = co_await refresh_lock_.lock();
  // Only holders of `refresh_lock_` change the cache, so this copy stays true until the server
  // changes it itself or lets another holder in.
  auto cache = co_await cached_access();
  // The request taken out is answered only once it no longer counts as unanswered, so a caller
  // that has its answer never finds it counted.
  auto answer = [this](Handout& handout, TokenResult result) {
    {
      std::lock_guard lock(handout_lock_);
      serving_one_ = false;
    }
    (void)std::move(handout.answer).send(std::move(result));
  };
  for (;;) {
    std::optional<Handout> taken;
    {
      std::lock_guard lock(handout_lock_);
      serving_one_ = !handouts_.empty();
      if (handouts_.empty()) {
        // Decided under the queue's lock: a request queued after this starts a new server.
        serving_ = false;
        lease.disarm();
        break;
      }
      taken.emplace(std::move(handouts_.front()));
      handouts_.pop_front();
    }
    Handout& next = *taken;
    if (next.answer.is_closed()) continue;  // its caller gave up while queued
    if (refresh_lock_.waiter_count() > 0) {
      // Sign-in completion, sign-out or the status's drop waits: it goes first.
      refreshing.unlock();
      auto relocked = co_await refresh_lock_.lock();
      refreshing = std::move(relocked);
      auto current = co_await cached_access();
      cache = std::move(current);
    }
    if (next.refresh == Refresh::when_stale && cache && still_fresh(*cache)) {
      answer(next, cache->token);
      continue;
    }
    auto rotated = co_await rotate_under_lock();
    if (rotated) {
      cache = manager::access_cache_from(*rotated, system_now());
      co_await replace_cache(cache);
      answer(next, std::move(*rotated));
      continue;
    }
    if (rotated.error().code == AccountErrorCode::session_expired) {
      co_await drop_session();
      cache.reset();
    }
    answer(next, std::unexpected(std::move(rotated).error()));
  }
}

boost::asio::awaitable<std::expected<std::string, AccountError>> QuillopAccountManager::rotate_under_lock() {
  try {
    auto rotating = rotation(context_.runtime, own_thread_api(), context_.store_path, lock_options(), context_.clock);
    co_return co_await std::move(rotating);
  } catch (boost::system::system_error const& failure) {
    // The server is aborted: the runtime stops.
    if (failure.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(update_failed());
  } catch (std::exception const&) {
    co_return std::unexpected(update_failed());
  }
}

boost::asio::awaitable<std::expected<void, AccountError>> QuillopAccountManager::commit_refresh_token(
    std::string refresh_token, std::optional<AccountUser> user) {
  auto body = [path = context_.store_path, token = std::move(refresh_token), user = std::move(user),
               now = system_now()]() -> std::expected<Done, AccountError> {
    auto record = store::read_store_for_replacement(path, instant_of(now));
    if (!record) return std::unexpected(std::move(record).error());
    manager::stamp_credentials(*record, token, user, now);
    if (auto written = store::write_store(path, *record); !written) return std::unexpected(std::move(written).error());
    return Done{};
  };
  auto committing = locked_transaction<Done>(*context_.runtime, store::lock_path(context_.store_path),
                                             lock_options(), std::move(body));
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  co_return std::expected<void, AccountError>{};
}

boost::asio::awaitable<void> QuillopAccountManager::drop_session() {
  auto body = [path = context_.store_path, now = system_now()]() -> std::expected<Done, AccountError> {
    auto record = store::read_store_for_replacement(path, instant_of(now));
    if (!record) return std::unexpected(std::move(record).error());
    record->refresh_token.reset();
    record->verification_state = "session_expired";
    record->quarantined = false;
    if (auto written = store::write_store(path, *record); !written) return std::unexpected(std::move(written).error());
    return Done{};
  };
  auto dropping = locked_transaction<Done>(*context_.runtime, store::lock_path(context_.store_path), lock_options(),
                                           std::move(body));
  (void)co_await std::move(dropping);
  co_await replace_cache(std::nullopt);
}

boost::asio::awaitable<void> QuillopAccountManager::drop_session_refused_with(std::string refused_token) {
  auto refreshing = co_await refresh_lock_.lock();
  {
    auto guard = co_await access_.lock();
    if (cache_ && cache_->token != refused_token) co_return;
  }
  co_await drop_session();
}

boost::asio::awaitable<std::expected<AccountUser, AccountError>> QuillopAccountManager::complete_sign_in(
    wire::WireAuthTokens tokens, std::string email) {
  std::optional<AccountUser> sign_in_user;
  if (tokens.user) sign_in_user = wire::to_account_user(*tokens.user);
  {
    // Commit, then cache, both under `refresh_lock_`: a rotation of the earlier session that
    // is in flight finishes first and cannot cache over the new token afterwards.
    auto refreshing = co_await refresh_lock_.lock();
    auto committed = co_await commit_refresh_token(tokens.refresh_token, sign_in_user);
    if (!committed) co_return std::unexpected(std::move(committed).error());
    co_await replace_cache(manager::access_cache_from(tokens.access_token, system_now()));
  }
  co_await context_.relay->invalidate();

  AccountOperation<AccountUser> lookup = [](std::string token,
                                            std::shared_ptr<AccountApi const> api)
      -> boost::asio::awaitable<std::expected<AccountUser, AccountError>> {
    auto answer = co_await api->call("GET", "/v1/me", std::nullopt, std::move(token));
    if (!answer) co_return std::unexpected(std::move(answer).error());
    auto me = api_decode::typed<wire::WireMeResponse>(*answer);
    if (!me) co_return std::unexpected(std::move(me).error());
    co_return wire::to_account_user(me->user);
  };
  auto looking = with_access<AccountUser>(std::move(lookup));
  auto user = co_await std::move(looking);
  if (user) co_return std::move(*user);
  if (sign_in_user) co_return std::move(*sign_in_user);
  co_return manager::fallback_user(std::move(email));
}

boost::asio::awaitable<std::optional<std::string>> QuillopAccountManager::session_id() {
  auto guard = co_await access_.lock();
  if (!cache_) co_return std::nullopt;
  co_return cache_->session_id;
}

boost::asio::awaitable<std::expected<void, AccountError>> QuillopAccountManager::clear_local_state() {
  auto refreshing = co_await refresh_lock_.lock();
  auto body = [path = context_.store_path]() -> std::expected<Done, AccountError> {
    if (auto cleared = store::clear_store(path); !cleared) return std::unexpected(std::move(cleared).error());
    return Done{};
  };
  auto clearing = locked_transaction<Done>(*context_.runtime, store::lock_path(context_.store_path), lock_options(),
                                           std::move(body));
  auto cleared = co_await std::move(clearing);
  // Told signed out, the program must not act for the user any more, whatever the file did.
  co_await replace_cache(std::nullopt);
  if (!cleared) co_return std::unexpected(std::move(cleared).error());
  co_return std::expected<void, AccountError>{};
}

boost::asio::awaitable<std::expected<LogoutResult, AccountError>> QuillopAccountManager::logout() {
  auto token = co_await access_token(false);
  bool revoke_failed = true;
  if (token) {
    auto revoking = context_.api->call("POST", "/v1/auth/logout", boost::json::value(boost::json::object()), *token);
    auto revoked = co_await std::move(revoking);
    revoke_failed = !revoked.has_value();
  }
  auto session = co_await session_id();
  std::string const session_text = session ? fmt::format("Some({})", text::quote_debug(*session)) : "None";
  log::unified_log(log::LogLevel::info,
                   fmt::format("[quillop-account] logout sessionId={} revokeFailed={}", session_text, revoke_failed));
  auto cleared = co_await clear_local_state();
  co_await context_.relay->invalidate();
  if (!cleared) co_return std::unexpected(std::move(cleared).error());
  LogoutResult result;
  if (revoke_failed) result.revoke_failed = true;
  co_return result;
}

boost::asio::awaitable<std::expected<std::string, AccountError>> QuillopAccountManager::current_device_id() {
  std::optional<std::string> known;
  {
    std::lock_guard lock(device_id_lock_);
    known = device_id_;
  }
  if (known) co_return std::move(*known);
  auto job = [device_id = context_.device_id]() { return device_id(); };
  auto work = context_.runtime->spawn_blocking(std::move(job));
  auto id = co_await std::move(work);
  if (!id) co_return std::unexpected(AccountError::local(AccountErrorCode::internal, kNoDeviceId));
  {
    std::lock_guard lock(device_id_lock_);
    // Two first calls may both read; the first to come back is the one every call gives.
    if (!device_id_) device_id_ = std::move(*id);
    known = device_id_;
  }
  co_return std::move(*known);
}

}  // namespace quillop::quillop_account

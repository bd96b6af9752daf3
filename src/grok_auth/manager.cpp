/*
 * Keeps one Grok sign-in: it runs the device login, stores the resulting grant, hands out bearer
 * tokens and mirrors the account's state into config.json. The credential file is the source of
 * truth; it is changed under its lock folder on the blocking pool, and the provider projection is
 * then written from it. A login goes from its start through a background poller to a saved grant
 * in state validating, which a verification through the sidecar settles. Bearer calls that find a
 * refresh due share one locked pass. A grant's version and lineage tell later steps whether they
 * still concern the same grant.
 */
#include "grok_auth/manager.hpp"

#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "config/config_io.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "net/local_http.hpp"
#include "runtime/wait_list.hpp"
#include "runtime/select.hpp"
#include "time/rfc3339.hpp"
#include "text/white_space.hpp"
#include "time/uuid.hpp"

namespace quillop::grok_auth {

namespace {

using fs::file_lock::FileLockError;

constexpr std::string_view kBusy = "Grok 登录凭据正在更新，请稍后重试";
constexpr std::string_view kUpdateFailed = "无法更新 Grok 登录凭据";
constexpr std::string_view kProjectionJobFailed = "同步 Grok 供应商状态失败";
constexpr std::string_view kSessionUnknown = "Grok 登录会话不存在或已过期";
constexpr std::string_view kCancelledByLogout = "Grok 登录已被退出操作取消";
constexpr std::string_view kCancelled = "已取消 Grok 登录";
constexpr std::string_view kCodeExpired = "Grok 登录验证码已过期，请重新登录";
constexpr std::string_view kNotSaved = "无法保存 Grok 登录凭据";
constexpr std::string_view kClientRefused = "Grok 登录服务当前不接受此客户端，请更新 Quillop 或稍后再试";
// The key of this provider's member inside providerVerifyStatus in config.json.
constexpr std::string_view kProvider = "xai-sub";
constexpr std::string_view kSessionExpired = "Grok 登录已失效，请重新登录";
constexpr std::string_view kAccountChanged = "Grok 登录账户已变化，请重新验证";

constexpr std::uint64_t kMaxVersion = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();

// Saturates at the largest 64-bit value instead of wrapping to 0, so a version counter cannot fall
// back to numbers used long before: 7 gives 8, while 18446744073709551615 gives itself.
std::uint64_t plus_one(std::uint64_t value) { return value == kMaxVersion ? value : value + 1; }

GrokAuthError error_of(GrokAuthErrorCode code, std::string_view message) { return GrokAuthError::make(code, message); }

// The states that leave an earlier confirmation in force. A rate limit or a network error says
// nothing against the account, so a store with verified_at set stays verified through them.
bool verified_state(std::optional<std::string> const& state) {
  return state && (*state == "valid" || *state == "rate_limited" || *state == "network_error");
}

// The wait of a poller on its cancel cell: ends once the cell holds true or its sender is
// gone. It consumes nothing, so losing the race to the other wait loses nothing.
boost::asio::awaitable<void> until_cancelled(runtime::WatchReceiver<bool> receiver) {
  // The value is looked at before the wait, so a cancel sent before this call is noticed without
  // waiting for another change.
  for (;;) {
    if (*receiver.borrow()) co_return;
    auto changed = co_await receiver.changed();
    if (!changed) co_return;
  }
}

bool cancelled(runtime::WatchReceiver<bool> const& receiver) { return *receiver.borrow(); }

// An aborted task's wait throws operation_aborted; every other exception is a failure.
bool is_cancellation(boost::system::system_error const& error) {
  return error.code() == boost::asio::error::operation_aborted;
}

// Takes the clock by reference, so the caller must keep it alive until the sleep ends. The poller
// does so through its shared pointer to the manager.
boost::asio::awaitable<void> sleep_on(runtime::Clock& clock, std::chrono::milliseconds duration) {
  co_await clock.sleep_for(duration);
}

// Fits the poll into a race with the cancel wait: both then have a void result, and the answer
// travels through `out`. It stays empty when the poll did not finish, and it must outlive this
// coroutine.
boost::asio::awaitable<void> poll_into(OauthClient client, std::string endpoint, std::string device_code,
                                       std::optional<DevicePollOutcome>& out) {
  out.emplace(co_await poll_device_token(std::move(client), std::move(endpoint), std::move(device_code)));
}

}  // namespace

// The lock layer's errors carry plain text, so a GrokAuthError crosses that layer as its JSON text
// and is restored on the other side by from_file_lock_error.
FileLockError lock_io_error(GrokAuthError const& error) { return FileLockError::io(error.to_json_text()); }

// Maps an error of the lock layer back. Busy becomes store_busy; a text that starts with `{` and
// parses is an error packed by lock_io_error and comes out whole; the rest becomes a general
// internal error with its text dropped. "file-lock join error: ..." for example does not start
// with `{` and ends in that last case.
GrokAuthError from_file_lock_error(FileLockError const& error) {
  if (error.kind() == FileLockError::Kind::busy) return error_of(GrokAuthErrorCode::store_busy, kBusy);
  auto const& text = error.io_error();
  if (text.starts_with('{'))
    if (auto carried = grok_auth_error_from_json_text(text)) return std::move(*carried);
  return error_of(GrokAuthErrorCode::internal, kUpdateFailed);
}

// Reads the store for a caller about to replace its contents, so a corrupt file need not stop it:
// the file is quarantined and an empty store returned. Other read errors are passed on, which
// keeps a file that merely could not be read from being overwritten. Both callers hold the
// credential file's lock, and a new caller must too.
std::expected<GrokCredentialStore, GrokAuthError> read_store_for_replacement(std::filesystem::path const& path,
                                                                           time::Instant now) {
  auto record = store::read_store(path);
  if (!record && record.error().code == GrokAuthErrorCode::store_corrupt) {
    store::quarantine_corrupt_store(path, now);
    return GrokCredentialStore{};
  }
  return record;
}

namespace {

// The "xai-sub" entry for `store`; nothing when the entry goes.
std::optional<boost::json::object> provider_entry(GrokCredentialStore const& store, time::Instant now) {
  // Without a usable grant there is no entry at all: the projection then removes the provider's
  // member instead of marking it invalid.
  if (!store.grant || store.quarantined) return std::nullopt;
  // Needs both a time of confirmation and a state that does not revoke it. A store in state
  // rate_limited with verified_at set gives a valid entry with reason rate_limited; without
  // verified_at it gives an invalid entry with the same reason.
  bool const valid = store.verified_at && verified_state(store.verification_state);
  boost::json::object entry;
  auto const& state = store.verification_state;
  if (valid) {
    entry["status"] = "valid";
    entry["verifiedAt"] = *store.verified_at;
    if (*state == "rate_limited")
      entry["invalidReason"] = "rate_limited";
    else if (*state == "network_error")
      entry["invalidReason"] = "network";
    else
      entry["invalidReason"] = nullptr;
  } else {
    entry["status"] = "invalid";
    // An invalid entry is stamped with the time of this projection, not of a confirmation, so
    // projecting an unchanged store twice can give two different entries.
    entry["verifiedAt"] = time::format_rfc3339_utc(now, time::UtcDesignator::numeric, time::FractionDigits::fewest);
    std::string_view reason = "unknown";
    // `state` is an optional: when it is empty it equals none of these names, and the reason stays
    // "unknown", as it does for "validating".
    if (state == "entitlement_required")
      reason = "entitlement_required";
    else if (state == "rate_limited")
      reason = "rate_limited";
    else if (state == "network_error")
      reason = "network";
    entry["invalidReason"] = reason;
  }
  if (store.account && store.account->email)
    entry["accountEmail"] = *store.account->email;
  else
    entry["accountEmail"] = nullptr;
  if (store.last_auth_error)
    entry["error"] = store.last_auth_error->message;
  else
    entry["error"] = nullptr;
  return entry;
}

// Whether `config` holds `entry` (nothing: no entry) as its "xai-sub" member already, so
// that the projection would leave it as it is.
bool holds_projection(boost::json::value const& config, std::optional<boost::json::object> const& entry) {
  auto const* root = config.if_object();
  if (root == nullptr) return false;
  auto const* statuses = root->if_contains("providerVerifyStatus");
  // A missing or mistyped providerVerifyStatus counts as not held even when no entry is wanted,
  // because the projection would put an object there.
  if (statuses == nullptr || !statuses->is_object()) return false;
  auto const* current = statuses->as_object().if_contains(kProvider);
  if (!entry) return current == nullptr;
  // The whole objects are compared, so one extra, missing or different member makes the entry
  // count as changed.
  return current != nullptr && current->is_object() && current->as_object() == *entry;
}

// Checked under config.json.lock: a first write of the file would turn a fresh installation's
// interface language into the one kept for old configurations.
bool leaves_missing_config(std::filesystem::path const& config_path, GrokCredentialStore const& store) {
  // A usable grant is worth recording and may create the file. Otherwise true needs a file known
  // to be absent: exists() leaves the error code clear for a missing path, while a failed check
  // sets it and gives false.
  if (store.grant && !store.quarantined) return false;
  std::error_code missing;
  return !std::filesystem::exists(config_path, missing) && !missing;
}

// The first try of the projection: true when config.json already holds the projection of the
// store as read without its lock, so that nothing is to be written.
bool projection_already_held(std::filesystem::path const& store_path, std::filesystem::path const& config_path,
                             time::Instant now, fs::file_lock::FileLockOptions const& config_lock) {
  auto record = store::read_store(store_path);
  // An unreadable store is not reported here: false sends the caller to the locked sequence, which
  // reads again and returns the error.
  if (!record) return false;
  auto const entry = provider_entry(*record, now);
  // An invalid entry carries the time of this projection, which config.json cannot hold yet.
  if (entry && entry->at("status") == "invalid") return false;
  bool held = false;
  // The update callback serves as a mere look: it runs while config.json's lock is held, leaves
  // `value` untouched and reports through `held`.
  config::config_io::ConfigChange look = [&](boost::json::value& value) -> std::expected<void, std::string> {
    held = leaves_missing_config(config_path, *record) || holds_projection(value, entry);
    // A change to make aborts the update unwritten: the locked sequence makes it.
    if (!held) return std::unexpected(std::string("the projection changes config.json"));
    return {};
  };
  auto looked = config::config_io::with_config_lock(config_path, config::config_io::Backup::no, look, config_lock);
  // A failure to lock or read config.json also gives false, so that the locked sequence tries
  // again and reports it.
  return looked && held;
}

}  // namespace

// Edits `config` in place and mends its shape on the way: a root or a providerVerifyStatus that is
// not an object is replaced by an empty one. In an existing object the entries of other providers
// stay as they are.
void apply_provider_projection(boost::json::value& config, GrokCredentialStore const& store, time::Instant now) {
  if (!config.is_object()) config = boost::json::object();
  auto& root = config.as_object();
  auto* statuses = root.if_contains("providerVerifyStatus");
  if (statuses == nullptr || !statuses->is_object()) {
    root["providerVerifyStatus"] = boost::json::object();
    // Looked up again, since the old pointer was null or referred to a value of the wrong type.
    statuses = root.if_contains("providerVerifyStatus");
  }
  auto& entries = statuses->as_object();
  auto entry = provider_entry(store, now);
  if (!entry)
    entries.erase(kProvider);
  else
    entries[kProvider] = std::move(*entry);
}

std::expected<void, GrokAuthError> persist_provider_projection_blocking(
    std::filesystem::path const& store_path, std::filesystem::path const& config_path,
    fs::file_lock::FileLockOptions const& options, time::Instant now,
    fs::file_lock::FileLockOptions const& config_lock) {
  // An unchanged projection ends here, without the credential file's lock and without a write.
  if (projection_already_held(store_path, config_path, now, config_lock)) return {};
  auto run = [&]() -> std::expected<bool, FileLockError> {
    auto record = store::read_store(store_path);
    if (!record) return std::unexpected(lock_io_error(record.error()));
    config::config_io::ConfigChange change = [&](boost::json::value& value) -> std::expected<void, std::string> {
      if (leaves_missing_config(config_path, *record)) return {};
      apply_provider_projection(value, *record, now);
      return {};
    };
    auto changed = config::config_io::with_config_lock(config_path, config::config_io::Backup::no, change, config_lock);
    // The config layer's own text is dropped at this point; the caller sees the general update
    // error.
    if (!changed) return std::unexpected(lock_io_error(error_of(GrokAuthErrorCode::internal, kUpdateFailed)));
    return true;
  };
  auto done = fs::file_lock::with_file_lock_blocking(store::auth_lock_path(store_path), options, run);
  if (!done) return std::unexpected(from_file_lock_error(done.error()));
  return {};
}

// Puts the grant of a finished device login in place of whatever the store held. `lineage` is the
// login's session id, by which a later cancel or verification recognizes this grant, and the
// version comes from the store's own counter. The returned store carries that version back to the
// caller.
std::expected<GrokCredentialStore, GrokAuthError> store_new_grant_blocking(
    std::filesystem::path const& store_path, fs::file_lock::FileLockOptions const& options, TokenResponse token,
    ValidatedOauthEndpoints endpoints, std::string const& lineage, time::Instant now) {
  auto step = [&]() -> std::expected<GrokCredentialStore, FileLockError> {
    auto record = read_store_for_replacement(store_path, now);
    if (!record) return std::unexpected(lock_io_error(record.error()));
    // The counter holds the next free version, with 0 raised to 1. A counter of 0 gives version 1
    // and leaves 2; a counter of 7 gives version 7 and leaves 8.
    auto const version = std::max<std::uint64_t>(record->next_credential_version, 1);
    record->next_credential_version = plus_one(version);
    auto const seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    auto grant = grant_from_token_response(std::move(token), std::move(endpoints), version, lineage, seconds);
    record->account = account_summary_from_id_token(grant.id_token);
    record->grant = std::move(grant);
    // The new grant is unconfirmed, so the previous confirmation and error go. With verified_at
    // empty and the state "validating", grant_for_purpose refuses execution bearers until a
    // verification has succeeded.
    record->verified_at.reset();
    record->last_auth_error.reset();
    record->verification_state = "validating";
    record->quarantined = false;
    if (auto written = store::write_store_atomic(store_path, *record); !written)
      return std::unexpected(lock_io_error(written.error()));
    return std::move(*record);
  };
  auto done = fs::file_lock::with_file_lock_blocking(store::auth_lock_path(store_path), options, step);
  if (!done) return std::unexpected(from_file_lock_error(done.error()));
  return std::move(*done);
}

// Derives the status from the store alone, without I/O. A quarantined store counts as having no
// grant and reports auth_required, an empty one reports logged_out, and a grant without a recorded
// state reports logged_in. The account and the last error are copied in all three cases.
GrokAuthStatus status_from_store(GrokCredentialStore const& store) {
  GrokAuthStatus status;
  status.has_grant = store.grant.has_value() && !store.quarantined;
  if (status.has_grant)
    status.state = store.verification_state.value_or("logged_in");
  else
    status.state = store.quarantined ? "auth_required" : "logged_out";
  // The same condition as for a valid entry in provider_entry and for execution in
  // grant_for_purpose. Change them together, or the status, config.json and the bearers would
  // disagree.
  status.verified = status.has_grant && store.verified_at && verified_state(store.verification_state);
  status.account = store.account;
  status.verified_at = store.verified_at;
  status.last_error = store.last_auth_error;
  return status;
}

// Returns a reference into `store`, so the caller must keep the store alive and unmoved while it
// uses the grant. Quarantine is tested before the missing grant, because a quarantined store can
// still tell why its grant was taken away.
std::expected<std::reference_wrapper<GrokGrant const>, GrokAuthError> usable_grant(GrokCredentialStore const& store) {
  using enum GrokAuthErrorCode;
  if (store.quarantined) {
    if (store.last_auth_error) return std::unexpected(*store.last_auth_error);
    return std::unexpected(error_of(auth_required, kSessionExpired));
  }
  if (!store.grant) return std::unexpected(error_of(auth_required, "请先登录 Grok 订阅账户"));
  // A blank refresh token is refused even if the access token might still work, since such a grant
  // could not be renewed.
  if (text::is_blank(store.grant->access_token) || text::is_blank(store.grant->refresh_token))
    return std::unexpected(error_of(auth_required, "Grok 登录凭据不完整，请重新登录"));
  return std::cref(*store.grant);
}

// Adds the caller's purpose to the usable check. A verification has to run before the account is
// verified, so it is admitted by lineage instead: once another login has replaced the grant, a
// verification begun for the old one is refused. Other purposes need an earlier confirmation that
// the present state leaves in force.
std::expected<std::reference_wrapper<GrokGrant const>, GrokAuthError> grant_for_purpose(
    GrokCredentialStore const& store, GrokBearerPurpose const& purpose) {
  auto grant = usable_grant(store);
  if (!grant) return grant;
  if (purpose.kind == GrokBearerPurpose::Kind::verification) {
    if (grant->get().lineage != purpose.expected_lineage)
      return std::unexpected(error_of(GrokAuthErrorCode::login_unavailable, kAccountChanged));
  } else if (!store.verified_at || !verified_state(store.verification_state)) {
    return std::unexpected(error_of(GrokAuthErrorCode::login_unavailable, "Grok 订阅账户尚未通过模型验证"));
  }
  return grant;
}

// Takes the larger of the file's counter and the previous version plus one, so a counter that lags
// behind cannot give out a used version. Counter 5 with previous version 7 gives version 8 and
// next 9; counter 12 with previous version 7 gives 12 and 13.
VersionStep next_credential_versions(std::uint64_t next_credential_version, std::uint64_t previous_version) {
  auto const version = std::max(next_credential_version, plus_one(previous_version));
  return VersionStep{.version = version, .next = plus_one(version)};
}

// The part of a session that may be shown: the device code, the endpoints and the cancel signal
// stay behind.
GrokDeviceLoginView DeviceLoginSession::view() const {
  return GrokDeviceLoginView{.session_id = session_id,
                             .status = status,
                             .user_code = user_code,
                             .verification_uri = verification_uri,
                             .verification_uri_complete = verification_uri_complete,
                             .expires_at = expires_at,
                             .poll_interval_seconds = poll_interval_seconds,
                             .account = account,
                             .error = error};
}

// The manager has to be owned by a shared pointer from the start, because its pollers and passes
// take shared_from_this().
std::shared_ptr<GrokAuthManager> GrokAuthManager::create(ManagerContext context) {
  return std::shared_ptr<GrokAuthManager>(new GrokAuthManager(std::move(context)));
}

// The handles are swapped out under the mutex and aborted after its release, so no abort runs
// while it is held. stopped_ is set in the same section: a login or pass that gets there later
// sees it and spawns no task.
void GrokAuthManager::stop() {
  std::map<std::string, runtime::JoinHandle<void>> pollers;
  std::vector<runtime::JoinHandle<void>> passes;
  {
    std::lock_guard lock(pollers_mutex_);
    stopped_ = true;
    pollers.swap(pollers_);
    passes.swap(pass_tasks_);
  }
  for (auto& [id, poller] : pollers) poller.abort();
  for (auto& pass : passes) pass.abort();
}

// Finished handles stay in the map until the next login clears them out, so they are skipped here.
std::size_t GrokAuthManager::running_pollers() {
  std::lock_guard lock(pollers_mutex_);
  std::size_t count = 0;
  for (auto const& [id, poller] : pollers_)
    if (!poller.is_finished()) ++count;
  return count;
}

fs::file_lock::FileLockOptions GrokAuthManager::lock_options() const {
  return {.timeout = context_.timings.lock_wait,
          .stale_after = context_.timings.lock_stale_after,
          .poll = context_.timings.lock_poll};
}

std::int64_t GrokAuthManager::now_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(context_.clock->system_now()).count();
}

time::Instant GrokAuthManager::now_instant() const { return time::Instant(context_.clock->system_now()); }

// Runs `body` (a blocking function giving the store it left, or a GrokAuthError) on the
// blocking pool inside the credential file's lock folder.
template <class Body>
boost::asio::awaitable<std::expected<GrokCredentialStore, GrokAuthError>> GrokAuthManager::locked_store_step(Body body) {
  // Path, options and body are moved or copied into the job: after a cancellation it can go on
  // running without this coroutine's frame. For the same reason `body` must own what it uses.
  auto job = [lock = store::auth_lock_path(context_.store_path), options = lock_options(),
              body = std::move(body)]() mutable -> std::expected<GrokCredentialStore, FileLockError> {
    return fs::file_lock::with_file_lock_blocking(lock, options,
                                                  [&]() -> std::expected<GrokCredentialStore, FileLockError> {
                                                    auto result = body();
                                                    // The body's error passes through the lock layer as
                                                    // text and is turned back into a GrokAuthError at
                                                    // the end of the coroutine.
                                                    if (!result) return std::unexpected(lock_io_error(result.error()));
                                                    return std::move(*result);
                                                  });
  };
  // A placeholder: the job's answer or one of the handlers below replaces it before it is
  // examined.
  std::expected<GrokCredentialStore, FileLockError> outcome = std::unexpected(FileLockError::io("not run"));
  try {
    auto work = context_.runtime->spawn_blocking(std::move(job));
    outcome = co_await std::move(work);
  } catch (boost::system::system_error const& failure) {
    // The caller's cancellation: the job still finishes on the pool, release included.
    if (is_cancellation(failure)) throw;
    outcome = std::unexpected(FileLockError::io(std::string("file-lock join error: ") + failure.what()));
  } catch (std::exception const& failure) {
    outcome = std::unexpected(FileLockError::io(std::string("file-lock join error: ") + failure.what()));
  }
  if (!outcome) co_return std::unexpected(from_file_lock_error(outcome.error()));
  co_return std::move(*outcome);
}

// Reads the store and repairs it when it is corrupt; other read errors are returned as they are.
// The first read takes no lock. A repair counts as success: the caller gets a quarantined store
// whose last error is the corruption. The projection follows, so that config.json drops the entry
// of the lost grant.
boost::asio::awaitable<std::expected<GrokCredentialStore, GrokAuthError>> GrokAuthManager::load_store_safely() {
  auto first = store_reads_.read(context_.store_path);
  if (first) co_return std::move(*first);
  if (first.error().code != GrokAuthErrorCode::store_corrupt) co_return std::unexpected(std::move(first).error());
  auto repair = [path = context_.store_path, now = now_instant()]() -> std::expected<GrokCredentialStore, GrokAuthError> {
    // Read again under the lock, since another process may have repaired or replaced the file
    // after the first read, and a good store must not be quarantined.
    auto again = store::read_store(path);
    if (again) return std::move(*again);
    if (again.error().code != GrokAuthErrorCode::store_corrupt) return std::unexpected(std::move(again).error());
    store::quarantine_corrupt_store(path, now);
    // The corruption is kept as the last error, so usable_grant answers with it for as long as
    // this store stands.
    GrokCredentialStore fresh{.verification_state = "auth_required",
                              .last_auth_error = std::move(again).error(),
                              .quarantined = true};
    if (auto written = store::write_store_atomic(path, fresh); !written)
      return std::unexpected(std::move(written).error());
    return fresh;
  };
  auto repairing = locked_store_step(std::move(repair));
  auto repaired = co_await std::move(repairing);
  if (!repaired) co_return std::unexpected(std::move(repaired).error());
  auto projected = co_await persist_provider_projection();
  if (!projected) co_return std::unexpected(std::move(projected).error());
  co_return std::move(*repaired);
}

// The common course of a conditional change: read under the lock, test the present grant with
// `matches`, apply `change`, write, then project. A missing or different grant is no error; the
// store stays untouched and the projection still runs. Both callables move into a job that may
// outlive the caller, so they must own their captures.
template <class Matches, class Change>
boost::asio::awaitable<std::expected<void, GrokAuthError>> GrokAuthManager::rewrite_grant_then_project(
    Matches matches, Change change) {
  auto step = [path = context_.store_path, matches = std::move(matches),
               change = std::move(change)]() mutable -> std::expected<GrokCredentialStore, GrokAuthError> {
    auto record = store::read_store(path);
    if (!record) return std::unexpected(std::move(record).error());
    // Test and write happen under one hold of the lock, so the grant that was tested is the one
    // that is changed.
    if (!record->grant || !matches(*record->grant)) return std::move(*record);
    change(*record);
    if (auto written = store::write_store_atomic(path, *record); !written)
      return std::unexpected(std::move(written).error());
    return std::move(*record);
  };
  auto stepping = locked_store_step(std::move(step));
  auto stepped = co_await std::move(stepping);
  if (!stepped) co_return std::unexpected(std::move(stepped).error());
  co_return co_await persist_provider_projection();
}

// Takes the grant away if it still has this version. After a refresh or a new login the error
// belongs to a grant that is gone, and nothing is changed. The version counter is kept, so the
// next login gets a number of its own.
boost::asio::awaitable<std::expected<void, GrokAuthError>> GrokAuthManager::quarantine_if_version(
    std::uint64_t version, GrokAuthError error) {
  auto matches = [version](GrokGrant const& grant) { return grant.credential_version == version; };
  auto change = [error = std::move(error)](GrokCredentialStore& record) {
    record.grant.reset();
    record.quarantined = true;
    record.verification_state = "auth_required";
    record.last_auth_error = error;
  };
  auto rewriting = rewrite_grant_then_project(std::move(matches), std::move(change));
  co_return co_await std::move(rewriting);
}

// Records a failed use of one grant. Without a version no token was obtained, and there is nothing
// to attach the error to. auth_required takes the grant away; an expired or cancelled login
// concerns a session and is not recorded. The other codes keep the grant and set the state: a
// network error gives network_error, which leaves an earlier confirmation in force, while an
// invalid response gives verification_error, which closes execution bearers.
boost::asio::awaitable<std::expected<void, GrokAuthError>> GrokAuthManager::record_verification_error(
    std::optional<std::uint64_t> version, GrokAuthError error) {
  using enum GrokAuthErrorCode;
  if (!version) co_return std::expected<void, GrokAuthError>{};
  if (error.code == auth_required) co_return co_await quarantine_if_version(*version, std::move(error));
  if (error.code == login_expired || error.code == login_cancelled) co_return std::expected<void, GrokAuthError>{};
  std::string state = "verification_error";
  if (error.code == entitlement_required)
    state = "entitlement_required";
  else if (error.code == rate_limited)
    state = "rate_limited";
  else if (error.code == network)
    state = "network_error";
  else if (error.code == store_corrupt)
    state = "auth_required";
  auto matches = [version = *version](GrokGrant const& grant) { return grant.credential_version == version; };
  auto change = [state = std::move(state), error = std::move(error)](GrokCredentialStore& record) {
    record.verification_state = state;
    record.last_auth_error = error;
  };
  auto rewriting = rewrite_grant_then_project(std::move(matches), std::move(change));
  co_return co_await std::move(rewriting);
}

// Removes the grant that one particular login saved. A grant from another login has a different
// lineage and survives, however close together the two came.
boost::asio::awaitable<std::expected<void, GrokAuthError>> GrokAuthManager::clear_grant_if_lineage(
    std::string lineage) {
  auto matches = [lineage = std::move(lineage)](GrokGrant const& grant) { return grant.lineage == lineage; };
  auto change = [](GrokCredentialStore& record) {
    record.grant.reset();
    record.account.reset();
    record.verified_at.reset();
    record.verification_state.reset();
    record.last_auth_error.reset();
    record.quarantined = false;
    // The counter moves on here too, so that versions keep growing across the removal.
    record.next_credential_version = plus_one(record.next_credential_version);
  };
  auto rewriting = rewrite_grant_then_project(std::move(matches), std::move(change));
  co_return co_await std::move(rewriting);
}

// Runs the projection on the blocking pool and announces the change once it has succeeded, also
// when config.json held the projection already. The job owns copies of its paths, so it can finish
// after this wait has been cancelled. A cancellation is rethrown; other exceptions become an
// error.
boost::asio::awaitable<std::expected<void, GrokAuthError>> GrokAuthManager::persist_provider_projection() {
  auto job = [store_path = context_.store_path, config_path = context_.config_path, options = lock_options(),
              now = now_instant()] { return persist_provider_projection_blocking(store_path, config_path, options, now); };
  std::expected<void, GrokAuthError> result;
  try {
    auto work = context_.runtime->spawn_blocking(std::move(job));
    result = co_await std::move(work);
  } catch (boost::system::system_error const& failure) {
    if (is_cancellation(failure)) throw;
    co_return std::unexpected(error_of(GrokAuthErrorCode::internal, kProjectionJobFailed));
  } catch (std::exception const&) {
    co_return std::unexpected(error_of(GrokAuthErrorCode::internal, kProjectionJobFailed));
  }
  if (!result) co_return result;
  if (context_.announce_config_changed) context_.announce_config_changed();
  co_return result;
}

// Brings config.json in line with the stored credentials. There is no caller to answer, so
// failures end in the log. Without a readable store there is nothing to project, and the second
// step is skipped.
boost::asio::awaitable<void> GrokAuthManager::reconcile_projection() {
  auto loaded = co_await load_store_safely();
  if (!loaded) {
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[grok-auth] failed to reconcile credential state error={}", loaded.error().text()));
    co_return;
  }
  auto projected = co_await persist_provider_projection();
  if (!projected)
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[grok-auth] failed to reconcile provider projection error={}", projected.error().text()));
}

// Takes login_sessions_lock_ itself, so it must be called without it. Active sessions stay, as do
// those without a finish time; a finished one goes once its age reaches
// kFinishedSessionLifetimeSeconds, and its id is unknown from then on.
boost::asio::awaitable<void> GrokAuthManager::prune_login_sessions(std::int64_t now) {
  auto guard = co_await login_sessions_lock_.lock();
  std::erase_if(login_sessions_, [now](auto const& entry) {
    auto const& session = entry.second;
    if (session.active() || !session.finished_at) return false;
    auto const finished = *session.finished_at;
    // Saturating: a clock set back never makes a session older than it is.
    std::int64_t const age = now >= finished ? now - finished : 0;
    return age >= kFinishedSessionLifetimeSeconds;
  });
}

// Starts a device login or returns the one in progress. login_start_lock_ is held to the end, so
// two concurrent calls cannot both find no active session and request two codes. The sessions lock
// is free during the network requests, which lets status and cancel calls go on meanwhile.
boost::asio::awaitable<std::expected<GrokDeviceLoginView, GrokAuthError>> GrokAuthManager::start_device_login() {
  auto starting = co_await login_start_lock_.lock();
  // Read before the requests go out: a logout that happens while they are awaited raises the
  // counter, and the registration below then refuses the session.
  auto const generation = login_generation_.load();
  co_await prune_login_sessions(now_seconds());
  {
    auto guard = co_await login_sessions_lock_.lock();
    for (auto const& [id, session] : login_sessions_)
      if (session.active()) co_return session.view();
  }
  if (context_.xai.client_id.empty())
    co_return std::unexpected(error_of(GrokAuthErrorCode::login_unavailable, kClientRefused));
  auto client = build_async_client(context_.http, context_.outside, context_.xai, context_.timings.request_timeout);
  if (!client) co_return std::unexpected(std::move(client).error());
  auto endpoints = co_await discover_endpoints(*client);
  if (!endpoints) co_return std::unexpected(std::move(endpoints).error());
  auto device = co_await request_device_code(*client);
  if (!device) co_return std::unexpected(std::move(device).error());

  auto const now = now_seconds();
  // Capped before the cast, and the sum below saturates as well, so a huge expires_in gives a far
  // expiry instead of an overflow. With now at 1000 and expires_in at 900, the session expires at
  // 1900.
  auto const lifetime = static_cast<std::int64_t>(std::min<std::uint64_t>(device->expires_in, kMaxSeconds));
  // The cancel cell starts at false. Its sender lives in the session, where cancel_login and
  // logout find it and the poller subscribes to it.
  auto [sender, receiver] = runtime::watch(false);
  // The polling interval is kept in range: 0 becomes kMinPollIntervalSeconds, a value above
  // kMaxPollIntervalSeconds is lowered to it, and one in between is used as sent.
  DeviceLoginSession session{
      .session_id = time::Uuid::random_v4().to_string(),
      .status = "waiting",
      .device_code = std::move(device->device_code),
      .endpoints = std::move(*endpoints),
      .user_code = std::move(device->user_code),
      .verification_uri = std::move(device->verification_uri),
      .verification_uri_complete = std::move(device->verification_uri_complete),
      .expires_at = now > kMaxSeconds - lifetime ? kMaxSeconds : now + lifetime,
      .poll_interval_seconds = device->interval == 0 ? kMinPollIntervalSeconds
                                                     : std::min(device->interval, kMaxPollIntervalSeconds),
      .cancel_signal = std::make_shared<runtime::WatchSender<bool>>(std::move(sender)),
  };
  // Copied out before the session is moved into the call below.
  auto const id = session.session_id;
  auto registered = co_await register_login_session_if_current(generation, std::move(session));
  if (!registered) co_return registered;
  {
    // The session is registered before its poller is spawned, since the poller looks it up first
    // and ends at once if it is missing. The check of stopped_ and the insertion share the mutex
    // with stop(), so a poller is either aborted by it or not spawned.
    std::lock_guard lock(pollers_mutex_);
    if (!stopped_) {
      std::erase_if(pollers_, [](auto const& entry) { return entry.second.is_finished(); });
      pollers_.emplace(id, context_.runtime->spawn(run_device_poller(shared_from_this(), id)));
    }
  }
  co_return registered;
}

// Admits a session if no logout has come since its start. logout raises the generation under the
// same login_state_lock_, so it falls either before the check, which then refuses the session, or
// after the insertion, and then finds the session and cancels it.
boost::asio::awaitable<std::expected<GrokDeviceLoginView, GrokAuthError>>
GrokAuthManager::register_login_session_if_current(std::uint64_t generation, DeviceLoginSession session) {
  auto state = co_await login_state_lock_.lock();
  if (login_generation_.load() != generation)
    co_return std::unexpected(error_of(GrokAuthErrorCode::login_cancelled, kCancelledByLogout));
  // The sessions lock is taken inside the state lock, as in save_new_grant_for_session,
  // cancel_login and logout. The reverse order could make two of them wait for each other.
  auto guard = co_await login_sessions_lock_.lock();
  auto view = session.view();
  auto const id = session.session_id;
  login_sessions_.insert_or_assign(id, std::move(session));
  co_return view;
}

// The background task of one login: it waits, polls and ends at a token, a final failure, the
// code's expiry or a cancel. It works from the session's id and copies of its fields, because the
// session can change or be removed while the task is suspended. `self` keeps the manager alive for
// as long as the task runs.
boost::asio::awaitable<void> GrokAuthManager::run_device_poller(std::shared_ptr<GrokAuthManager> self,
                                                                std::string session_id) {
  try {
    std::string device_code;
    ValidatedOauthEndpoints endpoints;
    std::int64_t expires_at = 0;
    std::uint64_t interval = 0;
    std::optional<runtime::WatchReceiver<bool>> subscribed;
    {
      auto guard = co_await self->login_sessions_lock_.lock();
      auto found = self->login_sessions_.find(session_id);
      if (found == self->login_sessions_.end()) co_return;
      device_code = found->second.device_code;
      endpoints = found->second.endpoints;
      expires_at = found->second.expires_at;
      interval = found->second.poll_interval_seconds;
      subscribed.emplace(found->second.cancel_signal->subscribe());
    }
    auto receiver = std::move(*subscribed);
    auto& clock = *self->context_.clock;
    auto client = build_async_client(self->context_.http, self->context_.outside, self->context_.xai,
                                     self->context_.timings.request_timeout);
    if (!client) {
      co_await self->finish_login_error(session_id, std::move(client).error());
      co_return;
    }
    // The latest temporary error, kept so that a login which runs out of time reports, say, the
    // network failure that stood in its way. The session then ends as "error" and not as
    // "expired". A pending answer in between does not clear it.
    std::optional<GrokAuthError> last_transient;
    for (;;) {
      if (cancelled(receiver)) co_return;
      // The expiry is tested before the wait, so the first poll goes out one interval after the
      // start, and a last one can go out shortly after the expiry.
      if (self->now_seconds() >= expires_at) {
        auto error = last_transient ? std::move(*last_transient)
                                    : error_of(GrokAuthErrorCode::login_expired, kCodeExpired);
        co_await self->finish_login_error(session_id, std::move(error));
        co_return;
      }
      auto sleeping = sleep_on(clock, std::chrono::seconds(interval));
      auto watching = until_cancelled(receiver);
      // The result is the index of the wait that ended first: 0 for the sleep, 1 for the cancel.
      auto const woke = co_await runtime::detail::first_of(std::move(sleeping), std::move(watching));
      // The cancel cell first: a cancel (or a session gone with its sender) ends the poller.
      if (woke == 1 || cancelled(receiver)) co_return;

      std::optional<DevicePollOutcome> outcome;
      auto polling = poll_into(*client, endpoints.token_endpoint, device_code, outcome);
      auto watching_poll = until_cancelled(receiver);
      auto const answered = co_await runtime::detail::first_of(std::move(polling), std::move(watching_poll));
      // Nothing is written to the session here: cancel_login and logout set its final state before
      // they send the signal.
      if (answered == 1 || cancelled(receiver) || !outcome) co_return;

      if (std::holds_alternative<PollPending>(*outcome)) continue;
      if (std::holds_alternative<PollSlowDown>(*outcome)) {
        // Lengthens the wait by one second for the rest of this login, up to the maximum: an
        // interval of 5 becomes 6, then 7.
        interval = std::min(interval + 1, kMaxPollIntervalSeconds);
        continue;
      }
      if (auto* later = std::get_if<PollRetryLater>(&*outcome)) {
        last_transient = std::move(later->error);
        continue;
      }
      if (auto* failed = std::get_if<PollFailed>(&*outcome)) {
        co_await self->finish_login_error(session_id, std::move(failed->error));
        co_return;
      }
      // The token is the alternative left after the tests above; for a different one std::get
      // would throw, and the handler below would log it.
      auto& token = std::get<PollToken>(*outcome).token;
      auto saved = co_await self->save_new_grant_for_session(session_id, std::move(token), endpoints);
      // A failed save ends the session with that error. After a successful one the session stays
      // active in state validating, until finalize_bridge_verification or a cancel ends it.
      if (!saved) co_await self->finish_login_error(session_id, std::move(saved).error());
      co_return;
    }
  } catch (boost::system::system_error const& failure) {
    if (is_cancellation(failure)) throw;  // aborted: the guards run, nothing more changes
    log::unified_log(log::LogLevel::error, fmt::format("[grok-auth] device login poller failed: {}", failure.what()));
  } catch (std::exception const& failure) {
    log::unified_log(log::LogLevel::error, fmt::format("[grok-auth] device login poller failed: {}", failure.what()));
  }
}

// Stores the token of a login that is still wanted. login_state_lock_ is held to the end, so
// cancel_login and logout wait until the grant is either noted in the session or removed again. A
// session that is gone or no longer active gives success with nothing stored, since there is no
// one left to tell.
boost::asio::awaitable<std::expected<void, GrokAuthError>> GrokAuthManager::save_new_grant_for_session(
    std::string session_id, TokenResponse token, ValidatedOauthEndpoints endpoints) {
  auto state = co_await login_state_lock_.lock();
  {
    auto guard = co_await login_sessions_lock_.lock();
    auto found = login_sessions_.find(session_id);
    if (found == login_sessions_.end() || !found->second.active()) co_return std::expected<void, GrokAuthError>{};
  }
  // The session id becomes the grant's lineage: cancel_login removes the grant by it, and a
  // finished verification finds its session by it.
  auto job = [path = context_.store_path, options = lock_options(), token = std::move(token),
              endpoints = std::move(endpoints), lineage = session_id, now = now_instant()]() mutable {
    return store_new_grant_blocking(path, options, std::move(token), std::move(endpoints), lineage, now);
  };
  std::expected<GrokCredentialStore, GrokAuthError> saved = std::unexpected(GrokAuthError{});
  try {
    auto work = context_.runtime->spawn_blocking(std::move(job));
    saved = co_await std::move(work);
  } catch (boost::system::system_error const& failure) {
    if (is_cancellation(failure)) throw;
    saved = std::unexpected(from_file_lock_error(FileLockError::io(std::string("file-lock join error: ") + failure.what())));
  } catch (std::exception const& failure) {
    saved = std::unexpected(from_file_lock_error(FileLockError::io(std::string("file-lock join error: ") + failure.what())));
  }
  if (!saved) co_return std::unexpected(std::move(saved).error());
  if (!saved->grant) co_return std::unexpected(error_of(GrokAuthErrorCode::internal, kNotSaved));
  // The session is looked up again, because the sessions lock was free during the write and the
  // session may have ended. The grant just written must not stay in that case, and is removed by
  // its lineage.
  bool still_active = false;
  {
    auto guard = co_await login_sessions_lock_.lock();
    auto found = login_sessions_.find(session_id);
    if (found != login_sessions_.end() && found->second.active()) {
      found->second.status = "validating";
      found->second.user_code.reset();
      // This version tells cancel_login that there is a stored grant to take back.
      found->second.saved_credential_version = saved->grant->credential_version;
      still_active = true;
    }
  }
  if (still_active) co_return co_await persist_provider_projection();
  co_return co_await clear_grant_if_lineage(session_id);
}

// Ends a session with an error. A cancelled session keeps its state, so a late failure of the
// poller does not overwrite the cancel. The finish time starts the period after which pruning may
// remove the session.
boost::asio::awaitable<void> GrokAuthManager::finish_login_error(std::string session_id, GrokAuthError error) {
  auto guard = co_await login_sessions_lock_.lock();
  auto found = login_sessions_.find(session_id);
  if (found == login_sessions_.end() || found->second.status == "cancelled") co_return;
  found->second.status = error.code == GrokAuthErrorCode::login_expired ? "expired" : "error";
  found->second.error = std::move(error);
  found->second.finished_at = now_seconds();
}

// An id that was pruned and one that never existed give the same login_expired error, as a removed
// session leaves no trace.
boost::asio::awaitable<std::expected<GrokDeviceLoginView, GrokAuthError>> GrokAuthManager::get_login_status(
    std::string session_id) {
  auto guard = co_await login_sessions_lock_.lock();
  auto found = login_sessions_.find(session_id);
  if (found == login_sessions_.end())
    co_return std::unexpected(error_of(GrokAuthErrorCode::login_expired, kSessionUnknown));
  co_return found->second.view();
}

// Ends a session and takes back the grant it may have saved. Because the state lock comes first, a
// save in progress completes before the session is examined, and its grant is then found through
// saved_credential_version. Cancelling a session that has already finished succeeds and leaves its
// status as it is.
boost::asio::awaitable<std::expected<void, GrokAuthError>> GrokAuthManager::cancel_login(std::string session_id) {
  auto state = co_await login_state_lock_.lock();
  std::optional<std::string> lineage;
  std::shared_ptr<runtime::WatchSender<bool>> signal;
  {
    auto guard = co_await login_sessions_lock_.lock();
    auto found = login_sessions_.find(session_id);
    if (found == login_sessions_.end())
      co_return std::unexpected(error_of(GrokAuthErrorCode::login_expired, kSessionUnknown));
    auto& session = found->second;
    if (session.active()) {
      session.status = "cancelled";
      session.error = error_of(GrokAuthErrorCode::login_cancelled, kCancelled);
      session.finished_at = now_seconds();
      if (session.saved_credential_version) lineage = session.session_id;
    }
    signal = session.cancel_signal;
  }
  // Sent after the sessions lock is released and after the status was set, so a poller woken by it
  // finds the session in its final state.
  if (signal) signal->send(true);
  if (lineage) co_return co_await clear_grant_if_lineage(std::move(*lineage));
  co_return std::expected<void, GrokAuthError>{};
}

// Answers the status as ready JSON text from an unlocked read, and reuses the text for as long as
// the read yields the same store object. An empty optional stands for a corrupt store, which needs
// the repairing path of auth_status; other read errors are answered from here.
std::optional<std::expected<json::WrittenJson, GrokAuthError>> GrokAuthManager::try_auth_status_text_unlocked() const {
  auto record = store_reads_.read_shared(context_.store_path);
  if (!record) {
    if (record.error().code == GrokAuthErrorCode::store_corrupt) return std::nullopt;
    return std::unexpected(std::move(record).error());
  }
  // Under the mutex the pointer alone is taken. The text is copied after the release, and `kept`
  // holds it alive even if another call replaces status_text_ meanwhile.
  std::shared_ptr<json::WrittenJson const> kept;
  {
    std::lock_guard lock(status_mutex_);
    if (status_from_ == *record) kept = status_text_;
  }
  if (kept) return *kept;
  // Written outside the mutex, so two calls may both build a text; the later one to store it wins.
  // Store and text are replaced together under the mutex, which keeps a text from being paired
  // with a different store.
  auto text = std::make_shared<json::WrittenJson const>(json::write_json(status_from_store(**record)));
  {
    std::lock_guard lock(status_mutex_);
    status_from_ = *record;
    status_text_ = text;
  }
  return *text;
}

// Unlike the unlocked attempt, this load repairs a corrupt store, so it can answer auth_required
// where the other gave nothing.
boost::asio::awaitable<std::expected<GrokAuthStatus, GrokAuthError>> GrokAuthManager::auth_status() {
  auto loaded = co_await load_store_safely();
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  co_return status_from_store(*loaded);
}

// One locked pass shared by every caller that asked for it while it ran. Its callers wait in
// one list of its own: a burst of a thousand costs each of them a place in the list, and the
// pass's end one grant each, with no wake object of its own per caller.
struct GrokAuthManager::PassState final : runtime::detail::WaitOwner {
  // Nothing to pass on: the answer stays for every caller, also for one whose wait was
  // cancelled after the grant.
  void give_back(runtime::detail::WaitNode&, runtime::detail::Wakeups&) override {}
  void after_cancel(runtime::detail::Wakeups&) override {}

  std::mutex mutex;
  // Guarded by mutex. `result` is set with `ended` (none when the pass was stopped) and never
  // changes afterwards.
  bool ended = false;
  std::optional<std::expected<GrokBearer, GrokAuthError>> result;
  // The callers waiting for the end.
  runtime::detail::WaitList waiting{mutex, this};
  // Set, under the manager's passes_mutex_, just before the pass reads the store under the
  // lock folder. Until then the pass's answer comes from a read that begins after any caller
  // that joins it has called, so such a caller need not read the store itself.
  bool read_begun = false;
};

// The end of a pass: the pass unlisted, its answer published and its callers woken. Goes with
// the pass's frame, so that a pass stopped before it answered (or before it ever ran) still
// leaves the table and wakes its callers, who then find no answer.
class GrokAuthManager::PassEnd {
 public:
  // The most waiters one posted handler grants: 70 waiters make three handlers, for 32, 32 and 6
  // of them.
  static constexpr std::size_t kWakeSlice = 32;

  // `io` is the runtime's, whose workers wake the callers.
  PassEnd(GrokAuthManager& manager, std::shared_ptr<PassState> state, boost::asio::io_context& io)
      : manager_(&manager), state_(std::move(state)), io_(&io) {}
  // The move empties the source's state pointer, which tells the source's destructor that ending
  // the pass is no longer its duty.
  PassEnd(PassEnd&& other) noexcept
      : manager_(other.manager_), state_(std::move(other.state_)), io_(other.io_) {}
  PassEnd& operator=(PassEnd&&) = delete;
  ~PassEnd() {
    if (state_) finish(std::nullopt);
  }

  void finish(std::optional<std::expected<GrokBearer, GrokAuthError>> result) {
    // Taken out of the member first, so the destructor finds it empty afterwards and does not end
    // the pass a second time.
    auto state = std::move(state_);
    {
      // Gone from the table first, so a later caller starts a pass of its own.
      std::lock_guard lock(manager_->passes_mutex_);
      std::erase_if(manager_->passes_, [&](auto const& entry) { return entry.second == state; });
    }
    std::size_t waiting = 0;
    {
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->ended = true;
      // Counted in the same section that sets `ended`. wait_for_pass tests `ended` under this
      // mutex before it queues, so the list cannot grow afterwards and the slices computed from
      // the count reach every waiter.
      waiting = state->waiting.size();
    }
    // A burst of callers (a thousand at the refresh threshold) is woken in slices, each granted
    // by a worker: a wake made there stays on that worker's own queue until its handler
    // returns, while one made here is a post to the shared queue that takes its lock and may
    // wake a thread, a thousand times over on one thread.
    for (std::size_t slice = 0; slice * kWakeSlice < waiting; ++slice)
      boost::asio::post(*io_, [state] {
        // Declared before the lock guard and so destroyed after it, when the mutex is free again.
        runtime::detail::Wakeups wakeups;
        std::lock_guard lock(state->mutex);
        for (std::size_t granted = 0; granted < kWakeSlice && !state->waiting.empty(); ++granted)
          state->waiting.grant_front(wakeups);
      });
  }

 private:
  // The pass's frame holds the manager, and the end goes before it.
  GrokAuthManager* manager_;
  std::shared_ptr<PassState> state_;
  boost::asio::io_context* io_;
};

namespace {

GrokBearer bearer_of(GrokGrant const& grant) {
  return GrokBearer{.access_token = grant.access_token, .credential_version = grant.credential_version};
}

}  // namespace

// Gives a token for `purpose`, after a refresh if one is due. With force_refresh and a rejected
// version, the caller says that this very token was refused: another version in the store is the
// answer, the same one leads to a refresh. Without force_refresh the rejected version is left out
// of the key, so that callers differing in it alone still share a pass.
boost::asio::awaitable<std::expected<GrokBearer, GrokAuthError>> GrokAuthManager::resolve_bearer(
    GrokBearerPurpose purpose, std::optional<std::uint64_t> rejected_credential_version, bool force_refresh) {
  // Callers at the refresh threshold come in bursts: the first one's read finds the grant due
  // and lists a pass, and the others arrive before that pass has read the store under the lock
  // folder. The pass's read begins after their call, so it sees every write completed before
  // it, and its answer (that read's grant, or the refreshed one) is the one their own read
  // would lead to: they wait for it instead of reading the file once each.
  PassKey key{.purpose = std::move(purpose),
              .rejected = force_refresh ? rejected_credential_version : std::nullopt,
              .forced = force_refresh};
  auto pass = pending_pass(key);
  if (!pass) {
    auto reading = resolve_from_store(std::move(key));
    auto read = co_await std::move(reading);
    // The read either settled the call, with a token or an error, or yielded a pass to wait for.
    if (auto* answer = std::get_if<std::expected<GrokBearer, GrokAuthError>>(&read)) co_return std::move(*answer);
    pass = std::get<std::shared_ptr<PassState>>(std::move(read));
  }
  // The wait in this frame itself: a burst of callers suspends a thousand times over, and
  // each nested frame would be one more allocation per caller, freed again as they are woken.
  auto waiting = wait_for_pass(pass);
  auto const woke = co_await std::move(waiting);
  // An error code means that the wait itself ended early; without one the pass has ended and its
  // answer may be read.
  if (woke) runtime::detail::throw_error(woke);
  co_return answer_of(*pass);
}

// A coroutine of its own so that the store read into it stays out of the frame of every call
// of `resolve_bearer`, which a burst of callers allocates a thousand times over; it ends before
// the wait for a pass.
boost::asio::awaitable<GrokAuthManager::Resolution> GrokAuthManager::resolve_from_store(PassKey key) {
  auto loading = load_store_safely();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  auto grant = grant_for_purpose(*loaded, key.purpose);
  if (!grant) co_return std::unexpected(std::move(grant).error());
  auto const& current = grant->get();
  // With a rejected version the expiry plays no part: rejected 4 and 5 in the store answers 5 at
  // once, while rejected 4 and 4 in the store goes on to a pass. Other calls go by refresh_due.
  if (key.forced && key.rejected) {
    // Replaced since the caller got it: the newer token is the answer.
    if (current.credential_version != *key.rejected) co_return bearer_of(current);
  } else if (!refresh_due(current, now_seconds())) {
    co_return bearer_of(current);
  }
  co_return join_or_start_pass(std::move(key));
}

// Finds a listed pass with an equal key or lists a new one, within one hold of passes_mutex_, so
// two callers cannot start two passes for the same key. Unlike pending_pass, it also joins a pass
// whose read has begun: this caller has read the store itself and found that the pass's work is
// needed.
std::shared_ptr<GrokAuthManager::PassState> GrokAuthManager::join_or_start_pass(PassKey key) {
  std::shared_ptr<PassState> state;
  bool started = false;
  {
    std::lock_guard lock(passes_mutex_);
    for (auto const& [running_key, running] : passes_)
      if (running_key == key) state = running;
    if (!state) {
      state = std::make_shared<PassState>();
      started = true;
      passes_.emplace_back(key, state);
    }
  }
  if (started) {
    // Ends the pass unrun (unlisted, its callers woken without an answer) unless a task takes it.
    PassEnd end(*this, state, context_.runtime->io_context());
    // The guard is declared after `end` and so released first: an `end` that no task took finishes
    // the pass, and takes passes_mutex_, with this mutex free. The check of stopped_ shares the
    // mutex with stop(), so a pass is either aborted by it or not spawned.
    std::lock_guard lock(pollers_mutex_);
    std::erase_if(pass_tasks_, [](auto const& handle) { return handle.is_finished(); });
    if (!stopped_) {
      // Ahead of the burst that listed it: on the runtime's workers the pass would start, and
      // resume after each of its waits, only once the callers queued before it had run.
      auto site = context_.pass_thread->site();
      // The HTTP client comes from the same site as the executor the pass runs on, in place of
      // context_.http.
      pass_tasks_.push_back(context_.runtime->spawn_on(
          site.executor, run_locked_pass(shared_from_this(), key, state, std::move(end), std::move(site.http))));
    }
  }
  return state;
}

std::size_t GrokAuthManager::listed_passes() {
  std::lock_guard lock(passes_mutex_);
  return passes_.size();
}

// Finds a pass that has not begun its read. One that has may have read the store before this
// caller called, and its answer could then be older than a write the caller already knows of.
std::shared_ptr<GrokAuthManager::PassState> GrokAuthManager::pending_pass(PassKey const& key) {
  std::lock_guard lock(passes_mutex_);
  for (auto const& [running_key, running] : passes_)
    if (!running->read_begun && running_key == key) return running;
  return nullptr;
}

// An ordinary function that returns the awaitable, not a coroutine, which spares a frame per
// caller. The lambda keeps a raw pointer, so the caller must hold the shared state until the wait
// is over, as resolve_bearer does.
boost::asio::awaitable<boost::system::error_code> GrokAuthManager::wait_for_pass(
    std::shared_ptr<PassState> const& state) {
  // Granted only by the pass's end, after the answer was set, or not queued at all when the end
  // came first: the answer no longer changes, and the state's lock orders its read after it.
  auto enqueue = [pass = state.get()](runtime::detail::WaitNode& node) {
    std::lock_guard lock(pass->mutex);
    // True means there is nothing to wait for. Test and push share the mutex under which the end
    // is published, so the end cannot fall between them and leave a waiter behind that nobody
    // wakes.
    if (pass->ended) return true;
    pass->waiting.push(node);
    return false;
  };
  return runtime::detail::suspend_for_result(std::move(enqueue));
}

// To be called after the pass has ended: the result no longer changes then and is read without the
// mutex. It is copied, since several callers share it. A pass that was stopped left no result, and
// its callers get the general update error.
std::expected<GrokBearer, GrokAuthError> GrokAuthManager::answer_of(PassState const& state) {
  if (state.result) return *state.result;
  return std::unexpected(error_of(GrokAuthErrorCode::internal, kUpdateFailed));
}

// The body of a pass's task. A cancellation leaves with `end` unfinished, so its destructor
// unlists the pass and wakes the callers without an answer. Other exceptions are swallowed, and
// the internal error prepared in `result` becomes the answer.
boost::asio::awaitable<void> GrokAuthManager::run_locked_pass(std::shared_ptr<GrokAuthManager> self, PassKey key,
                                                              std::shared_ptr<PassState> state, PassEnd end,
                                                              std::shared_ptr<net::HttpClient> http) {
  std::expected<GrokBearer, GrokAuthError> result = std::unexpected(error_of(GrokAuthErrorCode::internal, kUpdateFailed));
  try {
    auto passing = self->locked_pass(key, *state, std::move(http));
    result = co_await std::move(passing);
  } catch (boost::system::system_error const& failure) {
    if (is_cancellation(failure)) throw;
  } catch (std::exception const&) {
  }
  end.finish(std::move(result));
}

// Takes the lock folder, reads the store again, refreshes the grant if that is still needed,
// stores the outcome and releases the lock. refresh_lock_ admits one pass at a time in this
// process, while the lock folder also holds off other processes. File work runs on the blocking
// pool and the request is awaited between two such jobs. The projection follows at the end, after
// a failure as well.
boost::asio::awaitable<std::expected<GrokBearer, GrokAuthError>> GrokAuthManager::locked_pass(
    PassKey const& key, PassState& state, std::shared_ptr<net::HttpClient> http) {
  auto guard = co_await refresh_lock_.lock();
  locked_passes_.fetch_add(1);
  {
    // From here on a caller reads for itself: the read below may already be under way.
    std::lock_guard lock(passes_mutex_);
    state.read_begun = true;
  }
  // What the first blocking step hands on: the store together with the lock it was read under. The
  // lock goes with the object, so an early return or an exception releases it when the object is
  // destroyed.
  struct Entered {
    std::optional<fs::file_lock::HeldLock> lock;
    GrokCredentialStore store;
    GrokGrant grant;
    bool refresh = false;
  };
  auto enter = [lock_path = store::auth_lock_path(context_.store_path), options = lock_options(),
                path = context_.store_path, key, now = now_seconds()]() -> std::expected<Entered, GrokAuthError> {
    auto held = fs::file_lock::acquire_blocking(lock_path, options);
    if (!held) return std::unexpected(from_file_lock_error(held.error()));
    Entered entered;
    entered.lock.emplace(std::move(*held));
    auto record = store::read_store(path);
    if (!record) return std::unexpected(std::move(record).error());
    auto grant = grant_for_purpose(*record, key.purpose);
    if (!grant) return std::unexpected(std::move(grant).error());
    // Copied, because the reference points into `record`, which is moved from below.
    entered.grant = grant->get();
    // Taken again on the store read under the lock: a caller that waited while another
    // process refreshed finds the new grant and does not refresh a second time.
    bool const forced = key.forced && (!key.rejected || *key.rejected == entered.grant.credential_version);
    // A pass forced for version 4 refreshes while the store still holds 4. If it holds 5 by now,
    // the expiry alone decides.
    entered.refresh = forced || refresh_due(entered.grant, now);
    entered.store = std::move(*record);
    return entered;
  };

  std::expected<GrokGrant, GrokAuthError> outcome = std::unexpected(error_of(GrokAuthErrorCode::internal, kUpdateFailed));
  try {
    auto entering = context_.runtime->spawn_blocking(std::move(enter));
    auto entered = co_await std::move(entering);
    if (!entered) {
      outcome = std::unexpected(std::move(entered).error());
    } else if (!entered->refresh) {
      outcome = entered->grant;
      // The release works on the file system as well, so it goes to the blocking pool and does not
      // hold up the pass's thread.
      auto releasing = context_.runtime->spawn_blocking([held = std::move(entered->lock)]() mutable { held.reset(); });
      co_await std::move(releasing);
    } else {
      std::expected<GrokGrant, GrokAuthError> refreshed = std::unexpected(GrokAuthError{});
      auto client = build_async_client(std::move(http), context_.outside, context_.xai, context_.timings.request_timeout);
      if (!client) {
        refreshed = std::unexpected(std::move(client).error());
      } else {
        // The lock folder stays held while the request is awaited; no thread waits on it.
        auto refreshing = refresh_grant(std::move(*client), entered->grant, now_instant());
        refreshed = co_await std::move(refreshing);
      }
      // The job takes the lock along with the store and releases it itself. Once it runs, it
      // finishes even if this coroutine is cancelled, so a grant just obtained still reaches the
      // file.
      auto store_job = [path = context_.store_path, entered = std::move(*entered),
                        refreshed = std::move(refreshed)]() mutable -> std::expected<GrokGrant, GrokAuthError> {
        auto& record = entered.store;
        std::expected<GrokGrant, GrokAuthError> out = refreshed;
        if (refreshed) {
          // The refreshed grant gets a version of its own; by it a caller that reports the old
          // version as rejected is given this grant without another refresh. verification_state
          // and verified_at stay as they were.
          auto const versions = next_credential_versions(record.next_credential_version, entered.grant.credential_version);
          refreshed->credential_version = versions.version;
          record.next_credential_version = versions.next;
          record.grant = *refreshed;
          record.quarantined = false;
          record.last_auth_error.reset();
          out = *refreshed;
        } else if (refreshed.error().code == GrokAuthErrorCode::auth_required) {
          // The grant was refused for good: it is dropped, and the quarantine keeps the reason for
          // later callers of usable_grant.
          record.grant.reset();
          record.quarantined = true;
          record.verification_state = "auth_required";
          record.last_auth_error = refreshed.error();
        } else if (refreshed.error().code == GrokAuthErrorCode::entitlement_required) {
          // The grant stays but loses its expiry fields, and the new state closes execution
          // bearers while it lasts.
          if (record.grant) {
            record.grant->expires_at.reset();
            record.grant->expires_in.reset();
          }
          record.verification_state = "entitlement_required";
          record.last_auth_error = refreshed.error();
        } else {
          // Other failures, a network error for one, leave the file as it was, so the next pass
          // can try again with the same grant.
          entered.lock.reset();
          return out;
        }
        auto written = store::write_store_atomic(path, record);
        // Released before the write's result is looked at, so a failed write frees the lock as
        // well.
        entered.lock.reset();
        if (!written) return std::unexpected(std::move(written).error());
        return out;
      };
      auto storing = context_.runtime->spawn_blocking(std::move(store_job));
      outcome = co_await std::move(storing);
    }
  } catch (boost::system::system_error const& failure) {
    if (is_cancellation(failure)) throw;
    outcome = std::unexpected(from_file_lock_error(FileLockError::io(std::string("file-lock join error: ") + failure.what())));
  } catch (std::exception const& failure) {
    outcome = std::unexpected(from_file_lock_error(FileLockError::io(std::string("file-lock join error: ") + failure.what())));
  }

  // The failed pass may have quarantined the grant or met a corrupt store, so the store is loaded,
  // which repairs it if need be, and projected before the error goes out. What these two steps
  // report is dropped in favour of the first error. Both may take the lock folder, so the pass
  // must have released it by now.
  if (!outcome) {
    auto reloading = load_store_safely();
    auto reloaded = co_await std::move(reloading);
    if (reloaded) {
      auto projecting = persist_provider_projection();
      co_await std::move(projecting);
    }
    co_return std::unexpected(std::move(outcome).error());
  }
  // The token is handed out after config.json has been brought in line. If that fails, the call
  // fails too, although a refreshed grant is already in the store.
  auto projecting = persist_provider_projection();
  auto projected = co_await std::move(projecting);
  if (!projected) co_return std::unexpected(std::move(projected).error());
  co_return bearer_of(*outcome);
}

// Lists the models with at most two tokens. When the first is refused with auth_required, a
// refresh is forced for its version and the request repeated; a second refusal quarantines the
// grant. The credential_version in the answer names the grant the outcome belongs to, which
// record_verification_error needs. It is missing when no token was obtained.
boost::asio::awaitable<GrokAuthManager::ModelListing> GrokAuthManager::fetch_models_with_version(
    GrokBearerPurpose purpose) {
  auto resolving = resolve_bearer(purpose, std::nullopt, false);
  auto first = co_await std::move(resolving);
  if (!first) co_return ModelListing{.models = std::unexpected(std::move(first).error())};
  auto client = build_async_client(context_.http, context_.outside, context_.xai, context_.timings.request_timeout);
  if (!client)
    co_return ModelListing{.models = std::unexpected(std::move(client).error()),
                           .credential_version = first->credential_version};
  auto listing = grok_auth::fetch_models(*client, first->access_token);
  auto listed = co_await std::move(listing);
  if (listed || listed.error().code != GrokAuthErrorCode::auth_required)
    co_return ModelListing{.models = std::move(listed), .credential_version = first->credential_version};
  auto recovering = resolve_bearer(purpose, first->credential_version, true);
  auto second = co_await std::move(recovering);
  // The error is reported against the first version. If the pass has already taken that grant
  // away, a later recording finds no match and changes no store.
  if (!second)
    co_return ModelListing{.models = std::unexpected(std::move(second).error()),
                           .credential_version = first->credential_version};
  auto again = grok_auth::fetch_models(*client, second->access_token);
  auto relisted = co_await std::move(again);
  if (relisted || relisted.error().code != GrokAuthErrorCode::auth_required)
    co_return ModelListing{.models = std::move(relisted), .credential_version = second->credential_version};
  auto expired = error_of(GrokAuthErrorCode::auth_required, kSessionExpired);
  auto quarantining = quarantine_if_version(second->credential_version, expired);
  auto quarantined = co_await std::move(quarantining);
  if (!quarantined)
    co_return ModelListing{.models = std::unexpected(std::move(quarantined).error()),
                           .credential_version = second->credential_version};
  co_return ModelListing{.models = std::unexpected(std::move(expired)), .credential_version = second->credential_version};
}

// A failure is also recorded in the store, so that the status shows it. Whether the recording
// worked is not reported: the caller gets the listing's own error.
boost::asio::awaitable<std::expected<boost::json::value, GrokAuthError>> GrokAuthManager::fetch_models() {
  auto listing = fetch_models_with_version(GrokBearerPurpose::execution());
  auto listed = co_await std::move(listing);
  if (listed.models) co_return std::move(listed.models);
  auto recording = record_verification_error(listed.credential_version, listed.models.error());
  co_await std::move(recording);
  co_return std::move(listed.models);
}

// Built on the first call and shared afterwards; the language makes that first construction
// thread-safe.
json::Record<GrokVerificationResult> const& json_record(std::type_identity<GrokVerificationResult>) {
  using R = GrokVerificationResult;
  static auto const record = json::Record<R>("GrokVerificationResult")
                                 .required("success", &R::success)
                                 .required("state", &R::state)
                                 .optional("model", &R::model)
                                 .optional("account", &R::account)
                                 .optional("error", &R::error);
  return record;
}

json::Record<SidecarGrokVerifyResponse> const& json_record(std::type_identity<SidecarGrokVerifyResponse>) {
  using R = SidecarGrokVerifyResponse;
  static auto const record = json::Record<R>("SidecarGrokVerifyResponse")
                                 .required("success", &R::success)
                                 .optional("error", &R::error);
  return record;
}

// Puts an error into the form of a verification result. store_corrupt is reported as
// auth_required, as the repaired store asks for a new login too, and codes without a case stay
// verification_error. The names match the states that record_verification_error stores, so keep
// the two in step.
GrokVerificationResult failed_verification(GrokAuthError error, std::optional<std::string> model,
                                           std::optional<GrokAccountSummary> account) {
  using enum GrokAuthErrorCode;
  std::string state = "verification_error";
  switch (error.code) {
    case auth_required:
    case store_corrupt:
      state = "auth_required";
      break;
    case entitlement_required:
      state = "entitlement_required";
      break;
    case rate_limited:
      state = "rate_limited";
      break;
    case network:
      state = "network_error";
      break;
    default:
      break;
  }
  return GrokVerificationResult{.success = false,
                                .state = std::move(state),
                                .model = std::move(model),
                                .account = std::move(account),
                                .error = std::move(error)};
}

// Asks the sidecar to try `model`. The lineage goes along in the body; it is the value
// grant_for_purpose compares for a verification bearer. `http` is a reference and must outlive the
// call. A failure while the body is read counts as an invalid answer, a failure at another stage
// as a network error.
boost::asio::awaitable<std::expected<SidecarGrokVerifyResponse, GrokAuthError>> call_sidecar_verify(
    net::HttpClient& http, std::string base_url, std::string model, std::string lineage,
    std::chrono::milliseconds timeout) {
  auto request = net::local_http::json_client(timeout).request("POST", base_url + "/api/grok/verify");
  request.deadline = timeout;
  request.body = boost::json::serialize(boost::json::object{{"model", model}, {"verificationLineage", lineage}});
  auto sending = http.request(std::move(request));
  auto answer = co_await std::move(sending);
  auto const invalid = error_of(GrokAuthErrorCode::invalid_response, "Grok 验证运行时返回了无效结果");
  if (!answer) {
    if (answer.error().stage == net::FailureStage::body) co_return std::unexpected(invalid);
    co_return std::unexpected(error_of(GrokAuthErrorCode::network, "无法连接 Grok 验证运行时"));
  }
  // Parsed before the status is tested, so an error answer with a readable body still delivers its
  // error text.
  auto parsed = json::from_text<SidecarGrokVerifyResponse>(answer->body);
  if (!parsed) co_return std::unexpected(invalid);
  // Only a 2xx answer confirms: an error answer never opens execution bearers.
  if (answer->status < 200 || answer->status > 299) parsed->success = false;
  co_return std::move(*parsed);
}

// Picks the model to verify with and the lineage that ties the later steps to this login. Missing
// authorization or entitlement ends the verification here and is recorded. After another listing
// error the model is chosen without a list, so a failing model endpoint alone does not prevent the
// verification.
boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, GrokAuthError>>
GrokAuthManager::prepare_verification_model() {
  auto loading = load_store_safely();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  auto grant = usable_grant(*loaded);
  if (!grant) co_return std::unexpected(std::move(grant).error());
  auto lineage = grant->get().lineage;
  auto listing = fetch_models_with_version(GrokBearerPurpose::verification(lineage));
  auto listed = co_await std::move(listing);
  if (listed.models) co_return std::pair(choose_verification_model(&*listed.models), std::move(lineage));
  auto const code = listed.models.error().code;
  if (code == GrokAuthErrorCode::auth_required || code == GrokAuthErrorCode::entitlement_required) {
    auto recording = record_verification_error(listed.credential_version, listed.models.error());
    co_await std::move(recording);
    co_return std::unexpected(std::move(listed.models).error());
  }
  co_return std::pair(choose_verification_model(nullptr), std::move(lineage));
}

// Marks the grant as verified if it still belongs to `lineage`. The job returns a store whether it
// matched or not, so `matched` tells success from a changed account. It is shared because the job
// can outlive this frame.
boost::asio::awaitable<std::expected<std::optional<GrokAccountSummary>, GrokAuthError>>
GrokAuthManager::record_verification_success_for_lineage(std::string lineage) {
  auto matched = std::make_shared<bool>(false);
  auto step = [path = context_.store_path, lineage, matched,
               now = now_instant()]() -> std::expected<GrokCredentialStore, GrokAuthError> {
    auto record = store::read_store(path);
    if (!record) return std::unexpected(std::move(record).error());
    auto grant = usable_grant(*record);
    if (!grant) return std::unexpected(std::move(grant).error());
    if (grant->get().lineage != lineage) return std::move(*record);
    *matched = true;
    // A store that is valid already is not rewritten and keeps its earlier verified_at.
    if (record->verification_state == "valid") return std::move(*record);
    record->verified_at = time::format_rfc3339_utc(now, time::UtcDesignator::numeric, time::FractionDigits::fewest);
    record->verification_state = "valid";
    record->last_auth_error.reset();
    record->quarantined = false;
    if (auto written = store::write_store_atomic(path, *record); !written)
      return std::unexpected(std::move(written).error());
    return std::move(*record);
  };
  auto stepping = locked_store_step(std::move(step));
  auto stepped = co_await std::move(stepping);
  if (!stepped) co_return std::unexpected(std::move(stepped).error());
  if (!*matched) co_return std::unexpected(error_of(GrokAuthErrorCode::login_unavailable, kAccountChanged));
  auto projecting = persist_provider_projection();
  auto projected = co_await std::move(projecting);
  if (!projected) co_return std::unexpected(std::move(projected).error());
  co_return std::move(stepped->account);
}

// Settles a verification once the sidecar's answer is known. The login can change while this
// coroutine is suspended, so the lineage is tested before the outcome is recorded and again
// afterwards; a mismatch is reported as a changed account. The result is built from the store as
// it then stands, and is also entered into the login session whose id is the lineage.
boost::asio::awaitable<GrokVerificationResult> GrokAuthManager::finalize_bridge_verification(
    std::string model, std::string lineage, std::optional<std::string> error, bool success) {
  auto const changed = error_of(GrokAuthErrorCode::login_unavailable, kAccountChanged);
  auto loading = load_store_safely();
  auto first = co_await std::move(loading);
  if (!first) co_return failed_verification(std::move(first).error(), model, std::nullopt);
  if (!first->grant || first->grant->lineage != lineage) co_return failed_verification(changed, model, std::nullopt);
  if (success) {
    auto recording = record_verification_success_for_lineage(lineage);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return failed_verification(std::move(recorded).error(), model, std::nullopt);
  } else {
    // A specific state in the store says more than the sidecar's text and is kept. Otherwise the
    // failure is recorded as invalid_response, which sets verification_error.
    auto const& state = first->verification_state;
    bool const specific = state == "auth_required" || state == "network_error" || state == "rate_limited" ||
                          state == "entitlement_required";
    if (!specific) {
      auto failure = error_of(GrokAuthErrorCode::invalid_response, error.value_or("Grok 验证请求失败"));
      auto recording = record_verification_error(first->grant->credential_version, std::move(failure));
      // The result of the recording is not used; the store read next shows what was kept.
      co_await std::move(recording);
    }
  }
  auto second_loading = load_store_safely();
  auto second = co_await std::move(second_loading);
  std::expected<GrokAuthStatus, GrokAuthError> status =
      second ? std::expected<GrokAuthStatus, GrokAuthError>(status_from_store(*second))
             : std::unexpected(std::move(second).error());
  // The status carries no lineage, so the grant's is tested on a store read after it. A login
  // replaced before this read is noticed, and its result is not given out as this one's.
  auto third_loading = load_store_safely();
  auto third = co_await std::move(third_loading);
  if (!status) co_return failed_verification(std::move(status).error(), model, std::nullopt);
  if (!third) co_return failed_verification(std::move(third).error(), model, std::nullopt);
  if (!third->grant || third->grant->lineage != lineage) co_return failed_verification(changed, model, std::nullopt);
  // Takes both the sidecar's success and a store that counts as verified. A failed run gives false
  // even when the account's earlier confirmation still stands.
  bool const ok = success && status->verified;
  std::optional<GrokAuthError> run_error;
  if (!ok) {
    // The store's last error goes first; the sidecar's text is used when there is none, and a
    // fixed text when that is missing too.
    if (status->last_error)
      run_error = status->last_error;
    else
      run_error = error_of(GrokAuthErrorCode::invalid_response, error.value_or("Grok Responses 请求未完成验证，请重试"));
  }
  {
    auto guard = co_await login_sessions_lock_.lock();
    auto found = login_sessions_.find(lineage);
    // A session that was cancelled or removed during the run is left alone. Verifying an account
    // again long after its login finds no active session and skips this step.
    if (found != login_sessions_.end() && found->second.active()) {
      found->second.status = ok ? "succeeded" : "error";
      found->second.account = status->account;
      found->second.error = run_error;
      found->second.finished_at = now_seconds();
    }
  }
  co_return GrokVerificationResult{.success = ok,
                                   .state = status->state,
                                   .model = std::move(model),
                                   .account = status->account,
                                   .error = std::move(run_error)};
}

// Runs a whole verification: choose the model, find the sidecar, ask it, settle the outcome.
// Failures before the request come back as an error. Once the request is made, a failure of it is
// settled like a negative answer and comes back as a result with success false.
boost::asio::awaitable<std::expected<GrokVerificationResult, GrokAuthError>> GrokAuthManager::verify_account(
    GlobalSidecarUrl global_sidecar_url) {
  auto preparing = prepare_verification_model();
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  auto [model, lineage] = std::move(*prepared);
  auto const unavailable = error_of(GrokAuthErrorCode::internal, "Grok 验证运行时暂不可用");
  // An unset lookup and a lookup without a URL are treated alike. Neither is recorded in the
  // store, as they say nothing about the account.
  if (!global_sidecar_url) co_return std::unexpected(unavailable);
  auto finding = global_sidecar_url();
  auto url = co_await std::move(finding);
  if (!url) co_return std::unexpected(unavailable);
  auto calling = call_sidecar_verify(*context_.http, std::move(*url), model, lineage, context_.timings.verify_timeout);
  auto answer = co_await std::move(calling);
  std::optional<std::string> error;
  bool success = false;
  if (answer) {
    success = answer->success;
    error = std::move(answer->error);
  } else {
    // From here on a failed request and a negative answer look the same: success is false and the
    // message goes along as text.
    error = answer.error().message;
  }
  auto finalizing = finalize_bridge_verification(std::move(model), std::move(lineage), std::move(error), success);
  co_return co_await std::move(finalizing);
}

// Signs out in an order that keeps a login in progress from coming back: raise the generation,
// cancel the active sessions, signal their pollers, then replace the store. login_state_lock_ is
// held throughout, so a save in progress finishes first and is wiped with the rest, while a later
// one finds its session cancelled and stores nothing.
boost::asio::awaitable<std::expected<void, GrokAuthError>> GrokAuthManager::logout() {
  auto state = co_await login_state_lock_.lock();
  // Catches a login whose device code is still being requested: it has no session to cancel yet,
  // and its registration will see the changed number.
  login_generation_.fetch_add(1);
  std::vector<std::shared_ptr<runtime::WatchSender<bool>>> signals;
  {
    auto guard = co_await login_sessions_lock_.lock();
    auto const now = now_seconds();
    for (auto& [id, session] : login_sessions_) {
      if (!session.active()) continue;
      session.status = "cancelled";
      session.finished_at = now;
      signals.push_back(session.cancel_signal);
    }
  }
  for (auto& signal : signals) signal->send(true);
  signals.clear();
  auto step = [path = context_.store_path, now = now_instant()]() -> std::expected<GrokCredentialStore, GrokAuthError> {
    // A corrupt file counts as empty here, so it does not stand in the way of a logout.
    auto old = read_store_for_replacement(path, now);
    if (!old) return std::unexpected(std::move(old).error());
    // Of the old store the version counter alone is carried over, raised by one: a counter of 8
    // leaves an empty store with 9, and the next login's grant differs from those given out
    // before.
    GrokCredentialStore replacement{.schema_version = 1, .next_credential_version = plus_one(old->next_credential_version)};
    if (auto written = store::write_store_atomic(path, replacement); !written)
      return std::unexpected(std::move(written).error());
    return replacement;
  };
  auto stepping = locked_store_step(std::move(step));
  auto stepped = co_await std::move(stepping);
  if (!stepped) co_return std::unexpected(std::move(stepped).error());
  // Projecting the empty store removes the provider's entry from config.json; where that file does
  // not exist, none is created.
  co_return co_await persist_provider_projection();
}

}  // namespace quillop::grok_auth

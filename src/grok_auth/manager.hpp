#pragma once

// The xAI sign-in state of this process. The manager knows where the credential file and
// `config.json` are, keeps the device-login sessions (in memory only) and owns their poller
// tasks, and runs every change of the credential file as one transaction under the file's
// lock folder on the blocking pool, followed by the provider projection into `config.json`.
//
// Locks, in this order where they nest: `login_start_lock_`, `login_state_lock_`,
// `login_sessions_lock_` (held only for short sections that never wait on a file, a lock
// folder or the network), then the credential file's lock folder, then `config.json.lock`
// (the projection takes both, in that order, once its first try under `config.json.lock`
// alone has found something to write; the lock folder is never taken while
// `config.json.lock` is held). A locked step fails only with the lock
// routine's error: a `GrokAuthError` leaves it through `lock_io_error` and comes back through
// `from_file_lock_error`.
//
// A poller sleeps on the injected clock between polls, and every wait and every token
// request races the session's cancel cell, which is looked at first: a cancel ends the wait
// and drops the transfer in flight.
//
// Thread-safety: every member may be called from any task of the context's runtime.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include "config/config_io.hpp"
#include "json/written_json.hpp"
#include "fs/file_lock.hpp"
#include "grok_auth/oauth.hpp"
#include "grok_auth/pass_thread.hpp"
#include "grok_auth/store.hpp"
#include "grok_auth/store_cache.hpp"
#include "grok_auth/timings.hpp"
#include "grok_auth/types.hpp"
#include "net/http_client.hpp"
#include "net/outside_network.hpp"
#include "runtime/clock.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace quillop::grok_auth {

// A GrokAuthError as the lock routine's I/O error (its compact JSON as the text), and back:
// busy is `store_busy` "Grok 登录凭据正在更新，请稍后重试", an I/O text that reads as a whole
// GrokAuthError is that error, any other `internal` "无法更新 Grok 登录凭据".
fs::file_lock::FileLockError lock_io_error(GrokAuthError const& error);
GrokAuthError from_file_lock_error(fs::file_lock::FileLockError const& error);

// The store to build a replacement on: a damaged file is set aside (at `now`) and the empty
// store given; any other read failure is the error.
std::expected<GrokCredentialStore, GrokAuthError> read_store_for_replacement(std::filesystem::path const& path,
                                                                           time::Instant now);

// Rewrites the "xai-sub" member of `providerVerifyStatus` in `config` from `store` (the root
// and `providerVerifyStatus` made objects where they are not); an invalid entry carries
// `now` as its "verifiedAt". Pure; never fails.
void apply_provider_projection(boost::json::value& config, GrokCredentialStore const& store, time::Instant now);

// The blocking halves of two locked operations, run by the manager on the blocking pool (and
// by the crash test in a child of its own):
// the completion's store transaction under the store's lock folder: the store read for
// replacement, the grant of `token` with the next credential version and `lineage`, the
// account from its ID token, "validating", no verification time or error, not quarantined;
// the store as written.
std::expected<GrokCredentialStore, GrokAuthError> store_new_grant_blocking(
    std::filesystem::path const& store_path, fs::file_lock::FileLockOptions const& options, TokenResponse token,
    ValidatedOauthEndpoints endpoints, std::string const& lineage, time::Instant now);
// The projection's job: the store's lock folder, the store read, then config.json.lock and
// `apply_provider_projection` (nothing written when the value is unchanged, or when there is
// neither a config.json nor a usable grant). `config_lock` is config.json.lock's settings.
// A first try reads the store without its lock and looks under config.json.lock only: when
// config.json already holds that store's projection, nothing is written and the store's lock
// is never taken. A projection that writes nothing cannot undo a newer one, and every writer
// of the store projects after its write, so a stale read there is made good by that writer.
// Whatever else the try finds (a change, an invalid entry, a failure) goes the locked way above.
std::expected<void, GrokAuthError> persist_provider_projection_blocking(
    std::filesystem::path const& store_path, std::filesystem::path const& config_path,
    fs::file_lock::FileLockOptions const& options, time::Instant now,
    fs::file_lock::FileLockOptions const& config_lock = config::config_io::kConfigLockOptions);

// The sign-in status of a store. Pure.
GrokAuthStatus status_from_store(GrokCredentialStore const& store);

// What a bearer is for: an agent's ordinary use (needs a verified account), or the
// verification run of the sign-in `expected_lineage` names (needs exactly that grant).
struct GrokBearerPurpose {
  enum class Kind { execution, verification };
  Kind kind = Kind::execution;
  std::string expected_lineage{};

  static GrokBearerPurpose execution() { return {}; }
  static GrokBearerPurpose verification(std::string lineage) { return {Kind::verification, std::move(lineage)}; }
  friend bool operator==(GrokBearerPurpose const&, GrokBearerPurpose const&) = default;
};

// A token handed out, with the version a report about it quotes.
struct GrokBearer {
  std::string access_token;
  std::uint64_t credential_version = 0;
};

// The stored grant when the store may serve one: not quarantined (else its last error, or
// auth_required "Grok 登录已失效，请重新登录"), a grant (auth_required "请先登录 Grok 订阅账户"),
// neither token blank (auth_required "Grok 登录凭据不完整，请重新登录"). Pure.
std::expected<std::reference_wrapper<GrokGrant const>, GrokAuthError> usable_grant(GrokCredentialStore const& store);
// `usable_grant`, then: verification needs the lineage byte for byte (login_unavailable
// "Grok 登录账户已变化，请重新验证"); execution a verified account (login_unavailable
// "Grok 订阅账户尚未通过模型验证"). Pure.
std::expected<std::reference_wrapper<GrokGrant const>, GrokAuthError> grant_for_purpose(
    GrokCredentialStore const& store, GrokBearerPurpose const& purpose);

// What the account check answers the interface.
struct GrokVerificationResult {
  bool success = false;
  std::string state;
  std::optional<std::string> model{};
  std::optional<GrokAccountSummary> account{};
  std::optional<GrokAuthError> error{};

  friend bool operator==(GrokVerificationResult const&, GrokVerificationResult const&) = default;
};
json::Record<GrokVerificationResult> const& json_record(std::type_identity<GrokVerificationResult>);

// A run that ended before the sidecar confirmed anything; "state" by the error's code.
GrokVerificationResult failed_verification(GrokAuthError error, std::optional<std::string> model,
                                           std::optional<GrokAccountSummary> account);

// The global sidecar's answer to "/api/grok/verify" (also [success, error?]).
struct SidecarGrokVerifyResponse {
  bool success = false;
  std::optional<std::string> error{};
};
json::Record<SidecarGrokVerifyResponse> const& json_record(std::type_identity<SidecarGrokVerifyResponse>);

// POST `base_url` + "/api/grok/verify" {"model","verificationLineage"} on the loopback client
// (no proxy) within `timeout`. No answer: network "无法连接 Grok 验证运行时"; a body that is not
// the answer: invalid_response "Grok 验证运行时返回了无效结果". Only a 2xx answer can confirm:
// any other status with a readable body is "success" false with its "error" kept.
boost::asio::awaitable<std::expected<SidecarGrokVerifyResponse, GrokAuthError>> call_sidecar_verify(
    net::HttpClient& http, std::string base_url, std::string model, std::string lineage,
    std::chrono::milliseconds timeout);

// Finds (or starts) the global sidecar: its base URL, or the start's error text.
using GlobalSidecarUrl = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

// The new token set's version: max(next, previous + 1), and the next one after it, both
// saturating at 2^64 - 1.
struct VersionStep {
  std::uint64_t version;
  std::uint64_t next;
};
VersionStep next_credential_versions(std::uint64_t next_credential_version, std::uint64_t previous_version);

struct ManagerContext {
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;
  std::shared_ptr<net::HttpClient> http;
  net::OutsideNetworkSettings outside{};
  XaiSettings xai{};
  GrokTimings timings{};
  std::filesystem::path store_path;
  std::filesystem::path config_path;
  // Sends "agent:config-changed" {} to the interface; nothing when not set.
  std::function<void()> announce_config_changed{};
  // Where the locked passes run, with their refresh on its client. Used only until `stop`, so
  // it need outlive the manager's stop only.
  PassThread* pass_thread = nullptr;
};

// One device login, in memory only.
struct DeviceLoginSession {
  std::string session_id;
  std::string status;  // "waiting", "validating", "succeeded", "error", "expired", "cancelled"
  std::string device_code;
  ValidatedOauthEndpoints endpoints;
  std::optional<std::string> user_code{};
  std::optional<std::string> verification_uri{};
  std::optional<std::string> verification_uri_complete{};
  std::int64_t expires_at = 0;
  std::uint64_t poll_interval_seconds = 0;
  std::optional<GrokAccountSummary> account{};
  std::optional<GrokAuthError> error{};
  std::optional<std::int64_t> finished_at{};
  std::optional<std::uint64_t> saved_credential_version{};
  // Set to true to stop the poller.
  std::shared_ptr<runtime::WatchSender<bool>> cancel_signal;

  bool active() const { return status == "waiting" || status == "validating"; }
  GrokDeviceLoginView view() const;
};

class GrokAuthManager : public std::enable_shared_from_this<GrokAuthManager> {
 public:
  // Requires: `context.runtime`, `context.clock`, `context.http` and `context.pass_thread`
  // set; they outlive the manager, which the owner `stop`s before they go.
  static std::shared_ptr<GrokAuthManager> create(ManagerContext context);
  GrokAuthManager(GrokAuthManager const&) = delete;
  GrokAuthManager& operator=(GrokAuthManager const&) = delete;

  std::filesystem::path const& store_path() const { return context_.store_path; }
  std::filesystem::path const& config_path() const { return context_.config_path; }

  // Aborts every poller and pass; a login in flight ends without changing anything more, and
  // no pass starts afterwards (its callers get internal "无法更新 Grok 登录凭据").
  void stop();
  // Pollers still running, for tests.
  std::size_t running_pollers();

  // The store read without the lock (the kept parse while the file is unchanged, see
  // `StoreReadCache`); a damaged file is set aside under the lock, replaced by
  // a quarantined store holding the `store_corrupt` error, and projected.
  boost::asio::awaitable<std::expected<GrokCredentialStore, GrokAuthError>> load_store_safely();
  // Drops the grant of `version` (quarantined, "auth_required", `error` recorded), then
  // projects.
  boost::asio::awaitable<std::expected<void, GrokAuthError>> quarantine_if_version(std::uint64_t version,
                                                                                   GrokAuthError error);
  // Records a failed use of `version` as its verification state and last error, then
  // projects; `auth_required` quarantines instead, a login error records nothing.
  boost::asio::awaitable<std::expected<void, GrokAuthError>> record_verification_error(
      std::optional<std::uint64_t> version, GrokAuthError error);
  // Withdraws the grant while it stems from the login `lineage`, then projects.
  boost::asio::awaitable<std::expected<void, GrokAuthError>> clear_grant_if_lineage(std::string lineage);

  // Brings the "xai-sub" entry of config.json in line with the stored state (config.json.lock
  // alone when nothing is to be written, else the store's lock folder, then config.json.lock)
  // and announces "agent:config-changed". With neither
  // a config.json nor a usable grant it writes nothing (and still announces), so a fresh
  // installation keeps its interface language rule.
  boost::asio::awaitable<std::expected<void, GrokAuthError>> persist_provider_projection();
  // The start-up reconcile: a safe load, then the projection; failures are logged.
  boost::asio::awaitable<void> reconcile_projection();

  // The active session's view, or a new login's (discovery, device code, a poller started).
  boost::asio::awaitable<std::expected<GrokDeviceLoginView, GrokAuthError>> start_device_login();
  // `login_expired` "Grok 登录会话不存在或已过期" for an unknown id.
  boost::asio::awaitable<std::expected<GrokDeviceLoginView, GrokAuthError>> get_login_status(std::string session_id);
  boost::asio::awaitable<std::expected<void, GrokAuthError>> cancel_login(std::string session_id);

  // The status of the stored state.
  boost::asio::awaitable<std::expected<GrokAuthStatus, GrokAuthError>> auth_status();
  // `auth_status` from its one unlocked read, without awaiting, as the JSON text its value
  // writes: nothing when the file is damaged, since its repair needs the lock folder (call
  // `auth_status` then). A plain read of one small file (no fsync, no lock; the kept parse
  // while the file is unchanged): for a thread that may read a file but not await. The status
  // follows from the store alone, so its text is kept with the snapshot it was written from
  // and written again only for another snapshot.
  std::optional<std::expected<json::WrittenJson, GrokAuthError>> try_auth_status_text_unlocked() const;

  // The bearer for `purpose`. The common case reads the store once, unlocked. A grant due by
  // the refresh rule, or one of the rejected version when `force_refresh` is set, goes to the
  // locked pass: `refresh_lock_`, the store's lock folder held while the refresh is awaited,
  // the decision taken again on the store read under it, the new token set stored under a
  // higher version, the folder released, the projection written, `refresh_lock_` released.
  // A rejected version that is no longer the stored one gets the stored token at once.
  // Callers that need the same pass at the same time share it: one refresh, one answer. A
  // caller that finds such a pass listed before it has read the store under the lock folder
  // joins it without reading the file first: that read begins after its call.
  // The pass is a task the manager owns, so a caller that goes away does not cut it short; it
  // runs on the context's pass thread.
  boost::asio::awaitable<std::expected<GrokBearer, GrokAuthError>> resolve_bearer(
      GrokBearerPurpose purpose, std::optional<std::uint64_t> rejected_credential_version, bool force_refresh);
  // The model list with one recovery: a refused bearer (auth_required) gets one forced
  // refresh and one more request; refused again, its version is quarantined and the answer
  // is auth_required "Grok 登录已失效，请重新登录" without a status. The version is the last
  // bearer's (none when no bearer could be had).
  struct ModelListing {
    std::expected<boost::json::value, GrokAuthError> models;
    std::optional<std::uint64_t> credential_version{};
  };
  boost::asio::awaitable<ModelListing> fetch_models_with_version(GrokBearerPurpose purpose);
  // The listing with an execution bearer; a failure is recorded against its version first.
  boost::asio::awaitable<std::expected<boost::json::value, GrokAuthError>> fetch_models();

  // The account check's first half: a safe load, a usable grant, the model list with a
  // verification bearer of its lineage and the model chosen from it. auth_required and
  // entitlement_required end it (recorded against the listing's version); any other listing
  // failure goes on with "grok-4.5". Gives (model, lineage).
  boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, GrokAuthError>> prepare_verification_model();
  // The second half, after the sidecar answered (or failed to): records the outcome for the
  // grant of `lineage` only, then builds the answer from the store and finishes the login
  // session of that lineage. Never fails.
  boost::asio::awaitable<GrokVerificationResult> finalize_bridge_verification(std::string model, std::string lineage,
                                                                              std::optional<std::string> error,
                                                                              bool success);
  // Under the store lock: "valid" and now as the verification time while the grant is of
  // `lineage` (nothing written when already valid), then the projection. Gives the stored
  // account; login_unavailable "Grok 登录账户已变化，请重新验证" when the grant is another.
  boost::asio::awaitable<std::expected<std::optional<GrokAccountSummary>, GrokAuthError>>
  record_verification_success_for_lineage(std::string lineage);
  // The whole check: prepare, the global sidecar (internal "Grok 验证运行时暂不可用" when it
  // cannot be had), the call within the verify timeout, finalize. Fails only before the call.
  boost::asio::awaitable<std::expected<GrokVerificationResult, GrokAuthError>> verify_account(
      GlobalSidecarUrl global_sidecar_url);

  // Locked passes run so far (each may or may not have refreshed), for tests.
  std::uint64_t locked_passes() const { return locked_passes_.load(); }
  // Passes listed now (waiting for their turn or running), for tests.
  std::size_t listed_passes();
  // Cancels every active login, replaces the store by an empty one (the next version one
  // more) and projects.
  boost::asio::awaitable<std::expected<void, GrokAuthError>> logout();

 private:
  explicit GrokAuthManager(ManagerContext context) : context_(std::move(context)) {}

  fs::file_lock::FileLockOptions lock_options() const;
  std::int64_t now_seconds() const;
  time::Instant now_instant() const;

  template <class Body>
  boost::asio::awaitable<std::expected<GrokCredentialStore, GrokAuthError>> locked_store_step(Body body);
  // Under the store's lock, rewrites the store by `change` only while its grant is the one
  // `matches` names (otherwise leaves it), then projects the provider's state.
  template <class Matches, class Change>
  boost::asio::awaitable<std::expected<void, GrokAuthError>> rewrite_grant_then_project(Matches matches,
                                                                                        Change change);

  struct PassKey {
    GrokBearerPurpose purpose;
    std::optional<std::uint64_t> rejected;
    bool forced = false;
    friend bool operator==(PassKey const&, PassKey const&) = default;
  };
  struct PassState;
  class PassEnd;
  // An answer, or the pass whose answer it is to be.
  using Resolution = std::variant<std::expected<GrokBearer, GrokAuthError>, std::shared_ptr<PassState>>;
  // `resolve_bearer` once it is to read the store: the read, the decision without a lock, the
  // pass (joined or started) when one is needed.
  boost::asio::awaitable<Resolution> resolve_from_store(PassKey key);
  // The listed pass for `key`, or a new one listed and started on the pass thread.
  std::shared_ptr<PassState> join_or_start_pass(PassKey key);
  // The listed pass for `key` that has not begun its read under the lock folder, if any.
  std::shared_ptr<PassState> pending_pass(PassKey const& key);
  // Ends once `state`'s pass has ended (at once when it has): success, or operation_aborted
  // for a cancelled wait. Not a coroutine; `state` outlives the wait.
  static boost::asio::awaitable<boost::system::error_code> wait_for_pass(std::shared_ptr<PassState> const& state);
  // An ended pass's answer; internal "无法更新 Grok 登录凭据" for a pass that was stopped.
  static std::expected<GrokBearer, GrokAuthError> answer_of(PassState const& state);
  static boost::asio::awaitable<void> run_locked_pass(std::shared_ptr<GrokAuthManager> self, PassKey key,
                                                      std::shared_ptr<PassState> state, PassEnd end,
                                                      std::shared_ptr<net::HttpClient> http);
  boost::asio::awaitable<std::expected<GrokBearer, GrokAuthError>> locked_pass(PassKey const& key, PassState& state,
                                                                               std::shared_ptr<net::HttpClient> http);

  boost::asio::awaitable<void> prune_login_sessions(std::int64_t now);
  boost::asio::awaitable<std::expected<GrokDeviceLoginView, GrokAuthError>> register_login_session_if_current(
      std::uint64_t generation, DeviceLoginSession session);
  static boost::asio::awaitable<void> run_device_poller(std::shared_ptr<GrokAuthManager> self, std::string session_id);
  boost::asio::awaitable<std::expected<void, GrokAuthError>> save_new_grant_for_session(std::string session_id,
                                                                                        TokenResponse token,
                                                                                        ValidatedOauthEndpoints endpoints);
  boost::asio::awaitable<void> finish_login_error(std::string session_id, GrokAuthError error);

  ManagerContext const context_;
  // The unlocked reads' last parse (the status's too, hence mutable: the cache is thread-safe).
  // Its settled rule compares file times with the real system clock, which stamps them,
  // whatever clock the context carries.
  mutable StoreReadCache store_reads_;
  // The status text of the last snapshot a status was written from (that snapshot held, so
  // its address names no other while kept).
  mutable std::mutex status_mutex_;
  mutable std::shared_ptr<GrokCredentialStore const> status_from_;  // guarded by status_mutex_
  mutable std::shared_ptr<json::WrittenJson const> status_text_;    // guarded by status_mutex_
  runtime::Mutex login_start_lock_;
  runtime::Mutex login_state_lock_;
  runtime::Mutex login_sessions_lock_;
  std::unordered_map<std::string, DeviceLoginSession> login_sessions_;  // guarded by login_sessions_lock_
  std::atomic<std::uint64_t> login_generation_{1};

  runtime::Mutex refresh_lock_;
  std::atomic<std::uint64_t> locked_passes_{0};
  std::mutex passes_mutex_;
  std::vector<std::pair<PassKey, std::shared_ptr<PassState>>> passes_;  // in flight; guarded by passes_mutex_
  std::vector<runtime::JoinHandle<void>> pass_tasks_;                   // guarded by pollers_mutex_

  std::mutex pollers_mutex_;
  std::map<std::string, runtime::JoinHandle<void>> pollers_;  // guarded by pollers_mutex_
  bool stopped_ = false;                                       // guarded by pollers_mutex_
};

}  // namespace quillop::grok_auth

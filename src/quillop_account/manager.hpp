#pragma once

// The account session of this process. The manager knows where the credential file is, owns
// the account service client and keeps the current access token in memory (never on disk).
// Callers ask it for an access token, or let it run an authenticated call and repeat it once
// after a forced refresh when the service answers 401 with an expired session.
//
// Every change of the credential file is one transaction under the file's lock folder, on the
// blocking pool: the rotation of the refresh token (the lock is held across its refresh
// request, which is awaited on the runtime and holds no thread), the commit of a sign-in, the
// marking of a refused session, and the deletion at sign-out.
//
// Locks, in this order where they nest: the relay cache's mint lock, `refresh_lock_`,
// `access_` (held briefly, never across a wait for the network or the lock folder). The file's
// lock folder is taken inside `refresh_lock_` on a blocking thread.
//   - `refresh_lock_` serialises every token handout and refresh, sign-in completion (its
//     commit and cache, so an older rotation in flight can never cache over the new token),
//     the status's drop of a refused session and the sign-out clearing.
//   - Handouts are combined: a caller queues its request and waits for its answer; one
//     serving task the manager owns holds `refresh_lock_` and serves the queue in order, each
//     request as if its caller had taken the lock in turn (the cache looked at, a rotation when
//     it is stale or the request is forced). So a stampede of cold callers costs one refresh
//     and one wake-up each, not a hand-off of the lock from each caller to the next. A caller
//     that gives up leaves the queue (its answer is dropped) and cuts no rotation short
//     between the refresh answer and the write of the rotated token. The server lets the
//     other holders of `refresh_lock_` in between two requests, so none of them waits behind a
//     long stream of handouts.
//   - The server runs on a thread of the manager's own (`runtime::ThreadContext`), and the
//     rotation's refresh goes through a twin of the account client whose sockets that thread
//     watches: the steps of a rotation, its network events included, then never queue behind
//     the starts and wake-ups of the callers it serves on the runtime's workers. The thread
//     and its client start with the first server.
//
// Thread-safety: every member may be called from any task of the context's runtime.

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillop_account/api.hpp"
#include "quillop_account/relay.hpp"
#include "quillop_account/store.hpp"
#include "quillop_account/timings.hpp"
#include "quillop_account/types.hpp"
#include "quillop_account/wire.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread_context.hpp"

namespace quillop::quillop_account {

struct ManagerContext {
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;
  std::shared_ptr<AccountApi const> api;
  AccountTimings timings{};
  std::filesystem::path store_path;
  // This installation's device id; the configuration's own when not set.
  std::function<std::expected<std::string, std::string>()> device_id{};
  // The relay token cache sign-in and sign-out empty; the process's when not set.
  std::shared_ptr<relay::RelayTokenCache> relay{};
};

// The cached access token.
struct AccessCache {
  std::string token;
  std::optional<std::string> session_id;
  std::int64_t expires_at = 0;  // whole seconds since the Unix epoch
};

namespace manager {

// The token's claims decide: "sessionId" and "exp" when they read, else no session and
// `now` + 300 s.
AccessCache access_cache_from(std::string const& token, std::chrono::milliseconds system_now);

// Puts a new refresh token into the record: the next version, the token, the user when
// given, `verifiedAt` at `system_now` ("+00:00", 0/3/6/9 fraction digits), "ok", no last
// error, not quarantined.
void stamp_credentials(QuillopCredentialStore& record, std::string refresh_token, std::optional<AccountUser> user,
                       std::chrono::milliseconds system_now);

// Trimmed of Unicode white space and fully lower-cased; `code_invalid` "邮箱格式不正确"
// without an "@" or above 254 bytes.
std::expected<std::string, AccountError> normalize_email(std::string_view text);

// Empty id, the e-mail, status "active", the rest empty.
AccountUser fallback_user(std::string email);

}  // namespace manager

template <class T>
using AccountOperation = std::function<boost::asio::awaitable<std::expected<T, AccountError>>(
    std::string token, std::shared_ptr<AccountApi const> api)>;

class QuillopAccountManager : public std::enable_shared_from_this<QuillopAccountManager> {
 public:
  // Requires: `context.runtime`, `context.clock` and `context.api` set; the runtime and the
  // clock outlive the manager.
  static std::shared_ptr<QuillopAccountManager> create(ManagerContext context);
  QuillopAccountManager(QuillopAccountManager const&) = delete;
  QuillopAccountManager& operator=(QuillopAccountManager const&) = delete;

  std::filesystem::path const& store_path() const { return context_.store_path; }
  std::shared_ptr<AccountApi const> const& api() const { return context_.api; }
  runtime::Clock& clock() const { return *context_.clock; }
  // The relay token cache this manager's sign-in and sign-out empty.
  relay::RelayTokenCache& relay_cache() const { return *context_.relay; }

  // A token the service has just issued, or a cached one valid for more than 30 s more.
  // `auth_required` when nobody is signed in; `session_expired` when the service refused the
  // stored session (already marked expired then); `network`, `store_busy`, `store_corrupt`,
  // `internal` as their names say. Concurrent callers are served one after the other, in the
  // order they called. A caller cancelled while it waits leaves the queue; a rotation begun for
  // it still runs to its end and fills the cache.
  boost::asio::awaitable<std::expected<std::string, AccountError>> access_token(bool force_refresh);

  // `operation` with a token; once more after a forced refresh when it fails with
  // `session_expired` and status 401. `used_token`, when given, is set to the token of the
  // attempt whose result is answered.
  template <class T>
  boost::asio::awaitable<std::expected<T, AccountError>> with_access(AccountOperation<T> operation,
                                                                     std::string* used_token = nullptr);

  // The session became a token pair: committed to the file (the user when the answer has
  // one), then cached, the earlier relay token forgotten, and the user looked up with
  // GET "/v1/me". The lookup's failure is not one: the sign-in user, else the fallback user
  // for `email`, is answered.
  boost::asio::awaitable<std::expected<AccountUser, AccountError>> complete_sign_in(wire::WireAuthTokens tokens,
                                                                                   std::string email);

  // Revokes at the service (a failure does not stop it), writes the one sign-out line, deletes
  // the file, empties the cache and forgets the relay token. A deletion that fails is answered
  // as its error: the cache is empty and the relay token gone all the same.
  boost::asio::awaitable<std::expected<LogoutResult, AccountError>> logout();

  boost::asio::awaitable<std::optional<std::string>> session_id();

  // The commit transaction alone: the file (a damaged one set aside first) stamped with the
  // token and, when given, the user. Completion runs it under `refresh_lock_`.
  boost::asio::awaitable<std::expected<void, AccountError>> commit_refresh_token(std::string refresh_token,
                                                                                 std::optional<AccountUser> user);

  // Deletes the file under `refresh_lock_`; the cache is emptied whatever came of it.
  boost::asio::awaitable<std::expected<void, AccountError>> clear_local_state();

  // Marks the stored session expired and empties the cache; never fails.
  // Requires: the caller holds `refresh_lock_` (the rotation does).
  boost::asio::awaitable<void> drop_session();

  // The status's drop of a session the service refused while using `refused_token`: takes
  // `refresh_lock_` and drops only while the cache holds that token or none, so a newer
  // sign-in or rotation is never erased.
  boost::asio::awaitable<void> drop_session_refused_with(std::string refused_token);

  // Who is signed in and what the account may do; never fails.
  boost::asio::awaitable<AccountStatus> status();

  // This installation's device id: read once on the blocking pool, then the id that read
  // gave for the life of the manager (the installation's id does not change while the
  // process runs, and a mint waited for that extra hop under its lock); `internal`
  // "无法取得本机设备标识" when the read fails, which is tried again at the next call.
  boost::asio::awaitable<std::expected<std::string, AccountError>> current_device_id();

  // The cached entry, for tests and the benchmark.
  boost::asio::awaitable<std::optional<AccessCache>> cached_access();
  // Handout requests queued and not yet answered (or dropped for a caller that gave up), for
  // tests.
  std::size_t unanswered_handouts();

 private:
  explicit QuillopAccountManager(ManagerContext context) : context_(std::move(context)) {}

  fs::file_lock::FileLockOptions lock_options() const;
  // Whether a cached entry may still be handed out: valid for more than the margin from now.
  bool still_fresh(AccessCache const& entry) const;
  // The handout server's thread, started on the first call.
  boost::asio::any_io_executor handout_executor();
  // Starts the thread and its client when not yet started. Requires: handout_lock_ held.
  void start_handout_site();
  // The account client's twin whose exchanges the handout server's thread runs (started on
  // the first call): the rotation's refresh goes through it. On the runtime's workers its
  // network events would queue behind the starts of the callers waiting for it.
  std::shared_ptr<AccountApi const> own_thread_api();
  std::chrono::milliseconds system_now() const { return context_.clock->system_now(); }

  using TokenResult = std::expected<std::string, AccountError>;
  enum class Refresh : bool { when_stale, forced };

  // One caller's request in the handout queue.
  struct Handout {
    Refresh refresh;
    runtime::OneshotSender<TokenResult> answer;
  };

  // The server's claim on the queue and on the manager, owned by its frame. However the frame
  // ends (a runtime that stops aborts it, even before it starts), the queue is left with no
  // server and the requests still in it are answered as closed, so no caller waits for ever.
  // The manager is let go on the runtime, never on the server's thread, which the manager's
  // destructor joins.
  class ServerLease {
   public:
    explicit ServerLease(std::shared_ptr<QuillopAccountManager> manager) : manager_(std::move(manager)) {}
    ServerLease(ServerLease&&) noexcept = default;
    ServerLease& operator=(ServerLease&&) = delete;
    ~ServerLease();
    QuillopAccountManager& manager() const { return *manager_; }
    // The server found the queue empty and gave it up itself.
    void disarm() { armed_ = false; }

   private:
    std::shared_ptr<QuillopAccountManager> manager_;
    bool armed_ = true;
  };

  // Serves the handout queue under `refresh_lock_` until it is empty.
  static boost::asio::awaitable<void> serve_handouts(ServerLease lease);
  boost::asio::awaitable<void> serve_queue(ServerLease& lease);
  // The rotation transaction; the new access token. Requires: the caller holds `refresh_lock_`.
  boost::asio::awaitable<std::expected<std::string, AccountError>> rotate_under_lock();
  boost::asio::awaitable<void> replace_cache(std::optional<AccessCache> entry);

  ManagerContext const context_;
  std::mutex device_id_lock_;
  std::optional<std::string> device_id_;  // guarded by device_id_lock_
  std::mutex handout_lock_;
  std::deque<Handout> handouts_;  // guarded by handout_lock_
  // Guarded by handout_lock_: a server runs and looks at the queue again before it ends.
  bool serving_ = false;
  bool serving_one_ = false;  // guarded by handout_lock_: the server has taken a request out
  runtime::Mutex refresh_lock_;
  runtime::Mutex access_;
  std::optional<AccessCache> cache_;  // guarded by access_
  // The server's thread and the client it watches. Destruction stops the client (its
  // transfers end at once), then lets the thread end what is left and joins it.
  struct HandoutSite {
    HandoutSite() = default;
    HandoutSite(HandoutSite const&) = delete;
    HandoutSite& operator=(HandoutSite const&) = delete;
    ~HandoutSite();
    std::unique_ptr<runtime::ThreadContext> thread;
    std::shared_ptr<net::HttpClient> http;
    std::shared_ptr<AccountApi const> api;
  };
  // Guarded by handout_lock_; made with the first server. Declared last: destroyed first, so a
  // server still unwinding there finds the rest in place.
  HandoutSite handout_site_;
};

template <class T>
boost::asio::awaitable<std::expected<T, AccountError>> QuillopAccountManager::with_access(
    AccountOperation<T> operation, std::string* used_token) {
  auto token = co_await access_token(false);
  if (!token) co_return std::unexpected(std::move(token).error());
  if (used_token) *used_token = *token;
  auto result = co_await operation(*token, context_.api);
  if (result || result.error().code != AccountErrorCode::session_expired || result.error().http_status != 401)
    co_return result;
  auto fresh = co_await access_token(true);
  if (!fresh) co_return std::unexpected(std::move(fresh).error());
  if (used_token) *used_token = *fresh;
  co_return co_await operation(*fresh, context_.api);
}

}  // namespace quillop::quillop_account

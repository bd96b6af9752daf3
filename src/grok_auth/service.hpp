#pragma once

// The process's xAI sign-in manager, made on first use. Making it reads the credential
// file's path (HOME), config.json's path and the xAI settings of the environment; none of
// that touches a file or the network. Until it succeeds every call answers the error that
// stopped it and tries again; once made, the same manager serves the life of the process.
//
// The composition root keeps one service as the application's managed state and stops it at
// exit (the pollers and passes end); tests build their own with paths, settings, a clock and
// timings.
//
// The service owns the thread its manager's locked passes run on (pass_thread.hpp), so the
// manager may outlive the service only stopped: the service stops it when it goes.
//
// Thread-safety: `manager` and `stop` may be called from any thread or task. Requires: the
// service is not destroyed on a runtime worker or on its pass thread (it joins that thread).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "grok_auth/manager.hpp"
#include "grok_auth/oauth.hpp"
#include "grok_auth/pass_thread.hpp"
#include "grok_auth/timings.hpp"
#include "grok_auth/types.hpp"
#include "net/http_client.hpp"
#include "net/outside_network.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quillop::grok_auth {

struct ServiceContext {
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;
  std::shared_ptr<net::HttpClient> http;
  net::OutsideNetworkSettings outside{};
  GrokTimings timings{};
  std::function<void()> announce_config_changed{};
  // Finds or starts the global sidecar, for the account check; none: the check cannot run.
  GlobalSidecarUrl global_sidecar_url{};
  // Fixed in place of the sources, for tests.
  std::optional<std::filesystem::path> store_path{};
  std::optional<std::filesystem::path> config_path{};
  std::optional<XaiSettings> xai{};
};

class GrokAuthService {
 public:
  // Requires: `context.runtime`, `context.clock`, `context.http` set and outliving the service.
  explicit GrokAuthService(ServiceContext context) : context_(std::move(context)) {}
  GrokAuthService(GrokAuthService const&) = delete;
  GrokAuthService& operator=(GrokAuthService const&) = delete;
  // Runs `stop`, then ends the pass thread.
  ~GrokAuthService();

  // `internal` "Cannot determine Quillop data directory" without a home folder.
  std::expected<std::shared_ptr<GrokAuthManager>, GrokAuthError> manager();
  // Stops the manager's pollers and passes; a manager made later is stopped at once.
  void stop();
  GlobalSidecarUrl const& global_sidecar_url() const { return context_.global_sidecar_url; }

 private:
  ServiceContext const context_;
  // Outlives the manager's use of it, which ends with the manager's stop.
  PassThread pass_thread_;
  std::mutex mutex_;
  std::shared_ptr<GrokAuthManager> manager_;  // guarded by mutex_; set once
  bool stopped_ = false;                      // guarded by mutex_
};

// What the management API's bearer route calls for a sidecar; each gets the service's
// manager first, whose failure is the answer.
//   resolve: `resolve_bearer` with the same arguments.
//   reject: quarantines the grant while it has `version` (auth_required "Grok 登录已失效，请重新登录").
//   report: 403, 429 and 500-599 recorded against `version` as entitlement_required,
//     rate_limited and network; any other status records nothing.
boost::asio::awaitable<std::expected<GrokBearer, GrokAuthError>> resolve_bearer_for_sidecar(
    GrokAuthService& service, std::optional<std::uint64_t> rejected_credential_version, GrokBearerPurpose purpose,
    bool force_refresh);
boost::asio::awaitable<std::expected<void, GrokAuthError>> reject_credential_for_sidecar(GrokAuthService& service,
                                                                                        std::uint64_t version);
boost::asio::awaitable<std::expected<void, GrokAuthError>> record_upstream_outcome_for_sidecar(
    GrokAuthService& service, std::uint64_t version, std::uint16_t http_status);
// The error a "report" of `http_status` records, if any.
std::optional<GrokAuthError> upstream_outcome_error(std::uint16_t http_status);

// The start-up reconcile: the manager, then its `reconcile_projection`. A manager that
// cannot be made is logged ("[grok-auth] manager initialization failed during
// reconciliation error=<message>").
boost::asio::awaitable<void> reconcile_provider_projection(std::shared_ptr<GrokAuthService> service);

}  // namespace quillop::grok_auth

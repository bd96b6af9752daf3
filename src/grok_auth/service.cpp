#include "grok_auth/service.hpp"

#include <utility>

#include <fmt/format.h>

#include "grok_auth/store.hpp"
#include "identity/data_folder.hpp"
#include "log/logger.hpp"

namespace quillop::grok_auth {

std::expected<std::shared_ptr<GrokAuthManager>, GrokAuthError> GrokAuthService::manager() {
  std::lock_guard lock(mutex_);
  if (manager_) return manager_;
  std::filesystem::path store_path;
  if (context_.store_path) {
    store_path = *context_.store_path;
  } else {
    auto found = store::auth_store_path();
    if (!found) return std::unexpected(std::move(found).error());
    store_path = std::move(*found);
  }
  std::filesystem::path config_path;
  if (context_.config_path) {
    config_path = *context_.config_path;
  } else {
    auto data = identity::quillop_data_dir();
    if (!data) return std::unexpected(GrokAuthError::make(GrokAuthErrorCode::internal, "Cannot determine Quillop data directory"));
    config_path = *data / "config.json";
  }
  manager_ = GrokAuthManager::create(ManagerContext{.runtime = context_.runtime,
                                                    .clock = context_.clock,
                                                    .http = context_.http,
                                                    .outside = context_.outside,
                                                    .xai = context_.xai.value_or(xai_settings_from_environment()),
                                                    .timings = context_.timings,
                                                    .store_path = std::move(store_path),
                                                    .config_path = std::move(config_path),
                                                    .announce_config_changed = context_.announce_config_changed,
                                                    .pass_thread = &pass_thread_});
  if (stopped_) manager_->stop();
  return manager_;
}

GrokAuthService::~GrokAuthService() { stop(); }

void GrokAuthService::stop() {
  std::shared_ptr<GrokAuthManager> manager;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    manager = manager_;
  }
  if (manager) manager->stop();
}

boost::asio::awaitable<void> reconcile_provider_projection(std::shared_ptr<GrokAuthService> service) {
  auto manager = service->manager();
  if (!manager) {
    log::unified_log(log::LogLevel::warn, fmt::format("[grok-auth] manager initialization failed during reconciliation error={}",
                                                      manager.error().text()));
    co_return;
  }
  auto held = *manager;
  co_await held->reconcile_projection();
}

boost::asio::awaitable<std::expected<GrokBearer, GrokAuthError>> resolve_bearer_for_sidecar(
    GrokAuthService& service, std::optional<std::uint64_t> rejected_credential_version, GrokBearerPurpose purpose,
    bool force_refresh) {
  auto manager = service.manager();
  if (!manager) co_return std::unexpected(std::move(manager).error());
  auto held = *manager;
  auto resolving = held->resolve_bearer(std::move(purpose), rejected_credential_version, force_refresh);
  co_return co_await std::move(resolving);
}

boost::asio::awaitable<std::expected<void, GrokAuthError>> reject_credential_for_sidecar(GrokAuthService& service,
                                                                                        std::uint64_t version) {
  auto manager = service.manager();
  if (!manager) co_return std::unexpected(std::move(manager).error());
  auto held = *manager;
  auto quarantining = held->quarantine_if_version(
      version, GrokAuthError::make(GrokAuthErrorCode::auth_required, "Grok 登录已失效，请重新登录"));
  co_return co_await std::move(quarantining);
}

std::optional<GrokAuthError> upstream_outcome_error(std::uint16_t http_status) {
  using enum GrokAuthErrorCode;
  if (http_status == 403)
    return GrokAuthError::http(entitlement_required, 403, "账号已登录，但当前订阅、地区或模型不可用", false);
  if (http_status == 429) return GrokAuthError::http(rate_limited, 429, "Grok 请求过多或当前额度不可用，请稍后再试", true);
  if (http_status >= 500 && http_status <= 599) return GrokAuthError::http(network, http_status, "Grok 服务暂时不可用", true);
  return std::nullopt;
}

boost::asio::awaitable<std::expected<void, GrokAuthError>> record_upstream_outcome_for_sidecar(
    GrokAuthService& service, std::uint64_t version, std::uint16_t http_status) {
  auto manager = service.manager();
  if (!manager) co_return std::unexpected(std::move(manager).error());
  auto error = upstream_outcome_error(http_status);
  if (!error) co_return std::expected<void, GrokAuthError>{};
  auto held = *manager;
  auto recording = held->record_verification_error(version, std::move(*error));
  co_return co_await std::move(recording);
}

}  // namespace quillop::grok_auth

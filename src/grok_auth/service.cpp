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
                                                    .announce_config_changed = context_.announce_config_changed});
  if (stopped_) manager_->stop();
  return manager_;
}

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

}  // namespace quillop::grok_auth

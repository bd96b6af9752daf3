/*
 * Builds the manager in one pass: settle the store path, build the proxied client settings, wrap
 * them in an `AccountApi`, then create the manager from that and the context. `manager_` is
 * assigned last, so an early error return leaves it null and the next call starts from the
 * beginning.
 */
#include "quillop_account/service.hpp"

#include <utility>

#include "net/proxy_config.hpp"
#include "quillop_account/api.hpp"
#include "quillop_account/store.hpp"

namespace quillop::quillop_account {

std::expected<std::shared_ptr<QuillopAccountManager>, AccountError> QuillopAccountService::manager() {
  // Held for the whole build, so two first callers cannot make two managers; the second waits and
  // gets the first one's.
  std::lock_guard lock(mutex_);
  if (manager_) return manager_;
  std::filesystem::path store_path;
  if (context_.store_path) {
    store_path = *context_.store_path;
  } else {
    auto found = store::store_path();
    if (!found) return std::unexpected(std::move(found).error());
    store_path = std::move(*found);
  }
  net::ClientSettings settings{.timeout = context_.timings.request_timeout};
  context_.outside.apply_to(settings);
  auto built = net::proxy_config::build_client_with_proxy_for_provider(std::move(settings), kProxyProvider);
  // The builder's own error is not passed on; callers see one fixed network error instead.
  if (!built) return std::unexpected(AccountError::local(AccountErrorCode::network, kClientFailed, true));
  auto api = std::make_shared<AccountApi const>(AccountApi::Options{
      .base_url = context_.base_url.value_or(api::base_url()),
      .http = context_.http,
      .settings = std::move(*built),
      .request_timeout = context_.timings.request_timeout,
  });
  manager_ = QuillopAccountManager::create(ManagerContext{.runtime = context_.runtime,
                                                          .clock = context_.clock,
                                                          .api = std::move(api),
                                                          .timings = context_.timings,
                                                          .store_path = std::move(store_path),
                                                          .device_id = context_.device_id,
                                                          .relay = context_.relay});
  return manager_;
}

}  // namespace quillop::quillop_account

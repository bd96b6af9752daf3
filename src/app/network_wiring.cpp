#include "app/network_wiring.hpp"

#include "app/managed.hpp"
#include "identity/data_folder.hpp"
#include "net/commands.hpp"
#include "net/litellm_cache.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/instances.hpp"

namespace quillop::app::network_wiring {
namespace {

// The client is a parameter of the task, so it outlives every exchange the task awaits.
boost::asio::awaitable<void> price_task(std::shared_ptr<net::HttpClient> client,
                                        net::litellm_cache::CacheContext context) {
  (void)client;
  co_await net::litellm_cache::start_periodic_refresh(std::move(context));
}

}  // namespace

void manage_network_services(framework::AppHandle const& app, runtime::Clock& clock,
                             sidecar::SidecarRegistryHandle registry) {
  auto services = std::make_shared<net::NetworkServices>(net::NetworkServices{
      .clock = clock,
      .timings = net::timings_from_environment(),
      .endpoints = net::endpoints_from_environment(),
      .proxy = net::stored_settings_proxy_rules(),
      .global_sidecar_url =
          [registry]() { return sidecar::instances::get_tab_server_url(registry, "__global__"); },
  });
  manage_once(app, std::move(services));
}

void PriceRefresh::start(framework::AppHandle const& app, runtime::Clock& clock) {
  auto client = app.try_state<net::HttpClient>();
  if (!client) return;
  auto general = net::stored_settings_proxy_rules().for_general;
  net::litellm_cache::CacheContext context{
      .client = *client,
      .clock = clock,
      .timings = net::timings_from_environment(),
      .url = net::endpoints_from_environment().model_prices_url,
      .home = identity::home_folder(),
      .general_proxy = std::move(general)};
  task_ = app.runtime().spawn(price_task(std::move(client), std::move(context)));
}

void PriceRefresh::stop() {
  task_.abort();
}

}  // namespace quillop::app::network_wiring

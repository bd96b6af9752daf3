/*
 * Makes two start-up steps: one publishes the values that the network commands read, the other
 * spawns a refresh coroutine and aborts it at stop. The environment and the stored proxy settings
 * are read when a step starts, not when it is built. The price step takes the HTTP client from
 * managed state, so the client must be registered before that step starts.
 */
#include "app/network_wiring.hpp"

#include "app/managed.hpp"
#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "net/commands.hpp"
#include "net/litellm_cache.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/instances.hpp"

#include <memory>

namespace quillop::app::network_wiring {
namespace {

// The client is a parameter of the task, so it outlives every exchange the task awaits.
boost::asio::awaitable<void> price_task(std::shared_ptr<net::HttpClient> client,
                                        net::litellm_cache::CacheContext context) {
  (void)client;
  co_await net::litellm_cache::start_periodic_refresh(std::move(context));
}

}  // namespace

ServiceStep network_services_step(Services& root, sidecar::SidecarRegistryHandle registry) {
  auto start = [&root,
                registry](framework::AppHandle const& app) -> std::expected<void, std::string> {
    manage_once(app, std::make_shared<net::NetworkServices>(net::NetworkServices{
                         .clock = root.clock(),
                         .timings = net::timings_from_environment(),
                         .endpoints = net::endpoints_from_environment(),
                         .proxy = net::stored_settings_proxy_rules(),
                         .global_sidecar_url =
                             [registry] {
                               // Looked up whenever the callback is called, not at start, so the
                               // answer follows the registry as it is then. The callback owns its
                               // copy of the handle.
                               return sidecar::instances::get_tab_server_url(registry,
                                                                             "__global__");
                             },
                     }));
    return {};
  };
  return {.name = "network services", .start = std::move(start)};
}

// Start and stop are separate closures, so the task's handle sits in a shared cell: start fills it
// and stop aborts through it.
ServiceStep model_prices_step(Services& root) {
  auto task = std::make_shared<runtime::JoinHandle<void>>();
  auto start = [&root, task](framework::AppHandle const& app) -> std::expected<void, std::string> {
    auto client = app.try_state<net::HttpClient>();
    // Without a client the step fails before anything is spawned, and the cell keeps its default
    // handle.
    if (!client) return std::unexpected(std::string("the HTTP client is not available"));
    // The context has to be filled while `client` still holds the pointer; the spawn below moves
    // both into the coroutine.
    net::litellm_cache::CacheContext context{
        .client = *client,
        .clock = root.clock(),
        .timings = net::timings_from_environment(),
        .url = net::endpoints_from_environment().model_prices_url,
        .home = identity::home_folder(),
        .general_proxy = net::stored_settings_proxy_rules().for_general};
    *task = app.runtime().spawn(price_task(std::move(client), std::move(context)));
    log::unified_log(log::LogLevel::info, "[App] LiteLLM model-data refresh task spawned");
    return {};
  };
  return {.name = "model prices", .start = std::move(start), .stop = [task](ExitPath) {
            task->abort();
          }};
}

}  // namespace quillop::app::network_wiring

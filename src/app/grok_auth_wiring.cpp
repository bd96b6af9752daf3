#include "app/grok_auth_wiring.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/json/object.hpp>

#include "app/managed.hpp"
#include "grok_auth/service.hpp"
#include "grok_auth/timings.hpp"
#include "net/outside_network.hpp"
#include "runtime/join_handle.hpp"
#include "sidecar/global_sidecar.hpp"

namespace quillop::app::grok_auth_wiring {

namespace {

struct Owned {
  std::shared_ptr<grok_auth::GrokAuthService> service;
  std::optional<runtime::JoinHandle<void>> reconcile;
};

}  // namespace

ServiceStep grok_auth_step(Services& root, std::shared_ptr<sidecar::SidecarServices> sidecars) {
  auto owned = std::make_shared<Owned>();
  auto start = [root = &root, owned, sidecars](framework::AppHandle const& app) -> std::expected<void, std::string> {
    auto outside = app.try_state<net::OutsideNetworkSettings>();
    auto announce = [weak = app.downgrade()] {
      if (auto live = weak.lock()) (void)live->emit("agent:config-changed", boost::json::object());
    };
    owned->service = std::make_shared<grok_auth::GrokAuthService>(grok_auth::ServiceContext{
        .runtime = &root->runtime(),
        .clock = &root->clock(),
        .http = root->http(),
        .outside = outside ? *outside : net::OutsideNetworkSettings{},
        .timings = grok_auth::GrokTimings{}.scaled(grok_auth::timing_scale_from_environment()),
        .announce_config_changed = std::move(announce),
        .global_sidecar_url = [sidecars]() { return sidecar::global_sidecar_url(*sidecars); },
    });
    manage_once(app, owned->service);
    owned->reconcile.emplace(root->runtime().spawn(grok_auth::reconcile_provider_projection(owned->service)));
    return {};
  };
  auto stop = [owned](ExitPath) {
    if (owned->reconcile) owned->reconcile->abort();
    if (owned->service) owned->service->stop();
  };
  return {.name = "grok provider projection", .start = std::move(start), .stop = std::move(stop)};
}

}  // namespace quillop::app::grok_auth_wiring

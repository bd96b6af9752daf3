#include "app/device_link_wiring.hpp"

#include <memory>
#include <mutex>

#include "app/managed.hpp"
#include "config/device_identity.hpp"
#include "device_link/account_access.hpp"
#include "device_link/actions.hpp"
#include "device_link/gates.hpp"
#include "device_link/media.hpp"
#include "device_link/service.hpp"
#include "net/outside_network.hpp"
#include "quillop_account/service.hpp"
#include "session_sidecar/session_context.hpp"

namespace quillop::app::device_link_wiring {

namespace {

// The link state as the decision answers find it: set once the service has made it. Held
// weakly so that the dispatcher, which the service keeps, does not keep the service's state.
struct StateSlot {
  std::mutex mutex;
  std::weak_ptr<device_link::DeviceLinkState> state;  // guarded by mutex
};

// The remote actions over this process's sidecars; the remote turns reach the session
// services through a weak handle: the dispatcher lives in the application's state and must not
// keep the application alive.
device_link::Dispatcher actions_dispatcher(Services& root, sidecar::SidecarRegistryHandle registry,
                                           std::shared_ptr<StateSlot> slot, framework::AppHandle const& app,
                                           std::string host_suffix) {
  device_link::actions::ActionContext context{.registry = std::move(registry), .http = root.http().get()};
  context.runtime = &root.runtime();
  context.state = [slot]() -> std::shared_ptr<device_link::DeviceLinkState> {
    std::lock_guard lock(slot->mutex);
    return slot->state.lock();
  };
  context.sessions = [weak = app.downgrade()]() -> std::expected<session_sidecar::SessionContext, std::string> {
    auto alive = weak.lock();
    if (!alive) return std::unexpected(std::string("application gone"));
    return session_sidecar::session_context_of(*alive);
  };
  auto outside = app.try_state<net::OutsideNetworkSettings>();
  context.media = {.host_suffix = std::move(host_suffix),
                   .outside = outside ? *outside : net::OutsideNetworkSettings{},
                   .tickets = device_link::media::account_tickets(app.try_state<quillop_account::QuillopAccountService>())};
  return [context](std::string device_id, std::string channel,
                   boost::json::value args) -> boost::asio::awaitable<device_link::ActionOutcome> {
    return device_link::actions::dispatch(context, std::move(device_id), std::move(channel), std::move(args));
  };
}

}  // namespace

ServiceStep device_link_step(Services& root, sidecar::SidecarRegistryHandle registry) {
  auto service = std::make_shared<std::shared_ptr<device_link::DeviceLinkService>>();
  auto slot = std::make_shared<StateSlot>();
  device_link::activity::ActivitySource activity{
      .registry = registry, .http = root.http().get(), .runtime = &root.runtime()};
  // The host suffix is read once here; see media.hpp.
  auto start = [root = &root, service, slot, activity, registry = std::move(registry),
                host_suffix = device_link::media::host_suffix_from_environment()](
                   framework::AppHandle const& app) -> std::expected<void, std::string> {
    auto dispatcher = actions_dispatcher(*root, registry, slot, app, host_suffix);
    auto account = app.try_state<quillop_account::QuillopAccountService>();
    auto outside = app.try_state<net::OutsideNetworkSettings>();
    device_link::DeviceLinkContext context{
        .runtime = &root->runtime(),
        .clock = &root->clock(),
        .timings = device_link::Timings{}.scaled(device_link::timing_scale_from_environment()),
        .config = device_link::gates::config_path(),
        .relay = account ? device_link::relay_access(account) : device_link::RelayAccess{},
        .socket = {.ca_file = outside ? outside->ca_file : std::string(),
                   .connect_to = outside ? outside->connect_to : std::vector<std::string>{}},
        .dispatcher = dispatcher,
        .identity = [] { return config::device_identity::current_device_identity(); },
        .sync_remote_control =
            [account](bool enabled) -> boost::asio::awaitable<std::expected<void, std::string>> {
          if (!account) co_return std::unexpected(std::string("账号服务不可用"));
          co_return co_await device_link::sync_remote_control(account, enabled);
        },
        .activity = activity,
    };
    if (!account) {
      context.relay = {.access_token = []() -> boost::asio::awaitable<std::optional<std::string>> {
                         co_return std::nullopt;
                       },
                       .base_url = []() -> std::optional<std::string> { return std::nullopt; }};
    }
    auto started = device_link::DeviceLinkService::start(std::move(context));
    // An identity failure is logged by the service and leaves the commands answering that the
    // device link did not start; it does not fail the setup.
    if (!started) return {};
    *service = *started;
    {
      std::lock_guard lock(slot->mutex);
      slot->state = (*started)->state();
    }
    manage_once(app, *service);
    return {};
  };
  return {.name = "device link", .start = std::move(start), .stop = [service](ExitPath) {
            if (*service) (*service)->stop();
          }};
}

}  // namespace quillop::app::device_link_wiring

#include "app/sidecar_services.hpp"

#include "sidecar/commands.hpp"
#include "device_link/sign.hpp"
#include "app/relay_wiring.hpp"
#include "log/logger.hpp"
#include "net/http_client.hpp"
#include "grok_auth/oauth.hpp"
#include "net/management_endpoint.hpp"
#include "net/outside_network.hpp"
#include "text/white_space.hpp"
#include "net/proxy_config.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/cleanup.hpp"
#include "session_sidecar/background.hpp"
#include "sidecar/global_monitor.hpp"
#include "agent_runtime/detection.hpp"
#include "agent_runtime/runtime_identity.hpp"
#include "session_sidecar/commands.hpp"
#include "session_sidecar/session_lifecycle.hpp"
#include "session_sidecar/session_monitor.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/services.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/timings.hpp"

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <mutex>

namespace quillop::app::sidecar_services {

namespace {

// The host over the application handle. Until setup stores the handle, events go nowhere;
// until the management API has bound, sidecars get no port and no token.
class AppHost final : public sidecar::SidecarHost {
 public:
  explicit AppHost(net::ManagementEndpointCell const& management) : management_(management) {}

  void attach(framework::AppHandle app) {
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
  }

  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return sidecar::staged_resource_dir();
  }

  std::optional<uint16_t> management_port() const override { return management_.port(); }
  std::optional<std::string> management_token() const override { return management_.token(); }

  std::optional<std::string> agent_runtime_for(std::filesystem::path const& agent_dir) const override {
    return agent_runtime::runtime_identity::resolve_agent_runtime_from_config(agent_dir.string());
  }

  // The user's proxy for general requests, read afresh for every launch; the xAI API host
  // the native side uses, so the sidecar's account check calls the same one, and the
  // authority the native side trusts for outside hosts, when one is set; and this run's
  // remote authority, with which every sidecar checks the device link's signed requests.
  void add_service_environment(std::vector<std::string>& environment) const override {
    device_link::sign::configure_sidecar_env(environment);
    net::proxy_config::apply_to_subprocess(environment);
    // Built by appending: g++ 12 at -O2 warns falsely on a concatenation of temporaries here.
    std::string origin(grok_auth::kApiOriginVariable);
    origin.append("=").append(grok_auth::xai_settings_from_environment().api_origin);
    environment.push_back(std::move(origin));
    char const* ca_file = std::getenv(std::string(net::kCaFileVariable).c_str());
    if (ca_file != nullptr && !text::is_blank(ca_file)) {
      std::string authority("NODE_EXTRA_CA_CERTS=");
      authority.append(text::trim(ca_file));
      environment.push_back(std::move(authority));
    }
  }

  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override {
    std::optional<framework::AppHandle> app;
    {
      std::lock_guard lock(mutex_);
      app = app_;
    }
    if (!app) return std::unexpected(std::string("no application handle yet"));
    boost::system::error_code error;
    auto payload = boost::json::parse(payload_json, error);
    if (error) return std::unexpected("invalid event payload: " + error.message());
    if (!app->emit(std::string(event), payload))
      return std::unexpected("invalid event name " + std::string(event));
    return {};
  }

 private:
  net::ManagementEndpointCell const& management_;
  mutable std::mutex mutex_;
  std::optional<framework::AppHandle> app_;
};

}  // namespace

// The scale integration tests set through the environment; 1 when absent or unreadable.
double timing_scale_from_environment() {
  char const* text = std::getenv(std::string(sidecar::kTimingScaleVariable).c_str());
  if (text == nullptr) return 1.0;
  return sidecar::parse_timing_scale(text).value_or(1.0);
}

class SidecarServices {
 public:
  SidecarServices(runtime::Runtime& runtime, runtime::Clock& clock, net::HttpClient& http,
                  net::ManagementEndpointCell const& management, double scale)
      : host(std::make_shared<AppHost>(management)),
        sidecars(std::make_shared<sidecar::SidecarServices>(
            runtime, http, clock, sidecar::Timings{}.scaled(scale), host)),
        session(std::make_shared<session_sidecar::SessionState>(
            session_sidecar::SessionTimings{}.scaled(scale))) {}

  // Every exchange with a sidecar; declared first, so it outlives the services that use it.
  std::shared_ptr<AppHost> host;
  std::shared_ptr<sidecar::SidecarServices> sidecars;
  std::shared_ptr<session_sidecar::SessionState> session;
};

std::shared_ptr<SidecarServices> create_services(runtime::Runtime& runtime, runtime::Clock& clock,
                                                 net::HttpClient& http,
                                                 net::ManagementEndpointCell const& management) {
  return std::make_shared<SidecarServices>(runtime, clock, http, management,
                                           timing_scale_from_environment());
}

sidecar::SidecarHost const& host_of(SidecarServices const& services) { return *services.host; }

sidecar::SidecarRegistryHandle registry_of(SidecarServices const& services) {
  return services.sidecars->registry();
}

std::shared_ptr<sidecar::SidecarServices> sidecar_area_of(SidecarServices const& services) {
  return services.sidecars;
}

session_sidecar::SessionState& session_state_of(SidecarServices const& services) {
  return *services.session;
}

session_sidecar::SessionContext session_context_of(SidecarServices const& services) {
  return session_sidecar::SessionContext(services.sidecars, services.session);
}

void setup(std::shared_ptr<SidecarServices> const& services, framework::AppHandle const& app, bool prior_lock) {
  if (!app.manage(services)) return;  // set up once
  services->host->attach(app);
  auto& runtime = services->sidecars->runtime();
  app.manage(std::make_shared<sidecar::commands::Context>(sidecar::commands::Context{services->sidecars}));
  app.manage(std::make_shared<session_sidecar::SessionContext>(session_context_of(*services)));
  // The detection looks tools up on the host's search path: one login-shell question a run.
  app.manage(std::make_shared<agent_runtime::RuntimeDetectionService>(
      agent_runtime::DetectionTimings{}, services->sidecars->clock(), services->host->shared_tool_search_path()));
  // The relays hand finished turns to the pollers' seam, so both reach one submitter.
  auto spill = relay_wiring::setup(app, runtime, services->sidecars->clock(), services->sidecars->http(),
                                   services->session->background_pollers().completion_seam());
  services->sidecars->startup_barrier().create();
  sidecar::cleanup::remove_global_port_file();
  runtime.spawn([](std::shared_ptr<sidecar::SidecarServices> owner, bool prior,
                   std::shared_ptr<net::proxy_spill::ProxySpillManager> store) -> boost::asio::awaitable<void> {
    auto work = owner->runtime().spawn_blocking(
        [owner, prior] { return sidecar::cleanup::run_startup_cleanup_job(owner->startup_barrier(), prior); });
    bool const quiesced = co_await std::move(work);
    // Earlier writers may still be writing their parts otherwise: the store stays closed.
    if (quiesced) relay_wiring::start_spill_inventory(std::move(store));
  }(services->sidecars, prior_lock, std::move(spill)));
}

namespace {

// What the session monitor and the terminal-event forwarder share: the registries, the
// restart of a dead session sidecar and of its background poll.
session_sidecar::session_monitor::Dependencies session_monitor_dependencies(
    std::shared_ptr<SidecarServices> const& services, std::function<bool()> shutdown_requested) {
  session_sidecar::session_monitor::Dependencies deps;
  deps.sidecars = services->sidecars;
  deps.state = services->session;
  deps.shutdown_requested = std::move(shutdown_requested);
  session_sidecar::SessionContext context = session_context_of(*services);
  // The monitor holds the session's lifecycle lock around this; the new sidecar runs on the
  // runtime the dead one ran on.
  deps.restart = [context](session_sidecar::session_monitor::RestartRequest const& request)
      -> std::expected<uint16_t, std::string> {
    session_sidecar::session_lifecycle::EnsureRequest ensure{.session_id = request.session_id,
                                            .workspace_path = request.agent_dir.string(),
                                            .owner = request.owner,
                                            .runtime_override = request.runtime,
                                            .runtime_source_override = request.runtime_source};
    auto answer =
        session_sidecar::session_lifecycle::ensure_session_sidecar_with_runtime_identity_override(context, ensure);
    if (!answer) return std::unexpected(answer.error().text());
    return answer->port;
  };
  deps.restart_background_poll = [context](std::string const& session_id, uint16_t port,
                                           uint64_t generation) {
    if (auto started = session_sidecar::background::ensure_background_poller(context, session_id, port, generation);
        !started)
      log::unified_log(log::LogLevel::error, "[bg-completion] " + started.error());
  };
  return deps;
}

}  // namespace

void start_terminal_forwarder(std::shared_ptr<SidecarServices> const& services,
                              std::function<bool()> shutdown_requested) {
  auto deps = session_monitor_dependencies(services, std::move(shutdown_requested));
  auto& runtime = services->sidecars->runtime();
  auto const& registry = services->sidecars->registry();
  std::optional<runtime::BroadcastReceiver<sidecar::LifecycleNotice>> receiver;
  {
    std::lock_guard lock(registry->mutex);
    receiver.emplace(registry->manager.terminal_tx.subscribe());
  }
  runtime.spawn(
      session_sidecar::session_monitor::forward_terminal_events_to_renderer(std::move(deps), std::move(*receiver)));
  log::unified_log(log::LogLevel::info, "[App] Sidecar terminal-event forwarder spawned");
}

void start_sidecar_monitors(std::shared_ptr<SidecarServices> const& services,
                            std::function<bool()> shutdown_requested) {
  auto& runtime = services->sidecars->runtime();
  sidecar::global_monitor::Dependencies global;
  global.services = services->sidecars;
  global.shutdown_requested = shutdown_requested;
  runtime.spawn(sidecar::global_monitor::monitor_global_sidecar(std::move(global)));
  log::unified_log(log::LogLevel::info, "[App] Global sidecar health monitor spawned");
  runtime.spawn(session_sidecar::session_monitor::monitor_session_sidecars(
      session_monitor_dependencies(services, std::move(shutdown_requested))));
  log::unified_log(log::LogLevel::info, "[App] Session sidecar health monitor spawned");
}

void stop_all(SidecarServices& services) {
  // The pollers first: a poller that finished now would release an owner of a sidecar that is
  // being stopped anyway.
  services.session->stop();
  if (auto stopped = sidecar::shutdown::stop_all_sidecars(*services.sidecars->registry()); !stopped)
    log::unified_log(log::LogLevel::error, "[sidecar] " + stopped.error());
  // Last: the stopped sidecars' final lines are still copied before their relays go.
  services.sidecars->stop_output_relays();
}

}  // namespace quillop::app::sidecar_services

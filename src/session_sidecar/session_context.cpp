/*
 * Builds the bundle of handles that session operations work with, either from services the
 * application already shares or from fresh ones over a given runtime. Commands fetch a copy of the
 * managed bundle through `session_context_of`.
 */
#include "session_sidecar/session_context.hpp"

#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/session_state.hpp"

#include <optional>

namespace quillop::session_sidecar {

// The members are initialised in declaration order, so `services` is read for the host, registry
// and runtime before it is moved into `sidecars`.
SessionContext::SessionContext(std::shared_ptr<sidecar::SidecarServices> services,
                               std::shared_ptr<SessionState> session_state)
    : host(services->host_handle()),
      registry(services->registry()),
      runtime(&services->runtime()),
      sidecars(std::move(services)),
      state(std::move(session_state)) {}

SessionContext::SessionContext(std::shared_ptr<sidecar::SidecarHost> host_,
                               sidecar::SidecarRegistryHandle registry_, runtime::Runtime* runtime_)
    : host(std::move(host_)),
      registry(std::move(registry_)),
      runtime(runtime_),
      state(std::make_shared<SessionState>()) {
  if (runtime == nullptr) return;
  // The services and an HTTP client of their own, kept together: the client goes after the
  // services that name it.
  struct OwnedServices {
    std::unique_ptr<net::HttpClient> http;
    std::optional<sidecar::SidecarServices> services;
  };
  auto owned = std::make_shared<OwnedServices>();
  owned->http = std::make_unique<net::HttpClient>(runtime->io_context());
  owned->services.emplace(*runtime, *owned->http, runtime::system_clock(), sidecar::Timings{},
                          host, registry);
  // An aliasing pointer: it points at the services but counts references on `owned`, so the client
  // lives as long as any copy of the context.
  sidecars = std::shared_ptr<sidecar::SidecarServices>(owned, &*owned->services);
}

std::expected<SessionContext, std::string> session_context_of(framework::AppHandle const& app) {
  auto context = app.try_state<SessionContext>();
  if (!context) return std::unexpected(std::string("sidecar services are not available"));
  return *context;
}

}  // namespace quillop::session_sidecar

#include "session_sidecar/session_context.hpp"

#include "runtime/clock.hpp"
#include "session_sidecar/session_state.hpp"

namespace quillop::session_sidecar {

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
  if (runtime != nullptr)
    sidecars = std::make_shared<sidecar::SidecarServices>(*runtime, runtime::system_clock(),
                                                          sidecar::Timings{}, host, registry);
}

std::expected<SessionContext, std::string> session_context_of(framework::AppHandle const& app) {
  auto context = app.try_state<SessionContext>();
  if (!context) return std::unexpected(std::string("sidecar services are not available"));
  return *context;
}

}  // namespace quillop::session_sidecar

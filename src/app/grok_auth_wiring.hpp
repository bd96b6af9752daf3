#pragma once

// The xAI sign-in in the application: one `grok_auth::GrokAuthService` over the root's
// runtime, clock and HTTP client, kept as managed state (where the sign-in commands find
// it), with "agent:config-changed" sent through the application's events. Its step starts
// the provider projection's start-up reconcile as a background task the step owns and setup
// never awaits; the exit aborts it if it still runs and stops the login pollers.
//
// Thread-safety: the step runs on the main thread.

#include <memory>

#include "app/services.hpp"
#include "sidecar/services.hpp"

namespace quillop::app::grok_auth_wiring {

// "grok provider projection". Requires: `root` outlives the application; after the outside
// network step. The account check reaches the global sidecar through `sidecars`.
ServiceStep grok_auth_step(Services& root, std::shared_ptr<sidecar::SidecarServices> sidecars);

}  // namespace quillop::app::grok_auth_wiring

#pragma once
// The application's side of the network area's probes, diagnostics and price cache: the
// services their commands read, and the daily model-price refresh task, each as one setup
// step of the composition root.
#include "app/services.hpp"
#include "sidecar/manager.hpp"

namespace quillop::app::network_wiring {

// Stores `net::NetworkServices` (the root's clock, the area's timings from the environment,
// the outside endpoints, the stored proxy settings' rules, the global sidecar's address read
// from `registry` without waking it). Requires: `root` outlives the application.
ServiceStep network_services_step(Services& root, sidecar::SidecarRegistryHandle registry);

// Starts the model-price refresh task on the application's runtime; aborts it at exit.
ServiceStep model_prices_step(Services& root);

}  // namespace quillop::app::network_wiring

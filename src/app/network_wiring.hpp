#pragma once
// The application's side of the network area's probes, diagnostics and price cache: the
// services their commands read, and the daily model-price refresh task.
#include "framework/app.hpp"
#include "runtime/join_handle.hpp"
#include "sidecar/manager.hpp"

#include <memory>

namespace quillop::runtime {
class Clock;
}  // namespace quillop::runtime

namespace quillop::app::network_wiring {

// Stores `net::NetworkServices` (the clock, the area's timings from the environment, the
// outside endpoints, the stored proxy settings' rules, the global sidecar's address read
// from `registry`). Requires: called once, after the HTTP client is managed.
void manage_network_services(framework::AppHandle const& app, runtime::Clock& clock,
                             sidecar::SidecarRegistryHandle registry);

// The model-price refresh task, started once at setup and aborted at exit.
class PriceRefresh {
 public:
  void start(framework::AppHandle const& app, runtime::Clock& clock);
  void stop();

 private:
  runtime::JoinHandle<void> task_;
};

}  // namespace quillop::app::network_wiring

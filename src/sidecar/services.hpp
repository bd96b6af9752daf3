#pragma once
// The sidecar services: what every sidecar operation works with, owned together. The registry
// of sidecar processes, the host around them, the runtime whose blocking pool runs their
// blocking steps, the HTTP client every exchange with a sidecar goes through, the clock every
// wait and age is read on, the timings, the update gate and the start-up barrier. One set exists per application (the composition root builds it from the
// application's runtime); tests build a fresh set per test, on a manual clock where time
// matters.
//
// Thread-safety: constant after construction; the gate, the barrier and the registry guard
// their own state, so one set may be shared by every thread. Requires: the runtime, the HTTP
// client (built over the runtime's io_context) and the clock outlive the services.
#include "sidecar/cleanup.hpp"
#include "sidecar/host.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/timings.hpp"

#include <memory>

namespace quillop::net {
class HttpClient;
}

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::sidecar {

class SidecarServices {
 public:
  SidecarServices(runtime::Runtime& runtime, net::HttpClient& http, runtime::Clock& clock,
                  Timings timings, std::shared_ptr<SidecarHost> host,
                  SidecarRegistryHandle registry = create_sidecar_state());
  SidecarServices(SidecarServices const&) = delete;
  SidecarServices& operator=(SidecarServices const&) = delete;

  runtime::Runtime& runtime() const { return runtime_; }
  net::HttpClient& http() const { return http_; }
  runtime::Clock& clock() const { return clock_; }
  Timings const& timings() const { return timings_; }
  SidecarHost& host() const { return *host_; }
  std::shared_ptr<SidecarHost> const& host_handle() const { return host_; }
  SidecarRegistryHandle const& registry() const { return registry_; }
  shutdown::UpdateGate& update_gate() const { return update_gate_; }
  cleanup::StartupBarrier& startup_barrier() const { return startup_barrier_; }

 private:
  runtime::Runtime& runtime_;
  net::HttpClient& http_;
  runtime::Clock& clock_;
  Timings const timings_;
  std::shared_ptr<SidecarHost> const host_;
  SidecarRegistryHandle const registry_;
  // Guard their own state.
  mutable shutdown::UpdateGate update_gate_;
  mutable cleanup::StartupBarrier startup_barrier_;
};

}  // namespace quillop::sidecar

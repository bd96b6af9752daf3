#pragma once
// The sidecar services: what every sidecar operation works with, owned together. The registry
// of sidecar processes, the host around them, the runtime whose blocking pool runs their
// blocking steps and whose tasks relay their output, the HTTP client every exchange with a
// sidecar goes through, the clock every wait and age is read on, the timings, the update
// gate, the start-up barrier and the output relays. One set exists per application (the
// composition root builds it from the application's runtime); tests build a fresh set per
// test, on a manual clock where time matters.
//
// Thread-safety: constant after construction; the gate, the barrier, the relays and the
// registry guard their own state, so one set may be shared by every thread. Requires: the
// runtime, the HTTP client (built over the runtime's io_context) and the clock outlive the
// services.
#include "sidecar/cleanup.hpp"
#include "sidecar/host.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/output_relays.hpp"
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
  // The relays of every sidecar started with these services; the exit stops them after the
  // sidecars (see `stop_output_relays`).
  OutputRelays& output_relays() const { return output_relays_; }

  // The exit's last sidecar step, after every sidecar was stopped: gives the relays the
  // timings' `relay_drain` to copy the last lines, then aborts the rest. Blocks; Requires: not
  // called on one of the runtime's threads.
  void stop_output_relays() const;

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
  mutable OutputRelays output_relays_;
};

}  // namespace quillop::sidecar

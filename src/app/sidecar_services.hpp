#pragma once
// How the sidecar areas plug into the application shell: the services object the builder
// creates right after the application's runtime (the host over the application handle, the
// HTTP client over the runtime's io_context, the sidecar services over that runtime, that
// client and the system clock, the session state), the setup step, which also hands the sidecar and session commands their
// contexts as managed state, and the exit step.
//
// Thread-safety: `setup` runs on the main thread; `stop_all` on the thread of the
// ordered shutdown. Everything else happens on the services' runtime.
#include "framework/app.hpp"
#include "net/management_endpoint.hpp"
#include "sidecar/manager.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace quillop::net {
class HttpClient;
}

namespace quillop::session_sidecar {
class SessionState;
struct SessionContext;
}

namespace quillop::sidecar {
class SidecarHost;
class SidecarServices;
}

namespace quillop::runtime {
class Clock;
class Runtime;
}

namespace quillop::app::sidecar_services {

class SidecarServices;

// The sidecar services and the session state over the application's runtime and clock, which must
// outlive them (the builder creates the runtime first and the services right after it). Reads
// `sidecar::kTimingScaleVariable` once and scales every sidecar and session timing by it.
// The sidecars' management port and token come from `management` (the process's cell unless a
// test hands its own), which must outlive the services.
std::shared_ptr<SidecarServices> create_services(
    runtime::Runtime& runtime, runtime::Clock& clock, net::HttpClient& http,
    net::ManagementEndpointCell const& management = net::management_endpoint());

// The host the sidecar launches read: the resource folder, events, the management endpoint.
sidecar::SidecarHost const& host_of(SidecarServices const& services);

sidecar::SidecarRegistryHandle registry_of(SidecarServices const& services);

// The sidecar area's services themselves (the blocking pool, the clock, the update gate and
// the host the detector runs start their programs through).
std::shared_ptr<sidecar::SidecarServices> sidecar_area_of(SidecarServices const& services);

// The timing scale of `sidecar::kTimingScaleVariable`; 1 when it is absent or unreadable.
double timing_scale_from_environment();

// The session state of the services: its lock registries are the ones the task store takes.
session_sidecar::SessionState& session_state_of(SidecarServices const& services);

// The context the session commands are given: the sidecar services and that session state.
session_sidecar::SessionContext session_context_of(SidecarServices const& services);

// The setup step's part: stores the services and the command contexts as managed state, creates the start-up barrier,
// removes an old port file and hands the stale-sidecar clean-up to the blocking pool.
// `prior_lock`: an earlier run's instance lock was found at start-up.
void setup(std::shared_ptr<SidecarServices> const& services, framework::AppHandle const& app, bool prior_lock);

// The setup step's later parts, each a task of the services' runtime that ends when
// `shutdown_requested` answers true: the terminal-event forwarder (subscribed to the
// registry's terminal channel before it starts), then, after search, the global and the
// session sidecar monitors.
void start_terminal_forwarder(std::shared_ptr<SidecarServices> const& services,
                              std::function<bool()> shutdown_requested);
void start_sidecar_monitors(std::shared_ptr<SidecarServices> const& services,
                            std::function<bool()> shutdown_requested);

// The exit step: aborts the background-completion pollers, stops every sidecar, sweeps
// leftovers and then stops the output relays. Blocks until done.
void stop_all(SidecarServices& services);

}  // namespace quillop::app::sidecar_services

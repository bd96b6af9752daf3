#pragma once

// The device link in the application: one `device_link::DeviceLinkService` per process over the
// root's runtime and clock, its invocations run by the remote actions over the sidecar registry
// and the root's HTTP client, with the timings scaled by QUILLOP_DEVICE_LINK_TIMING_SCALE, the
// account service's session for the dial address and the switch's sync, and the shared
// outside-network settings for the relay's TLS. Kept as managed state, where the commands find
// it; stopped at exit. Without this device's identity nothing is registered.
//
// Thread-safety: the step runs on the main thread.

#include "app/services.hpp"
#include "sidecar/manager.hpp"

namespace quillop::app::device_link_wiring {

// "device link": after the account and the worktree steps.
ServiceStep device_link_step(Services& root, sidecar::SidecarRegistryHandle registry);

}  // namespace quillop::app::device_link_wiring

#pragma once

// The device link in the application: one `device_link::DeviceLinkService` per process over the
// root's runtime and clock, with the timings scaled by QUILLOP_DEVICE_LINK_TIMING_SCALE, the
// account service's session for the dial address and the switch's sync, and the shared
// outside-network settings for the relay's TLS. Kept as managed state, where the commands find
// it; stopped at exit. Without this device's identity nothing is registered.
//
// Thread-safety: the step runs on the main thread.

#include "app/services.hpp"
#include "device_link/inbound.hpp"

namespace quillop::app::device_link_wiring {

// The channels' dispatcher until the remote actions land: "INTERNAL" for the six allowed
// channels, "BAD_REQUEST" for any other. FIXME: replace by the remote actions' dispatch.
device_link::Dispatcher interim_dispatcher();

// "device link": after the account and the worktree steps.
ServiceStep device_link_step(Services& root);

}  // namespace quillop::app::device_link_wiring

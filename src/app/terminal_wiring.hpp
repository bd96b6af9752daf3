#pragma once

// The terminals in the application: one `terminal::TerminalManager` per process over the
// root's runtime and clock and the sidecar services' update gate, kept as managed state (where
// the terminal commands find it). Its events go out through the application; its reads wait
// for the bridge clients' room. The step's stop closes every terminal, on the main thread
// through `block_on`, so the kill and the reap never need the main loop; it runs on every
// exit path.

#include "app/services.hpp"

#include <memory>

namespace quillop::sidecar {
class SidecarServices;
}

namespace quillop::app::terminal_wiring {

// "terminals". Requires: `sidecars` outlives the root's steps.
ServiceStep terminals_step(Services& root, std::shared_ptr<sidecar::SidecarServices> sidecars);

}  // namespace quillop::app::terminal_wiring

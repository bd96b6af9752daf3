#pragma once

// The browser panes in the application: one `browser::BrowserManager` per process over the
// root's clock and the sidecar services' update gate, kept as managed state (where the pane
// commands find it). The step's stop closes every pane on the main thread: closing a
// webview only marks it and posts the toolkit's part, so the stop never waits on the main
// loop it runs on. It runs on every exit path.

#include "app/services.hpp"

#include <memory>

namespace quillop::sidecar {
class SidecarServices;
}

namespace quillop::app::browser_wiring {

// "browser panes". Requires: `sidecars` outlives the root's steps.
ServiceStep browser_panes_step(Services& root, std::shared_ptr<sidecar::SidecarServices> sidecars);

}  // namespace quillop::app::browser_wiring

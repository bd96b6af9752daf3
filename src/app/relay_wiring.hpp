#pragma once
// How the network relays plug into the application: the spill store, the event-stream relay
// state and the completion seam become managed state at the sidecar setup, and the spill
// store's start-up inventory runs once the stale-sidecar clean-up has answered that earlier
// writers are gone. Until then, and for the whole run when it answered otherwise, spills are
// refused while inline answers keep working.
#include "framework/app.hpp"
#include "runtime/join_handle.hpp"

#include <filesystem>
#include <memory>

namespace quillop::net {
class HttpClient;
class SseProxyState;
namespace proxy_spill {
class ProxySpillManager;
}
}  // namespace quillop::net

namespace quillop::notification {
class CompletionSeam;
}

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::app::relay_wiring {

// `refs` in the data folder; in the current directory when no home folder is known.
std::filesystem::path refs_dir();

// Registers `seam` (the one the background pollers hand to), a `ProxySpillManager` over
// `refs_dir()` and an `SseProxyState` whose events go to `app` and whose finished turns go to
// `seam`, all on `runtime`, `http` and `clock`, which must outlive the application's state.
// The timings are the network area's, scaled from the environment. Answers the spill store.
std::shared_ptr<net::proxy_spill::ProxySpillManager> setup(
    framework::AppHandle const& app, runtime::Runtime& runtime, runtime::Clock& clock,
    net::HttpClient& http, std::shared_ptr<notification::CompletionSeam> seam);

// The start-up inventory as a task of the store's runtime; its end is logged. The handle may
// be dropped.
runtime::JoinHandle<void> start_spill_inventory(
    std::shared_ptr<net::proxy_spill::ProxySpillManager> spill);

}  // namespace quillop::app::relay_wiring

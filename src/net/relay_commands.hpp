#pragma once
// The relays' IPC commands: `proxy_http_request` and the event-stream commands
// `start_sse_proxy`, `stop_sse_proxy` and `stop_all_sse_proxies`. They read the application's
// managed `HttpClient`, `proxy_spill::ProxySpillManager` and `SseProxyState`; before setup has
// stored them they answer "the network relays are not available".
#include "framework/command.hpp"

#include <span>

namespace quillop::net {

std::span<framework::Command const> relay_commands();

}  // namespace quillop::net

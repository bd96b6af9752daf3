#pragma once
// The network area's IPC commands that answer from probes, diagnostics and the model list:
// `cmd_probe_provider_network`, `cmd_probe_proxy`, `cmd_fetch_provider_models`,
// `cmd_run_network_diagnostics`. Their bodies read `NetworkServices` and the application's
// `HttpClient` from the managed state; without them they answer
// "network services are not available".
#include "framework/command.hpp"
#include "net/network_probe.hpp"
#include "net/timings.hpp"

#include <expected>
#include <functional>
#include <span>
#include <string>

namespace quillop::runtime {
class Clock;
}  // namespace quillop::runtime

namespace quillop::net {

// What the commands need beyond the client, stored once by the application at setup.
struct NetworkServices {
  runtime::Clock& clock;
  Timings timings;
  Endpoints endpoints;
  ProxyRules proxy;
  // The global sidecar's "http://127.0.0.1:<port>", read from the registry without waking it.
  std::function<std::expected<std::string, std::string>()> global_sidecar_url;
};

std::span<framework::Command const> commands();

}  // namespace quillop::net

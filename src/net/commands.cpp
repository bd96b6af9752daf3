#include "net/commands.hpp"

#include "net/network_diagnostics.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <map>
#include <memory>

namespace quillop::net {
namespace {

using framework::CommandCall;
using framework::CommandResult;

// The services and client of one call, held for as long as the call runs.
struct Held {
  std::shared_ptr<NetworkServices> services;
  std::shared_ptr<HttpClient> client;
  ProbeContext context() const {
    return ProbeContext{.client = *client,
                        .clock = services->clock,
                        .timings = services->timings,
                        .endpoints = services->endpoints,
                        .proxy = services->proxy};
  }
};

std::expected<Held, std::string> held_of(framework::AppHandle const& app) {
  auto services = app.try_state<NetworkServices>();
  auto client = app.try_state<HttpClient>();
  if (!services || !client)
    return std::unexpected(std::string("network services are not available"));
  return Held{std::move(services), std::move(client)};
}

boost::asio::awaitable<CommandResult> cmd_probe_provider_network(CommandCall call) {
  auto args = call.args();
  auto url = args.required<std::string>("url");
  if (!url) co_return framework::command_error(url.error());
  auto provider_id = args.required<std::string>("providerId");
  if (!provider_id) co_return framework::command_error(provider_id.error());
  auto held = held_of(call.app);
  if (!held) co_return framework::command_error(held.error());
  auto probe = probe_provider_network(held->context(), std::move(*url), std::move(*provider_id));
  NetworkProbeResult result = co_await std::move(probe);
  co_return to_json(result);
}

boost::asio::awaitable<CommandResult> cmd_probe_proxy(CommandCall call) {
  auto args = call.args();
  auto protocol = args.required<std::string>("protocol");
  if (!protocol) co_return framework::command_error(protocol.error());
  auto host = args.required<std::string>("host");
  if (!host) co_return framework::command_error(host.error());
  auto port = args.required<std::uint16_t>("port");
  if (!port) co_return framework::command_error(port.error());
  auto held = held_of(call.app);
  if (!held) co_return framework::command_error(held.error());
  auto probe = run_proxy_probe(held->context(), std::move(*protocol), std::move(*host), *port);
  NetworkProbeResult result = co_await std::move(probe);
  co_return to_json(result);
}

boost::asio::awaitable<CommandResult> cmd_fetch_provider_models(CommandCall call) {
  auto args = call.args();
  ModelListRequest request;
  for (auto [key, field] :
       {std::pair{"url", &request.url}, std::pair{"providerId", &request.provider_id},
        std::pair{"authHeaderName", &request.auth_header_name},
        std::pair{"authHeaderValue", &request.auth_header_value}}) {
    auto value = args.required<std::string>(key);
    if (!value) co_return framework::command_error(value.error());
    *field = std::move(*value);
  }
  auto extra = args.optional<std::map<std::string, std::string>>("extraHeaders");
  if (!extra) co_return framework::command_error(extra.error());
  if (*extra)
    for (auto& [name, value] : **extra) request.extra_headers.emplace_back(name, std::move(value));
  auto held = held_of(call.app);
  if (!held) co_return framework::command_error(held.error());
  auto fetch = fetch_provider_models(held->context(), std::move(request));
  auto models = co_await std::move(fetch);
  if (!models) co_return framework::command_error(models.error());
  co_return std::move(*models);
}

boost::asio::awaitable<CommandResult> cmd_run_network_diagnostics(CommandCall call) {
  auto held = held_of(call.app);
  if (!held) co_return framework::command_error(held.error());
  DiagnosticsContext context{
      .probe = held->context(),
      .global_sidecar_url = held->services->global_sidecar_url,
      // A window that is closing may refuse the event; the row still goes into the answer.
      .on_item =
          [app = call.app](NetworkDiagnosticItem const& item) {
            (void)app.emit("network-diag-item", to_json(item));
          },
  };
  auto diagnosis = run_network_diagnostics(std::move(context));
  auto rows = co_await std::move(diagnosis);
  boost::json::array out;
  for (auto const& row : rows) out.push_back(to_json(row));
  co_return boost::json::value(std::move(out));
}

constexpr std::array kCommands = {
    framework::as_runtime_task("cmd_probe_provider_network", &cmd_probe_provider_network),
    framework::as_runtime_task("cmd_probe_proxy", &cmd_probe_proxy),
    framework::as_runtime_task("cmd_fetch_provider_models", &cmd_fetch_provider_models),
    framework::as_runtime_task("cmd_run_network_diagnostics", &cmd_run_network_diagnostics),
};

}  // namespace

std::span<framework::Command const> commands() {
  return kCommands;
}

}  // namespace quillop::net

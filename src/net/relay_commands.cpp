/*
 * Puts a thin command layer over the HTTP relay and the event-stream state. Each handler reads the
 * arguments it needs, looks up its managed state, awaits the work and turns the outcome into a
 * command result. Arguments are read before the state, so a bad argument is reported even while
 * the state is still absent. The handlers keep nothing between calls; what lasts lives in the
 * managed objects, which they hold by local pointers while they wait.
 */
#include "net/relay_commands.hpp"

#include "net/http_client.hpp"
#include "net/http_relay.hpp"
#include "net/proxy_spill.hpp"
#include "net/sse_proxy.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace quillop::net {
namespace {

constexpr std::string_view kNotAvailable = "the network relays are not available";

boost::asio::awaitable<framework::CommandResult> proxy_http_request(framework::CommandCall call) {
  auto args = call.args();
  auto value = args.required<boost::json::value>("request");
  if (!value) co_return framework::command_error(value.error());
  auto request = relay::read_http_request(*value);
  // The value was present but did not read as a request, so the reason is prefixed with the
  // argument and command names.
  if (!request)
    co_return framework::command_error("invalid args `request` for command `proxy_http_request`: " +
                                       request.error());
  // Held for the whole call, so the client and the store outlive the exchange.
  auto client = call.app.try_state<HttpClient>();
  auto spill = call.app.try_state<proxy_spill::ProxySpillManager>();
  if (!client || !spill) co_return framework::command_error(kNotAvailable);
  // The context carries the client as a bare pointer, so the local `client` is what keeps it valid
  // until the relay has answered. The timings come from the spill store, which gives both the same
  // settings.
  relay::RelayContext context{.client = client.get(), .spill = spill, .timings = spill->timings()};
  auto relayed = relay::proxy_http_request(std::move(context), std::move(*request));
  auto answer = co_await std::move(relayed);
  if (!answer) co_return framework::command_error(answer.error());
  co_return relay::to_json(*answer);
}

boost::asio::awaitable<framework::CommandResult> start_sse_proxy(framework::CommandCall call) {
  auto args = call.args();
  auto url = args.required<std::string>("url");
  if (!url) co_return framework::command_error(url.error());
  // Two layers: a failed read ends the command here, while the inner value is handed on as it is,
  // so `start` also decides what a call without a tab means.
  auto tab = args.optional<std::string>("tabId");
  if (!tab) co_return framework::command_error(tab.error());
  auto state = call.app.try_state<SseProxyState>();
  if (!state) co_return framework::command_error(kNotAvailable);
  auto started = state->start(std::move(*url), std::move(*tab));
  co_await std::move(started);
  // There is no result to pass on, so null is the answer once the awaited call has returned.
  co_return boost::json::value(nullptr);
}

boost::asio::awaitable<framework::CommandResult> stop_sse_proxy(framework::CommandCall call) {
  auto args = call.args();
  auto tab = args.optional<std::string>("tabId");
  if (!tab) co_return framework::command_error(tab.error());
  auto state = call.app.try_state<SseProxyState>();
  if (!state) co_return framework::command_error(kNotAvailable);
  auto stopped = state->stop(std::move(*tab));
  co_await std::move(stopped);
  co_return boost::json::value(nullptr);
}

boost::asio::awaitable<framework::CommandResult> stop_all_sse_proxies(framework::CommandCall call) {
  auto state = call.app.try_state<SseProxyState>();
  if (!state) co_return framework::command_error(kNotAvailable);
  auto stopped = state->stop_all();
  co_await std::move(stopped);
  co_return boost::json::value(nullptr);
}

constexpr std::array kRelayCommands = {
    framework::as_runtime_task("proxy_http_request", &proxy_http_request),
    framework::as_runtime_task("start_sse_proxy", &start_sse_proxy),
    framework::as_runtime_task("stop_sse_proxy", &stop_sse_proxy),
    framework::as_runtime_task("stop_all_sse_proxies", &stop_all_sse_proxies),
};

}  // namespace

// The span points into a constant array that lives as long as the program, so callers may keep it.
std::span<framework::Command const> relay_commands() {
  return kRelayCommands;
}

}  // namespace quillop::net

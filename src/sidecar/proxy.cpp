#include "sidecar/proxy.hpp"

#include "json/json.hpp"
#include "log/logger.hpp"
#include "net/http_client.hpp"
#include "net/local_http.hpp"
#include "net/proxy_config.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/commands.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include <array>

namespace quillop::sidecar::proxy {

namespace {

using log::LogLevel;
namespace proxy_config = net::proxy_config;

void log_line(SidecarServices const& services, LogLevel level, std::string message) {
  log::emit_log(services.host(), level, std::move(message));
}

boost::asio::awaitable<framework::CommandResult> cmd_propagate_proxy(framework::CommandCall call) {
  auto context = call.app.try_state<commands::Context>();
  if (!context) co_return framework::command_error("sidecar services are not available");
  auto propagation = propagate_proxy(*context->services);
  PropagationCounts const counts = co_await std::move(propagation);
  boost::json::object answer;
  answer["updated"] = counts.updated;
  answer["failed"] = counts.failed;
  co_return boost::json::value(std::move(answer));
}

constexpr std::array kCommands = {
    framework::as_runtime_task("cmd_propagate_proxy", &cmd_propagate_proxy),
};

}  // namespace

runtime::Mutex& proxy_propagation_lock() {
  // Never destroyed, so a propagation still running at exit finds it.
  static runtime::Mutex* const lock = new runtime::Mutex();
  return *lock;
}

boost::json::value build_proxy_payload() {
  boost::json::object payload;
  auto const settings = proxy_config::read_proxy_settings_from_disk();
  if (!settings) {
    payload["enabled"] = false;
    payload["scope"] = boost::json::object{{"mode", "all"}};
    return payload;
  }
  payload["enabled"] = settings->enabled && proxy_config::get_proxy_url(*settings).has_value();
  payload["protocol"] = settings->protocol.value_or(std::string(proxy_config::default_protocol));
  payload["host"] = settings->host.value_or(std::string(proxy_config::default_host));
  payload["port"] = settings->port.value_or(proxy_config::default_port);
  payload["scope"] = json::to_value(proxy_config::normalized_proxy_scope(*settings));
  return payload;
}

boost::asio::awaitable<PropagationCounts> propagate_proxy(SidecarServices const& services,
                                                          std::chrono::milliseconds timeout) {
  auto locking = proxy_propagation_lock().lock();
  runtime::MutexGuard const guard = co_await std::move(locking);
  std::string const body = json::serialize(build_proxy_payload());
  auto const client = net::local_http::json_client(timeout);
  // The registry's lock may be held for a while (a deletion's exchange): the copy of the
  // port list waits on the blocking pool, not on a worker.
  auto listing = services.runtime().spawn_blocking([registry = services.registry()] {
    std::lock_guard lock(registry->mutex);
    return registry->manager.get_all_active_ports();
  });
  std::vector<uint16_t> const ports = co_await std::move(listing);
  PropagationCounts counts;
  for (auto const port : ports) {
    auto request = client.request("POST", net::loopback_url(port, "/api/proxy/set"));
    request.body = body;
    // The answer's body is not read: a 2xx status is the whole answer.
    request.read_body = net::Request::BodyReading::only_on_success;
    auto pushing = services.http().request(std::move(request));
    auto const answer = co_await std::move(pushing);
    if (!answer) {
      ++counts.failed;
      log_line(
          services, LogLevel::warn,
          fmt::format("[proxy-propagate] Port {} unreachable: {}", port, answer.error().message));
    } else if (answer->status >= 200 && answer->status <= 299) {
      ++counts.updated;
      log_line(services, LogLevel::info,
               fmt::format("[proxy-propagate] Updated sidecar on port {}", port));
    } else {
      ++counts.failed;
      log_line(services, LogLevel::warn,
               fmt::format("[proxy-propagate] Port {} returned {}", port,
                           net::status_text(answer->status)));
    }
  }
  log_line(
      services, LogLevel::info,
      fmt::format("[proxy-propagate] Done: {} updated, {} failed", counts.updated, counts.failed));
  co_return counts;
}

std::span<framework::Command const> commands() {
  return kCommands;
}

}  // namespace quillop::sidecar::proxy

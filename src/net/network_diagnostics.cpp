/*
 * Runs the checks side by side as coroutines and turns each outcome into a row of status, kind and
 * user-facing message. A check reads the context's clock, awaits its network work and maps what
 * came back; `tracked` wraps it to log and report the row. Expected failures travel as rows, not
 * exceptions, and this keeps the checks independent: the `&&` that joins them cancels the
 * remaining operands when one throws.
 */
#include "net/network_diagnostics.hpp"

#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <memory>

namespace quillop::net {
namespace {

namespace asio = boost::asio;
using log::LogLevel;

// Shown by the web checks whatever went wrong; the cause itself is carried in the row's `kind` and
// `detail`.
constexpr std::string_view kUnreachableTarget = "无法连接到目标服务，请检查网络或配置代理";

// A clock that reads earlier than `start` gives 0; cast directly, a span of -5 ms would become a
// number close to 2^64.
std::uint64_t elapsed_ms(runtime::Clock const& clock, std::chrono::milliseconds start) {
  auto const span = clock.now() - start;
  return span.count() < 0 ? 0 : static_cast<std::uint64_t>(span.count());
}

boost::json::value optional_text(std::optional<std::string> const& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

// The system resolver, off the runtime's workers (Asio runs it on a thread of its own),
// given up after `bound` on `clock`.
asio::awaitable<LookupOutcome> look_up(runtime::Clock& clock, std::string host,
                                       std::chrono::nanoseconds bound) {
  auto executor = co_await asio::this_coro::executor;
  // Owned jointly with the attempt, so the attempt's writes land in live memory however the race
  // ends. Its kind starts as `failed`, so the error paths only fill in the text.
  auto outcome = std::make_shared<LookupOutcome>();
  // Captures nothing and takes its inputs by value: coroutine parameters are kept in the
  // coroutine's frame, while captures would stay in the lambda object.
  auto attempt = [](asio::any_io_executor executor, std::string host,
                    std::shared_ptr<LookupOutcome> outcome) -> asio::awaitable<void> {
    try {
      asio::ip::tcp::resolver resolver(executor);
      // The service "443" only completes the query; the loop below keeps the addresses and drops
      // the port.
      auto [error, results] =
          co_await resolver.async_resolve(host, "443", asio::as_tuple(asio::use_awaitable));
      if (error) {
        outcome->error = error.message();
        co_return;
      }
      outcome->kind = LookupOutcome::Kind::resolved;
      for (auto const& entry : results)
        outcome->addresses.push_back(entry.endpoint().address().to_string());
    } catch (std::exception const& error) {
      outcome->error = error.what();
    }
  };
  auto lookup = attempt(executor, std::move(host), outcome);
  auto give_up = clock.sleep_for(runtime::clock_span(bound));
  std::size_t const winner =
      co_await runtime::detail::first_of(std::move(lookup), std::move(give_up));
  // Index 1 is the second argument, the sleep. A timeout returns a fresh outcome, so nothing the
  // attempt may have written reaches the row.
  if (winner == 1)
    co_return LookupOutcome{.kind = LookupOutcome::Kind::timed_out, .addresses = {}, .error = {}};
  co_return *outcome;
}

// Holds `on_item` by reference, so the function must outlive this coroutine. The log line names
// id, status and kind and leaves out `detail` and `url`.
asio::awaitable<NetworkDiagnosticItem> tracked(
    asio::awaitable<NetworkDiagnosticItem> check,
    std::function<void(NetworkDiagnosticItem const&)> const& on_item) {
  NetworkDiagnosticItem item = co_await std::move(check);
  log::unified_log(LogLevel::info,
                   fmt::format("[network-diag] {} => {} ({})", item.id, item.status, item.kind));
  if (on_item) on_item(item);
  co_return item;
}

}  // namespace

// The order of the assignments is the order of the keys, because a `boost::json::object` keeps
// insertion order.
boost::json::value to_json(NetworkDiagnosticItem const& item) {
  boost::json::object out;
  out["id"] = item.id;
  out["status"] = item.status;
  out["latencyMs"] =
      item.latency_ms ? boost::json::value(*item.latency_ms) : boost::json::value(nullptr);
  out["kind"] = item.kind;
  out["message"] = item.message;
  out["detail"] = optional_text(item.detail);
  out["url"] = optional_text(item.url);
  return out;
}

NetworkDiagnosticItem network_diag_item(std::string_view id, std::string_view status,
                                        std::optional<std::uint64_t> latency_ms,
                                        std::string_view kind, std::string_view message,
                                        std::optional<std::string> detail,
                                        std::optional<std::string> url) {
  return {.id = std::string(id),
          .status = std::string(status),
          .latency_ms = latency_ms,
          .kind = std::string(kind),
          .message = std::string(message),
          .detail = std::move(detail),
          .url = std::move(url)};
}

// Does no I/O, so any outcome can be mapped directly. A resolver error and a lookup that succeeded
// with no address share the kind `dns_error`; only the former has a detail. Of several addresses,
// the row shows the first.
NetworkDiagnosticItem dns_row(LookupOutcome const& outcome, std::uint64_t latency_ms) {
  switch (outcome.kind) {
    case LookupOutcome::Kind::timed_out:
      return network_diag_item("dns", "error", latency_ms, "timeout", "DNS 解析超时", std::nullopt,
                               std::nullopt);
    case LookupOutcome::Kind::failed:
      return network_diag_item("dns", "error", latency_ms, "dns_error", "DNS 解析失败",
                               outcome.error, std::nullopt);
    // Leaves the switch instead of returning, since a resolved lookup still has to show that it
    // holds an address.
    case LookupOutcome::Kind::resolved:
      break;
  }
  // Has to come before `front()` below, which is undefined on an empty vector.
  if (outcome.addresses.empty())
    return network_diag_item("dns", "error", latency_ms, "dns_error", "DNS 未返回解析结果",
                             std::nullopt, std::nullopt);
  return network_diag_item("dns", "ok", latency_ms, "dns_resolved", "DNS 解析正常",
                           outcome.addresses.front(), std::nullopt);
}

// Takes `context` by value, as the other checks do, so the coroutine's frame holds its own copy
// across every suspension. After a timeout the row's latency is roughly the bound itself.
asio::awaitable<NetworkDiagnosticItem> diag_dns(ProbeContext context) {
  auto const start = context.clock.now();
  std::string const host = context.endpoints.diag_dns_host;
  log::unified_log(LogLevel::info, fmt::format("[network-diag] checking dns host={}", host));
  auto lookup = look_up(context.clock, host, context.timings.diag_dns_timeout);
  LookupOutcome outcome = co_await std::move(lookup);
  co_return dns_row(outcome, elapsed_ms(context.clock, start));
}

// Asks only whether some HTTP answer comes back: `send_probe_request` reports `ok` for any status,
// so a final 404 or 503 still gives an `ok` row. `id` serves both as the row's id and as the
// probe's stage.
asio::awaitable<NetworkDiagnosticItem> diag_http_reach(ProbeContext context, std::string id,
                                                       std::string url) {
  auto const start = context.clock.now();
  log::unified_log(LogLevel::info,
                   fmt::format("[network-diag] checking http url={}", loggable_url(url)));
  Request request{.deadline = runtime::clock_span(context.timings.probe_request_timeout)};
  // The route is settled before anything is sent, so an unusable proxy setting gets its own kind
  // and no latency instead of looking like an unreachable site.
  if (auto routed = context.proxy.for_general(request); !routed)
    co_return network_diag_item(id, "error", std::nullopt, "proxy_config_error",
                                "网络代理配置无效，请检查代理设置", routed.error(), url);
  auto probe = send_probe_request(context.client, std::move(request), url, id,
                                  std::string(kUnreachableTarget));
  NetworkProbeResult result = co_await std::move(probe);
  std::uint64_t const latency = elapsed_ms(context.clock, start);
  if (result.ok)
    co_return network_diag_item(id, "ok", latency, "http_reachable", "连接正常", std::nullopt, url);
  co_return network_diag_item(id, "error", latency, result.kind, result.message, result.detail,
                              url);
}

asio::awaitable<NetworkDiagnosticItem> diag_proxy(ProbeContext context) {
  // Two layers: an empty optional means no proxy is in use, or no function was supplied, and gives
  // a `skipped` row; a present value holds either the proxy URL or the reason it is invalid.
  auto stored = context.proxy.stored_proxy_url ? context.proxy.stored_proxy_url() : std::nullopt;
  if (!stored)
    co_return network_diag_item("proxy", "skipped", std::nullopt, "proxy_disabled", "未启用代理",
                                std::nullopt, std::nullopt);
  if (!*stored)
    co_return network_diag_item("proxy", "error", std::nullopt, "invalid_proxy",
                                "代理配置无效，请检查协议、地址和端口", stored->error(),
                                std::nullopt);
  std::string const proxy_url = **stored;
  auto parsed = boost::urls::parse_uri(proxy_url);
  if (!parsed)
    co_return network_diag_item("proxy", "error", std::nullopt, "invalid_proxy", "代理配置无效",
                                parsed.error().message(), std::nullopt);
  std::string const scheme(parsed->scheme());
  std::string const host(parsed->encoded_host());
  std::uint16_t port = 0;
  if (parsed->has_port())
    port = parsed->port_number();
  else if (scheme == "http")
    port = 80;
  else if (scheme == "https")
    port = 443;
  auto const start = context.clock.now();
  auto probe = run_proxy_probe(context, scheme, host, port);
  NetworkProbeResult result = co_await std::move(probe);
  co_return network_diag_item("proxy", result.ok ? "ok" : "error", elapsed_ms(context.clock, start),
                              result.kind, result.message, result.detail, proxy_url);
}

asio::awaitable<NetworkDiagnosticItem> diag_sidecar(
    ProbeContext context,
    std::function<std::expected<std::string, std::string>()> global_sidecar_url) {
  // An empty function is treated like a registry without a running sidecar.
  auto base = global_sidecar_url ? global_sidecar_url()
                                 : std::unexpected(std::string("no sidecar registry"));
  // No request has been made at this point, so the row has neither latency nor URL.
  if (!base)
    co_return network_diag_item("sidecar", "error", std::nullopt, "sidecar_not_running",
                                "本地服务未启动，请重启应用后重试", std::nullopt, std::nullopt);
  std::string const health = *base + "/health";
  log::unified_log(LogLevel::info, fmt::format("[network-diag] checking sidecar url={}", health));
  // Goes direct, because the sidecar runs on this machine and its health must not depend on a
  // proxy.
  Request request{
      .url = health,
      .deadline = runtime::clock_span(context.timings.diag_sidecar_timeout),
      .read_body = Request::BodyReading::only_on_success,
      .proxy = ProxyMode::direct,
      .on_head = [](Response const& head) { return head.status < 200 || head.status > 299; }};
  auto const start = context.clock.now();
  auto exchange = context.client.request(std::move(request));
  auto outcome = co_await std::move(exchange);
  std::uint64_t const latency = elapsed_ms(context.clock, start);
  // Two sources can supply the status: a completed exchange, or a failure at the body stage that
  // still carries the status of its head. Status 0 in such a failure counts as none.
  std::optional<unsigned> status;
  if (outcome)
    status = outcome->status;
  else if (outcome.error().stage == FailureStage::body && outcome.error().status != 0)
    status = outcome.error().status;
  // `status` is empty only when `outcome` holds an error, so reading `outcome.error()` is valid
  // here.
  if (!status)
    co_return network_diag_item("sidecar", "error", latency, "connect_error", "无法连接本地服务",
                                outcome.error().message, health);
  // The status counts here, unlike in the web checks: 204 gives an `ok` row, 503 an `error` row
  // with the detail `HTTP 503`.
  if (*status >= 200 && *status <= 299)
    co_return network_diag_item("sidecar", "ok", latency, "http_reachable", "本地服务运行正常",
                                std::nullopt, health);
  co_return network_diag_item("sidecar", "error", latency, "http_error", "本地服务响应异常",
                              fmt::format("HTTP {}", *status), health);
}

asio::awaitable<std::vector<NetworkDiagnosticItem>> run_network_diagnostics(
    DiagnosticsContext context) {
  using namespace asio::experimental::awaitable_operators;
  log::unified_log(LogLevel::info, "[network-diag] diagnostics started");
  // Both references point into this coroutine's own `context`, which stays alive until the join
  // below has completed.
  ProbeContext const& probe = context.probe;
  auto const& on_item = context.on_item;
  // Named one by one: g++ 12 destroys a temporary with a destructor twice when it is made in
  // the statement that awaits.
  auto dns_check = tracked(diag_dns(probe), on_item);
  auto https_check =
      tracked(diag_http_reach(probe, "https", probe.endpoints.diag_site_url), on_item);
  auto cdn_check =
      tracked(diag_http_reach(probe, "cdn", probe.endpoints.diag_download_url), on_item);
  auto proxy_check = tracked(diag_proxy(probe), on_item);
  auto sidecar_check = tracked(diag_sidecar(probe, context.global_sidecar_url), on_item);
  // The joined result is a tuple in operand order, not in order of completion, so the names bound
  // here must follow the operands.
  auto [dns, https, cdn, proxy, sidecar] =
      co_await (std::move(dns_check) && std::move(https_check) && std::move(cdn_check) &&
                std::move(proxy_check) && std::move(sidecar_check));
  log::unified_log(LogLevel::info, "[network-diag] diagnostics finished");
  co_return std::vector<NetworkDiagnosticItem>{std::move(dns), std::move(https), std::move(cdn),
                                               std::move(proxy), std::move(sidecar)};
}

}  // namespace quillop::net

/*
 * Finds out whether a target can be reached over the route that applies to it, and fetches a
 * provider's model list over the same client. Each entry point checks its input, settles the route
 * (a typed-in proxy, the stored rules, or local settings for loopback) and then sends one prepared
 * `Request`. The probes share `send_probe_request`, which reduces an exchange to a
 * `NetworkProbeResult`; the model list reads the whole answer itself. Clock, client, endpoints,
 * bounds and proxy rules all arrive in the `ProbeContext`, and failures are returned as values.
 */
#include "net/network_probe.hpp"

#include "json/json.hpp"
#include "log/logger.hpp"
#include "net/local_http.hpp"
#include "net/proxy_config.hpp"
#include "net/redirects.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"
#include "text/utf8_prefix.hpp"
#include "text/white_space.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace quillop::net {
namespace {

namespace asio = boost::asio;
using log::LogLevel;

constexpr std::string_view kProviderFailure = "当前网络无法连接供应商，请检查网络或配置代理";
// Used only once the proxy's port has accepted a connection, which is why the text can say that a
// local proxy was found.
constexpr std::string_view kExternalFailure =
    "已检测到本地代理，但无法访问全球互联网，请检查代理软件节点或规则";

// A variable set to the empty string counts as unset, so it cannot blank out an endpoint.
std::string environment_or(char const* name, std::string fallback) {
  char const* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

std::chrono::milliseconds as_deadline(std::chrono::nanoseconds bound) {
  return runtime::clock_span(bound);
}

// A case-sensitive substring search: the caller lowers the text first and writes its needles in
// lower case.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

// A header name is an HTTP token; a value holds no line break or NUL. curl would otherwise
// send a damaged request or let a value start a header of its own.
std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
  if (name.empty()) return std::string("invalid header name: the name is empty");
  for (char c : name) {
    // `std::isalnum` is undefined for negative values other than EOF, and a plain `char` above
    // 0x7F may be negative.
    auto const byte = static_cast<unsigned char>(c);
    bool const token =
        std::isalnum(byte) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return fmt::format("invalid header name `{}`", name);
  }
  // The length 3 keeps the NUL in the set; a view built from the pointer alone would end before
  // it. The message names the header but not its value, which may be a credential.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fmt::format("invalid value for header `{}`", name);
  return std::nullopt;
}

// The URL the way the interface's parser writes it back: scheme and host in lower case, a
// bare host with its "/".
std::string normalised(boost::urls::url url) {
  url.normalize_scheme();
  url.normalize_authority();
  std::string text(url.buffer());
  if (url.encoded_path().empty()) {
    auto const after_authority = text.find_first_of("?#", url.scheme().size() + 3);
    text.insert(after_authority == std::string::npos ? text.size() : after_authority, "/");
  }
  return text;
}

// A timeout is kept apart from a failure because `run_proxy_probe` reports the two with different
// kinds and messages.
enum class ConnectOutcome { connected, failed, timed_out };

// Resolves `host` and tries its addresses in turn until one accepts, within `bound` on
// `clock`; the connection is closed at once, nothing is sent on it.
asio::awaitable<std::pair<ConnectOutcome, std::string>> connect_within(
    runtime::Clock& clock, std::string host, std::uint16_t port, std::chrono::nanoseconds bound) {
  auto executor = co_await asio::this_coro::executor;
  // Starts as `failed` with no text: each early exit adds its reason, and only the last step of
  // the attempt turns it into `connected`. Shared ownership keeps it valid for the attempt and for
  // this coroutine alike.
  auto result = std::make_shared<std::pair<ConnectOutcome, std::string>>(ConnectOutcome::failed,
                                                                         std::string());
  // Without captures, everything the coroutine needs is a by-value parameter held in its own
  // frame, independent of this lambda object.
  auto attempt =
      [](asio::any_io_executor executor, std::string host, std::uint16_t port,
         std::shared_ptr<std::pair<ConnectOutcome, std::string>> result) -> asio::awaitable<void> {
    try {
      asio::ip::tcp::resolver resolver(executor);
      auto [resolve_error, endpoints] = co_await resolver.async_resolve(
          host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
      if (resolve_error) {
        result->second = resolve_error.message();
        co_return;
      }
      asio::ip::tcp::socket socket(executor);
      // The endpoints are tried in order; when none accepts, the error kept is that of the last
      // try.
      auto [connect_error, peer] =
          co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
      (void)peer;
      if (connect_error) {
        result->second = connect_error.message();
        co_return;
      }
      // A failing close does not change the answer, since the port has already accepted.
      boost::system::error_code ignored;
      socket.close(ignored);
      result->first = ConnectOutcome::connected;
    } catch (std::exception const& error) {
      result->second = error.what();
    }
  };
  auto connection = attempt(executor, std::move(host), port, result);
  // One bound covers the name lookup and all connection tries together; it does not start again
  // for each address.
  auto give_up = clock.sleep_for(runtime::clock_span(bound));
  std::size_t const winner =
      co_await runtime::detail::first_of(std::move(connection), std::move(give_up));
  // Index 1 is the sleep, the second argument. Otherwise the attempt has ended, and its result is
  // complete.
  if (winner == 1) co_return std::pair{ConnectOutcome::timed_out, std::string()};
  co_return *result;
}

}  // namespace

// Keys come out in the order they are assigned here; an absent detail or status is written as
// null, so the set of keys is the same for every result.
boost::json::value to_json(NetworkProbeResult const& result) {
  boost::json::object out;
  out["ok"] = result.ok;
  out["stage"] = result.stage;
  out["kind"] = result.kind;
  out["message"] = result.message;
  out["detail"] = result.detail ? boost::json::value(*result.detail) : boost::json::value(nullptr);
  out["httpStatus"] =
      result.http_status ? boost::json::value(*result.http_status) : boost::json::value(nullptr);
  out["url"] = result.url;
  return out;
}

NetworkProbeResult network_probe_result(bool ok, std::string_view stage, std::string_view kind,
                                        std::string_view message, std::optional<std::string> detail,
                                        std::optional<std::uint16_t> http_status,
                                        std::string_view url) {
  return {.ok = ok,
          .stage = std::string(stage),
          .kind = std::string(kind),
          .message = std::string(message),
          .detail = std::move(detail),
          .http_status = http_status,
          .url = std::string(url)};
}

Endpoints endpoints_from_environment() {
  Endpoints endpoints;
  endpoints.proxy_probe_url =
      environment_or("QUILLOP_PROXY_PROBE_URL", "https://www.gstatic.com/generate_204");
  endpoints.diag_dns_host = environment_or("QUILLOP_DIAG_DNS_HOST", "quillop.app");
  endpoints.diag_site_url =
      environment_or("QUILLOP_DIAG_SITE_URL", fmt::format("https://{}/", endpoints.diag_dns_host));
  endpoints.diag_download_url =
      environment_or("QUILLOP_DIAG_DOWNLOAD_URL", "https://download.quillop.app/");
  endpoints.model_prices_url = environment_or("QUILLOP_MODEL_PRICES_URL",
                                              "https://raw.githubusercontent.com/BerriAI/litellm/"
                                              "main/model_prices_and_context_window.json");
  return endpoints;
}

// Builds the rules on top of `proxy_config`. Nothing is cached in them: every call of a rule asks
// `proxy_config` again, starting from default `ClientSettings`.
ProxyRules stored_settings_proxy_rules() {
  // Changes the request only on success; on an error the request stays as it was and the text goes
  // back to the caller, which ends its check with it.
  auto route =
      [](Request& request,
         std::expected<ClientSettings, std::string> settings) -> std::expected<void, std::string> {
    if (!settings) return std::unexpected(settings.error());
    settings->apply_to(request);
    return {};
  };
  return {
      .for_provider =
          [route](Request& request, std::string const& provider_id) {
            return route(request, proxy_config::build_client_with_proxy_for_provider(
                                      ClientSettings{}, provider_id));
          },
      .for_general =
          [route](Request& request) {
            return route(request, proxy_config::build_client_with_proxy(ClientSettings{}));
          },
      .stored_proxy_url = []() -> std::optional<std::expected<std::string, std::string>> {
        auto settings = proxy_config::read_proxy_settings_from_disk();
        // Missing and disabled settings both count as no proxy. An error inside the optional can
        // therefore only come from settings that are enabled but give no valid URL.
        if (!settings || !settings->enabled) return std::nullopt;
        return proxy_config::get_proxy_url(*settings);
      },
  };
}

// Goes by words in the lower-cased message, and the first match wins, so the order of the tests is
// part of the result. "SSL connection timeout" is a `timeout`, not a `tls_error`; "Could not
// resolve proxy" is a `dns_error`, not a `proxy_error`. The failure's stage is consulted only when
// none of the first four groups matches.
std::string classify_client_error(Failure const& failure) {
  std::string const text = text::to_ascii_lower(failure.message);
  if (contains_any(text, {"timed out", "timeout"})) return "timeout";
  if (contains_any(text, {"dns", "resolve", "name or service"})) return "dns_error";
  if (contains_any(text, {"certificate", "tls", "ssl"})) return "tls_error";
  if (contains_any(text, {"proxy", "socks"})) return "proxy_error";
  // A request that could not be built never reached a connection, though curl reports it
  // at the connection stage.
  bool const unbuildable = contains_any(text, {"url", "invalid header", "unsupported protocol"});
  // A message with "unsupported protocol" at the connection stage skips this line and becomes
  // `invalid_url`. A message with no known word is `connect_error` at that stage and
  // `network_error` at any other.
  if (failure.stage == FailureStage::connect && !unbuildable) return "connect_error";
  if (unbuildable) return "invalid_url";
  return "network_error";
}

// Decides whether a target gets the local client settings instead of the proxy rules. It judges
// the host as written and looks nothing up, so a name that merely resolves to a loopback address
// gives false, as does a URL that does not parse. The scheme is not examined.
bool is_loopback_http_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  // `encoded_host` keeps the brackets of an IPv6 literal; the loops below turn `[::1]` into `::1`,
  // the form `make_address` accepts.
  std::string host = text::to_ascii_lower(parsed->encoded_host());
  while (!host.empty() && host.front() == '[') host.erase(host.begin());
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (host.empty()) return false;
  if (host == "localhost" || host == "localhost.localdomain" || host.ends_with(".localhost"))
    return true;
  boost::system::error_code error;
  auto address = asio::ip::make_address(host, error);
  // Any other name ends here, because it is not an IP literal.
  if (error) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

// Sets the method, URL, body handling and `on_head` itself and adds the user agent; the deadline
// and proxy route chosen by the caller stay. `ok` means that an HTTP answer came, whatever its
// status: a 401 or 500 still proves the target reachable. `failure_message` is the text shown for
// any failure, while the kind is worked out from the error.
asio::awaitable<NetworkProbeResult> send_probe_request(HttpClient& client, Request request,
                                                       std::string url, std::string stage,
                                                       std::string failure_message) {
  request.method = "GET";
  // Copied, not moved, because the results below still name the URL that was asked for, even after
  // redirects.
  request.url = url;
  request.body.reset();
  request.headers.push_back(fmt::format("User-Agent: {}", kProbeUserAgent));
  // Only whether an answer comes matters: every answer ends at its head, its body unread.
  request.read_body = Request::BodyReading::only_on_success;
  request.on_head = [](Response const& head) { return head.status < 200 || head.status > 299; };
  auto exchange = request_following_redirects(client, std::move(request),
                                              {.max_redirects = kProbeMaxRedirects});
  auto outcome = co_await std::move(exchange);
  // A failure at the body stage with a status still counts as an answer: the head had arrived, and
  // nothing more is asked. Any other failure leaves `status` empty.
  std::optional<unsigned> status;
  if (outcome)
    status = outcome->status;
  else if (outcome.error().stage == FailureStage::body && outcome.error().status != 0)
    status = outcome.error().status;
  if (status)
    co_return network_probe_result(true, stage, "http_reachable", "网络连接正常", std::nullopt,
                                   static_cast<std::uint16_t>(*status), url);
  // Reached only with a failure in `outcome`, so `outcome.error()` is valid.
  co_return network_probe_result(false, stage, classify_client_error(outcome.error()),
                                 failure_message, outcome.error().message, std::nullopt, url);
}

// Works in steps so that the result tells where the path breaks: the input, a bare TCP connection
// to the proxy, then a request through it. Everything before that request reports the stage
// `local_proxy` and the proxy's URL; the request itself reports `external_http` and the probe URL.
// The connection and the request each have a bound of their own.
asio::awaitable<NetworkProbeResult> run_proxy_probe(ProbeContext context, std::string protocol,
                                                    std::string host, std::uint16_t port) {
  std::string const scheme = text::to_ascii_lower(text::trim(protocol));
  std::string const trimmed_host(text::trim(host));
  std::string const proxy_url = fmt::format("{}://{}:{}", scheme, trimmed_host, port);
  if (scheme != "http" && scheme != "https" && scheme != "socks5")
    co_return network_probe_result(false, "local_proxy", "invalid_proxy",
                                   "代理协议无效，请选择 HTTP、HTTPS 或 SOCKS5", std::nullopt,
                                   std::nullopt, proxy_url);
  // Port 0 is also what `diag_proxy` passes when a stored URL has no port and its scheme has no
  // default there.
  if (trimmed_host.empty() || port == 0)
    co_return network_probe_result(false, "local_proxy", "invalid_proxy", "代理地址或端口无效",
                                   std::nullopt, std::nullopt, proxy_url);
  std::string const probe_url = context.endpoints.proxy_probe_url;
  log::unified_log(LogLevel::info, fmt::format("[network-probe] Probing proxy {} via {}",
                                               loggable_url(proxy_url), loggable_url(probe_url)));

  // The URL needs the brackets of an IPv6 host, the resolver must not get them: `[::1]` has 5
  // characters, so `substr(1, 3)` leaves `::1`. The size test keeps `[]` from turning into an
  // empty name.
  std::string connect_host = trimmed_host;
  if (connect_host.size() > 2 && connect_host.front() == '[' && connect_host.back() == ']')
    connect_host = connect_host.substr(1, connect_host.size() - 2);
  auto connection =
      connect_within(context.clock, connect_host, port, context.timings.proxy_connect_timeout);
  auto [connected, error_text] = co_await std::move(connection);
  // No detail here, since a timeout brings no error text; a failed connection below passes on the
  // system's message.
  if (connected == ConnectOutcome::timed_out)
    co_return network_probe_result(false, "local_proxy", "timeout",
                                   "当前代理地址或端口连接超时，请确认端口号与本地代理软件一致",
                                   std::nullopt, std::nullopt, proxy_url);
  if (connected == ConnectOutcome::failed)
    co_return network_probe_result(
        false, "local_proxy", "proxy_unreachable",
        "当前代理地址或端口没有检测到可用代理，请确认端口号与本地代理软件一致", error_text,
        std::nullopt, proxy_url);

  // The `||` reads the host only after a successful parse, and the detail uses the same
  // distinction to choose between a fixed text and the parser's message.
  if (auto parsed = boost::urls::parse_uri(proxy_url); !parsed || parsed->encoded_host().empty())
    co_return network_probe_result(
        false, "local_proxy", "invalid_proxy", "代理配置无效，请检查协议、地址和端口",
        parsed ? std::string("the proxy address has no host") : parsed.error().message(),
        std::nullopt, proxy_url);
  // Exactly the typed-in proxy, for every scheme, replacing whatever the process would find;
  // loopback targets stay direct, as the client keeps them.
  Request request{.deadline = as_deadline(context.timings.probe_request_timeout),
                  .proxy = ProxyMode::explicit_url,
                  .proxy_url = proxy_url,
                  .no_proxy = std::string(proxy_config::localhost_list)};
  auto probe = send_probe_request(context.client, std::move(request), probe_url, "external_http",
                                  std::string(kExternalFailure));
  NetworkProbeResult result = co_await std::move(probe);
  // Replaces only the general success text; stage, kind and status stay as `send_probe_request`
  // set them.
  if (result.ok) result.message = "代理可用，已能访问全球互联网";
  co_return result;
}

// Checks the URL step by step before any request: it must parse, use http or https, and name a
// host. Results of these checks carry the URL as it was typed, later ones the normalised `target`.
asio::awaitable<NetworkProbeResult> probe_provider_network(ProbeContext context, std::string url,
                                                           std::string provider_id) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    co_return network_probe_result(false, "provider_http", "invalid_url", "供应商 Base URL 无效",
                                   parsed.error().message(), std::nullopt, url);
  // The parse result is only a view into `url`, so an owning copy is needed to change it. The
  // scheme is lowered first because the comparison below is case-sensitive: `HTTPS` has to pass.
  boost::urls::url copy(*parsed);
  copy.normalize_scheme();
  if (copy.scheme() != "http" && copy.scheme() != "https")
    co_return network_probe_result(false, "provider_http", "invalid_url",
                                   "供应商 Base URL 必须使用 http 或 https", std::nullopt,
                                   std::nullopt, url);
  if (!copy.has_authority() || copy.encoded_host().empty())
    co_return network_probe_result(false, "provider_http", "invalid_url", "供应商 Base URL 无效",
                                   std::string("empty host"), std::nullopt, url);
  std::string const target = normalised(std::move(copy));
  log::unified_log(LogLevel::info,
                   fmt::format("[network-probe] Probing provider URL {} provider={}",
                               loggable_url(target), provider_id));
  Request request{.deadline = as_deadline(context.timings.probe_request_timeout)};
  // A loopback target never asks the proxy rules, so a broken proxy setting cannot fail the probe
  // of a server on this machine.
  if (is_loopback_http_url(target)) {
    local_http::builder().apply_to(request);
  } else {
    if (auto routed = context.proxy.for_provider(request, provider_id); !routed)
      co_return network_probe_result(false, "provider_http", "proxy_config_error",
                                     "网络代理配置无效，请检查代理设置", routed.error(),
                                     std::nullopt, target);
  }
  auto probe = send_probe_request(context.client, std::move(request), target, "provider_http",
                                  std::string(kProviderFailure));
  NetworkProbeResult result = co_await std::move(probe);
  co_return result;
}

// Unlike the probes, this needs a 2xx answer and its whole body. Errors are plain strings whose
// prefix tells the cause: an invalid URL, `Network error`, `HTTP <status>` or `Invalid JSON
// response`. An error of the proxy rules is passed on without a prefix.
asio::awaitable<std::expected<boost::json::value, std::string>> fetch_provider_models(
    ProbeContext context, ModelListRequest input) {
  // The form of the URL used in every log line here; the request gets `input.url` itself.
  std::string const shown = loggable_url(input.url);
  log::unified_log(LogLevel::info,
                   fmt::format("[model-discovery] Fetching models from {} provider={}", shown,
                               input.provider_id));
  if (auto parsed = boost::urls::parse_uri(input.url); !parsed)
    co_return std::unexpected(fmt::format("Invalid model list URL: {}", parsed.error().message()));
  Request request{.url = input.url, .deadline = as_deadline(context.timings.model_list_timeout)};
  if (is_loopback_http_url(input.url)) {
    local_http::builder().apply_to(request);
  } else {
    if (auto routed = context.proxy.for_provider(request, input.provider_id); !routed)
      co_return std::unexpected(routed.error());
  }
  // Logs and builds the error in one place. It is also used for a header that fails its check, so
  // that case reads as a network error too. The captured `shown` lives in this coroutine's frame.
  auto network_error =
      [&shown](std::string const& text) -> std::expected<boost::json::value, std::string> {
    log::unified_log(LogLevel::error,
                     fmt::format("[model-discovery] Network error for {}: {}", shown, text));
    return std::unexpected(fmt::format("Network error: {}", text));
  };
  // The credential and the extra headers pass through one list, so the same check covers both. The
  // first bad header ends the call before anything is sent. The moves empty the header fields of
  // `input`, which are not read again.
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back(std::move(input.auth_header_name), std::move(input.auth_header_value));
  for (auto& extra : input.extra_headers) headers.push_back(std::move(extra));
  for (auto const& [name, value] : headers) {
    if (auto problem = header_problem(name, value)) co_return network_error(*problem);
    request.headers.push_back(fmt::format("{}: {}", name, value));
  }
  // Uses the default redirect options, not the probes' `kProbeMaxRedirects`.
  auto exchange = request_following_redirects(context.client, std::move(request), {});
  auto outcome = co_await std::move(exchange);
  if (!outcome) {
    Failure const& failure = outcome.error();
    // With the body lost, the head's status decides: after a 401 the refusal is still worth
    // reporting as `HTTP 401`, whereas after a 200 the list itself is missing and the call ends as
    // a network error.
    bool const refused_answer =
        failure.stage == FailureStage::body && (failure.status < 200 || failure.status > 299);
    if (!refused_answer) co_return network_error(failure.message);
    // The head said no and the body was lost: the answer is the status with no excerpt.
    outcome = Response{.status = failure.status, .body = {}, .headers = {}};
  }
  if (outcome->status < 200 || outcome->status > 299) {
    // The body is decoded before it is cut, since an error page need not be valid UTF-8. The
    // excerpt goes only to the caller; the log line gets just the status and the URL.
    std::string const body = text::decode_utf8_lossy(outcome->body);
    std::string const excerpt(text::utf8_prefix(body, kModelListErrorExcerpt));
    log::unified_log(LogLevel::error,
                     fmt::format("[model-discovery] HTTP {} from {}", outcome->status, shown));
    co_return std::unexpected(fmt::format("HTTP {}: {}", outcome->status, excerpt));
  }
  // Only the syntax is checked: any JSON value is returned as it is, and making sense of its shape
  // is left to the caller.
  auto value = json::parse(outcome->body);
  if (!value) {
    std::string const error = value.error().render(json::Rendering::with_position);
    log::unified_log(LogLevel::error,
                     fmt::format("[model-discovery] Invalid JSON from {}: {}", shown, error));
    co_return std::unexpected(fmt::format("Invalid JSON response: {}", error));
  }
  log::unified_log(LogLevel::info, fmt::format("[model-discovery] Success from {}", shown));
  co_return std::move(*value);
}

}  // namespace quillop::net

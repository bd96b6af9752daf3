#pragma once
// Network probes and the model-list fetch: can this machine reach a provider, does a proxy the
// user typed in accept connections and reach the outside, and what models does a provider
// list. The probes never fail as operations: every outcome, bad input included, is a
// `NetworkProbeResult` with a fixed kind and a fixed message for the user; the technical
// cause travels in `detail`. The network diagnostics reuse the proxy probe, the single probe
// request and the error classification.
//
// Every request goes through the application's `HttpClient`; where a request may use a proxy
// is decided by the stored proxy settings, reached through `ProxyRules`. Nothing here keeps
// state between calls or writes anything.
#include "net/http_client.hpp"
#include "net/loggable_url.hpp"
#include "net/timings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillop::runtime {
class Clock;
}  // namespace quillop::runtime

namespace quillop::net {

// The answer of a probe, written as one object with all seven keys in this order, absent
// values as null.
struct NetworkProbeResult {
  bool ok = false;
  std::string stage;
  std::string kind;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::uint16_t> http_status;
  std::string url;
  bool operator==(NetworkProbeResult const&) const = default;
};

boost::json::value to_json(NetworkProbeResult const& result);

NetworkProbeResult network_probe_result(bool ok, std::string_view stage, std::string_view kind,
                                        std::string_view message, std::optional<std::string> detail,
                                        std::optional<std::uint16_t> http_status,
                                        std::string_view url);

// The outside addresses this area talks to, each an environment setting with a default, so
// tests and private deployments point them at their own hosts.
struct Endpoints {
  std::string proxy_probe_url{};    // an HTTPS endpoint answering 204 No Content
  std::string diag_dns_host{};      // the product's public web site
  std::string diag_site_url{};      // its root page
  std::string diag_download_url{};  // the root of the host the downloads come from
  std::string model_prices_url{};   // the published model-price table
};

// The defaults, each replaced by its variable when that is set and not empty:
// QUILLOP_PROXY_PROBE_URL, QUILLOP_DIAG_DNS_HOST, QUILLOP_DIAG_SITE_URL (else "https://" +
// the DNS host + "/"), QUILLOP_DIAG_DOWNLOAD_URL, QUILLOP_MODEL_PRICES_URL.
Endpoints endpoints_from_environment();

// How the stored proxy settings route a request. Each member sets the request's proxy
// fields or answers the settings' error text; the request is left direct for a loopback
// target whatever they say.
struct ProxyRules {
  std::function<std::expected<void, std::string>(Request&, std::string const& provider_id)>
      for_provider;
  std::function<std::expected<void, std::string>(Request&)> for_general;
  // The stored proxy as a URL ("socks5://127.0.0.1:7890"): nothing when none is stored or it
  // is switched off; the builder's error text when it cannot be written as one.
  std::function<std::optional<std::expected<std::string, std::string>>()> stored_proxy_url;
};

// The rules of the proxy settings in `config.json`, read afresh at every call.
ProxyRules stored_settings_proxy_rules();

// What the probes work with. The client, clock and rules must outlive every call.
struct ProbeContext {
  HttpClient& client;
  runtime::Clock& clock;  // latencies and the proxy's connection bound
  Timings timings;
  Endpoints endpoints;
  ProxyRules proxy;
};

inline constexpr std::string_view kProbeUserAgent = "Quillop-Network-Probe/1.0";
inline constexpr std::size_t kProbeMaxRedirects = 5;
inline constexpr std::size_t kModelListErrorExcerpt = 2048;  // characters, not bytes

// The kind of a failed exchange: "timeout", "dns_error", "tls_error", "proxy_error",
// "connect_error", "invalid_url" or "network_error", first rule first.
std::string classify_client_error(Failure const& failure);

// Whether a URL's host is this machine: localhost, localhost.localdomain, a name ending in
// ".localhost", 127.0.0.0/8 or ::1. The scheme is not looked at; text that does not parse
// as an absolute URL is not loopback.
bool is_loopback_http_url(std::string_view url);

// One GET of `url` with the probe's user agent over `request`'s settings (time-out, proxy);
// the body is never read. Any answer, whatever its status, is ok with kind "http_reachable".
boost::asio::awaitable<NetworkProbeResult> send_probe_request(HttpClient& client, Request request,
                                                              std::string url, std::string stage,
                                                              std::string failure_message);

// The whole proxy probe: validation, a TCP connection to the proxy within the connection
// bound, then `Endpoints::proxy_probe_url` fetched through it.
boost::asio::awaitable<NetworkProbeResult> run_proxy_probe(ProbeContext context,
                                                           std::string protocol, std::string host,
                                                           std::uint16_t port);

// Can the machine reach a provider's base URL, through the proxy its rules give it.
boost::asio::awaitable<NetworkProbeResult> probe_provider_network(ProbeContext context,
                                                                  std::string url,
                                                                  std::string provider_id);

struct ModelListRequest {
  std::string url;
  std::string provider_id;
  std::string auth_header_name;
  std::string auth_header_value;
  std::vector<std::pair<std::string, std::string>> extra_headers;  // sent in this order
};

// A provider's model list as the JSON it answered, or "Invalid model list URL: …", the
// proxy rules' text, "Network error: …", "HTTP <status>: <excerpt>" or "Invalid JSON
// response: …".
boost::asio::awaitable<std::expected<boost::json::value, std::string>> fetch_provider_models(
    ProbeContext context, ModelListRequest request);

}  // namespace quillop::net

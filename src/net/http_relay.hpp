#pragma once
// The HTTP relay: the interface's one road to its sidecars (and, the same way, to outside
// hosts). It takes method, absolute URL, optional text body and headers, performs the request
// through the application's `HttpClient`, reads the whole answer and gives back status,
// headers and body as one JSON value. Small bodies come back inline (text, or base64 when
// binary); a large body of a loopback target is spilled to a reference file and the answer
// carries its reference URL instead.
//
// Loopback targets are reached without any proxy; other hosts follow the proxy rule the
// relay context carries. Nothing is kept between calls but the spill store.
#include "net/http_client.hpp"
#include "net/proxy_spill.hpp"
#include "net/timings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillop::runtime {
class Runtime;
}

namespace quillop::net::relay {

inline constexpr std::uint64_t kLoopbackMaxTotal = 536'870'912;
inline constexpr std::uint64_t kLoopbackMaxInline = 1'048'576;
inline constexpr std::uint64_t kOutsideMaxTotal = 8'388'608;
inline constexpr int kMaxRedirects = 10;

struct HttpRequest {
  std::string url;
  std::string method;
  std::optional<std::string> body;
  // In the order the interface wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The command's argument: an object with "url", "method", "body" (text or null) and
// "headers" (object of texts), other keys ignored, or an array of exactly those four in that
// order. The error describes the first member that does not read.
std::expected<HttpRequest, std::string> read_http_request(boost::json::value const& value);

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  // Lower-case names; a later header of a name replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> headers;
  bool is_base64 = false;
  std::optional<proxy_spill::SpilledBody> spilled;
};

// {"status", "body", "headers", "is_base64"} in this order, then the three "ref_" keys for a
// spilled body only.
boost::json::value to_json(HttpResponse const& response);

// True for "localhost" (any case), an IPv4 address of 127.0.0.0/8 and ::1 exactly.
bool request_target_is_loopback(std::string_view url);
// image/, audio/, video/, application/octet-stream and application/pdf, any case.
bool is_binary_content_type(std::string_view content_type);
// Digits with an optional leading "+", no overflow; nothing otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view text);
// The URL up to its first "?".
std::string_view path_part(std::string_view url);
// Calls whose success is not logged (the interface polls them).
bool is_quiet(std::string_view url);
// 360 s for a skill install from a URL, 120 s otherwise (from `timings`).
std::chrono::milliseconds relay_timeout(std::string_view url, Timings const& timings);
// The URL as it may be logged: an outside URL without its userinfo, query and fragment (keys
// travel there); a loopback URL unchanged.
std::string loggable_url(std::string_view url);
// The answer's headers as the interface gets them: lower-case names, values of visible ASCII
// and tab only (others left out), the last of a repeated name kept.
std::vector<std::pair<std::string, std::string>> response_header_map(
    std::vector<std::pair<std::string, std::string>> const& headers);
// True when `name: value` may go on the wire as one header line.
bool is_valid_header(std::string_view name, std::string_view value);

// What one relayed call uses. Requires: all outlive the call.
struct RelayContext {
  HttpClient* client = nullptr;
  std::shared_ptr<proxy_spill::ProxySpillManager> spill;
  Timings timings{};
  // Sets the proxy of a request to a non-loopback target; an error ends the call (logged at
  // error level, returned unchanged). Unset: the environment's proxy variables.
  std::function<std::expected<void, std::string>(Request&)> apply_proxy{};
  // Spill ids; the random ones when unset.
  proxy_spill::IdSource spill_ids{};
};

// `proxy_http_request`: the answer (every status is an answer) or the error text.
boost::asio::awaitable<std::expected<HttpResponse, std::string>> proxy_http_request(
    RelayContext context, HttpRequest request);

}  // namespace quillop::net::relay

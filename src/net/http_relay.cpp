/*
 * Carries one HTTP call from a JSON argument to a JSON answer. read_http_request builds the call,
 * proxy_http_request checks it, sends it, follows redirects and reads the body, and to_json shapes
 * the result. Whether the first URL is a loopback one decides much of the path: the proxy, the
 * size limits, spilling, and which redirects are followed. The checks run in a fixed order (URL,
 * proxy, method, headers) before anything is sent, so the first to fail gives the error.
 */
#include "net/http_relay.hpp"

#include "log/logger.hpp"
#include "net/loggable_url.hpp"
#include "net/proxy_config.hpp"
#include "net/response_stream.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

namespace quillop::net::relay {
namespace {

using log::LogLevel;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

// The first `count` Unicode characters of `text` (invalid bytes count as one each).
std::string first_characters(std::string_view text, std::size_t count) {
  // The lead byte alone gives the length: 0xE2 shifted right by 4 is 14, so three bytes are taken.
  // Continuation bytes are not checked, and the std::min keeps a sequence cut off at the end of
  // the text from running past it.
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 1;
    i = std::min(text.size(), i + length);
  }
  return std::string(text.substr(0, i));
}

// The two layers keep three cases apart: an error for a wrong type, an empty optional for null,
// and a text, which may be empty. An empty text still counts as a body when the request is built.
std::expected<std::optional<std::string>, std::string> read_body_member(
    boost::json::value const& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::unexpected(std::string("`body` must be a text or null"));
  return std::optional<std::string>(std::string(value.get_string()));
}

// Null counts as no headers. The first value that is not a text ends the reading, and the error
// names its header; nothing gathered so far is returned.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_headers_member(
    boost::json::value const& value) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (value.is_null()) return headers;
  if (!value.is_object())
    return std::unexpected(std::string("`headers` must be an object of texts"));
  for (auto const& [name, header] : value.get_object()) {
    if (!header.is_string())
      return std::unexpected(fmt::format("header `{}` must be a text", std::string_view(name)));
    headers.emplace_back(std::string(name), std::string(header.get_string()));
  }
  return headers;
}

std::expected<std::string, std::string> read_text_member(boost::json::value const* value,
                                                         std::string_view key) {
  if (value == nullptr) return std::unexpected(fmt::format("missing `{}`", key));
  if (!value->is_string()) return std::unexpected(fmt::format("`{}` must be a text", key));
  return std::string(value->get_string());
}

// Other 3xx statuses, such as 300 and 304, are not followed and reach the interface as ordinary
// answers.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Compares names without regard to case, because it is given the raw headers of the stream; the
// last match wins, as in response_header_map.
std::optional<std::string> header_value(
    std::vector<std::pair<std::string, std::string>> const& headers, std::string_view name) {
  std::optional<std::string> found;
  for (auto const& [key, value] : headers)
    if (iequals(key, name)) found = value;
  return found;
}

// The next URL of a redirect, resolved against `base`; nothing when it does not resolve to
// an http or https URL.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto base_url = boost::urls::parse_uri(base);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base_url || !reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base_url, *reference, resolved)) return std::nullopt;
  auto scheme = lower(resolved.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // A fragment is never part of what HTTP sends to a server, so it is dropped before the URL is
  // used for the next request.
  resolved.remove_fragment();
  return std::string(resolved.buffer());
}

}  // namespace

// The rule used when the relay context carries no apply_proxy. It reads request.deadline as the
// client's time-out, so the deadline must be set before this call, as proxy_http_request does.
std::expected<void, std::string> apply_general_proxy(Request& request) {
  ClientSettings settings{.proxy = ProxyMode::environment, .timeout = request.deadline};
  auto built = proxy_config::build_client_with_proxy(std::move(settings));
  if (!built) return std::unexpected(std::move(built).error());
  built->apply_to(request);
  return {};
}

std::expected<HttpRequest, std::string> read_http_request(boost::json::value const& value) {
  HttpRequest request;
  // Both argument shapes fill the same four slots, in the order url, method, body, headers. A null
  // slot can only come from an object without that key; with an array, each slot points at an
  // element, so a JSON null there is reported as a wrong type for url or method, not as missing.
  boost::json::value const* members[4] = {nullptr, nullptr, nullptr, nullptr};
  if (auto const* object = value.if_object()) {
    members[0] = object->if_contains("url");
    members[1] = object->if_contains("method");
    members[2] = object->if_contains("body");
    members[3] = object->if_contains("headers");
  } else if (auto const* array = value.if_array()) {
    if (array->size() != 4)
      return std::unexpected(fmt::format("expected 4 elements, found {}", array->size()));
    for (std::size_t i = 0; i < 4; ++i) members[i] = &(*array)[i];
  } else {
    return std::unexpected(std::string("expected an object or an array of four"));
  }
  auto url = read_text_member(members[0], "url");
  if (!url) return std::unexpected(url.error());
  auto method = read_text_member(members[1], "method");
  if (!method) return std::unexpected(method.error());
  request.url = std::move(*url);
  request.method = std::move(*method);
  // An absent body or headers key leaves the default, which is the same result as an explicit
  // null.
  if (members[2]) {
    auto body = read_body_member(*members[2]);
    if (!body) return std::unexpected(body.error());
    request.body = std::move(*body);
  }
  if (members[3]) {
    auto headers = read_headers_member(*members[3]);
    if (!headers) return std::unexpected(headers.error());
    request.headers = std::move(*headers);
  }
  return request;
}

// boost::json::object keeps insertion order, so the order of these assignments is the order of the
// keys in the answer. A spilled answer has an empty "body", and the reader has to look for
// "ref_url".
boost::json::value to_json(HttpResponse const& response) {
  boost::json::object object;
  object["status"] = response.status;
  object["body"] = response.body;
  boost::json::object headers;
  for (auto const& [name, value] : response.headers) headers[name] = value;
  object["headers"] = std::move(headers);
  object["is_base64"] = response.is_base64;
  if (response.spilled) {
    object["ref_url"] = response.spilled->ref_url;
    object["ref_mimetype"] = response.spilled->mimetype;
    object["ref_size_bytes"] = response.spilled->size_bytes;
  }
  return object;
}

// A URL that does not parse, or has no host, counts as not loopback and so takes the outside path
// with its proxy and smaller limits. The parser classifies the host, so "127.0.0.1.example.com" is
// a name and not an IPv4 address, and gives false.
bool request_target_is_loopback(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  std::string host(parsed->encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  if (host.size() == 9 && iequals(host, "localhost")) return true;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return parsed->host_ipv6_address() == boost::urls::ipv6_address::loopback();
    default:
      return false;
  }
}

// Matches by prefix, so parameters after the type do no harm: "image/png; x=1" is binary. An empty
// type is not binary, and the caller then decides by whether the bytes are valid UTF-8.
bool is_binary_content_type(std::string_view content_type) {
  auto const type = lower(content_type);
  for (std::string_view prefix :
       {"image/", "audio/", "video/", "application/octet-stream", "application/pdf"})
    if (std::string_view(type).starts_with(prefix)) return true;
  return false;
}

// A value that does not read is treated by the caller as no announced length: "12, 12" and
// 18446744073709551616, one past the 64-bit range, both give nothing. The size limits then act
// only while the body is read.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Without a "?" the find gives npos and substr returns the whole URL. The result is a view into
// the argument and must not outlive it.
std::string_view path_part(std::string_view url) {
  return url.substr(0, url.find('?'));
}

// Matches the end of the path only: ".../sessions?limit=5" is quiet, ".../sessions/42" is not.
bool is_quiet(std::string_view url) {
  auto const path = path_part(url);
  return path.ends_with("/api/unified-log") || path.ends_with("/agent/dir") ||
         path.ends_with("/sessions");
}

// The query is cut off first, so an install call with parameters still gets the longer bound.
std::chrono::milliseconds relay_timeout(std::string_view url, Timings const& timings) {
  auto const bound = path_part(url).ends_with("/api/skill/install-from-url")
                         ? timings.relay_install_timeout
                         : timings.relay_timeout;
  return std::chrono::duration_cast<std::chrono::milliseconds>(bound);
}

std::string loggable_url(std::string_view url) {
  if (request_target_is_loopback(url)) return std::string(url);
  return net::loggable_url(url);
}

std::vector<std::pair<std::string, std::string>> response_header_map(
    std::vector<std::pair<std::string, std::string>> const& headers) {
  std::vector<std::pair<std::string, std::string>> map;
  for (auto const& [name, value] : headers) {
    // A repeated name whose later value fails this test keeps its earlier value, because the
    // failing entry is skipped before the lookup.
    bool const visible = std::all_of(value.begin(), value.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 32 && u <= 126);
    });
    if (!visible) continue;
    // Names are lowered before they are compared, so "ETag" and "etag" share one entry. The entry
    // keeps the place of the first one while its value is replaced.
    auto key = lower(name);
    auto existing =
        std::find_if(map.begin(), map.end(), [&](auto const& entry) { return entry.first == key; });
    if (existing != map.end())
      existing->second = value;
    else
      map.emplace_back(std::move(key), value);
  }
  return map;
}

// The name must be a non-empty HTTP token: letters, digits and the listed signs. In a value, CR,
// LF and NUL would break the line apart, so they are refused with the other control characters
// except tab; bytes above 127 pass.
bool is_valid_header(std::string_view name, std::string_view value) {
  static constexpr std::string_view kTokenExtras = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        kTokenExtras.find(c) == std::string_view::npos)
      return false;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u == '\r' || u == '\n' || u == 0 || (u < 32 && u != '\t') || u == 127) return false;
  }
  return true;
}

boost::asio::awaitable<std::expected<HttpResponse, std::string>> proxy_http_request(
    RelayContext context, HttpRequest call) {
  // 1. Absolute URLs only.
  if (!call.url.starts_with("http://") && !call.url.starts_with("https://")) {
    auto text = fmt::format(
        "[proxy] Blocked relative URL: '{}'. Expected absolute URL (http://...). This usually "
        "means "
        "the sidecar port was not resolved before making this request.",
        first_characters(call.url, 200));
    log::unified_log(LogLevel::warn, text);
    co_return std::unexpected(std::move(text));
  }
  // 2-3.
  bool const quiet = is_quiet(call.url);
  auto const timeout = relay_timeout(call.url, context.timings);
  bool const loopback = request_target_is_loopback(call.url);
  // Taken before the proxy step and the first request, so the redirect deadlines and the logged
  // milliseconds count everything from here on.
  auto const started = std::chrono::steady_clock::now();
  auto const shown_url = loggable_url(call.url);

  // 4. The request's settings; the proxy choice for an outside host may fail. The body's
  // limits are the spill reader's (its texts are the ones the interface sees), so the client
  // counts none of its own.
  Request request;
  request.url = call.url;
  request.deadline = timeout;
  request.proxy = ProxyMode::direct;
  request.body_limit = std::numeric_limits<std::size_t>::max();
  // The proxy is chosen once, for the first URL. This stays right for later hops because the loop
  // below follows no redirect that changes between loopback and outside.
  if (!loopback) {
    auto applied =
        context.apply_proxy ? context.apply_proxy(request) : apply_general_proxy(request);
    if (!applied) {
      log::unified_log(LogLevel::error, applied.error());
      co_return std::unexpected(applied.error());
    }
  }
  // 5. Methods.
  auto const method = lower(call.method);
  static constexpr std::array<std::string_view, 5> kMethods = {"get", "post", "put", "patch",
                                                               "delete"};
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    auto text = fmt::format("[proxy] Unsupported method: {}", call.method);
    log::unified_log(LogLevel::error, text);
    co_return std::unexpected(std::move(text));
  }
  request.method = lower(method);
  std::transform(request.method.begin(), request.method.end(), request.method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

  // 6-7. Headers, then the body. The body's type is the interface's own when it sent one, so
  // the sidecar never sees two; application/json otherwise.
  std::optional<std::string> invalid_header;
  // Kept apart from request.headers, because a hop to another origin clears those and a later hop
  // back to the first origin needs them again.
  std::vector<std::string> header_lines;
  std::optional<std::string> sent_type;
  for (auto const& [name, value] : call.headers) {
    if (!is_valid_header(name, value)) {
      invalid_header = fmt::format("invalid HTTP header `{}`", name);
      break;
    }
    // Only a call with a body moves its Content-Type into request.content_type; without a body the
    // header stays an ordinary line.
    if (call.body && iequals(name, "content-type") && !sent_type) {
      sent_type = value;
      continue;
    }
    header_lines.push_back(name + ": " + value);
  }
  auto log_failure = [&](std::string const& description, FailureStage stage, bool timed_out,
                         bool request_error) {
    std::string text = "[proxy] Request failed: " + description;
    if (stage == FailureStage::connect && !request_error)
      text += " (Connection error - cannot establish connection)";
    if (timed_out) text += " (Timeout error - request took too long)";
    if (request_error) text += " (Request error - invalid request)";
    if (stage == FailureStage::body) text += " (Body error - failed to read response body)";
    bool const local =
        call.url.starts_with("http://127.0.0.1:") || call.url.starts_with("http://localhost:");
    bool const soft = local && !timed_out && (stage == FailureStage::connect || request_error);
    log::unified_log(soft ? LogLevel::warn : LogLevel::error, text);
  };
  if (invalid_header) {
    // No connection was tried; the stage is only a filler. The last argument suppresses the
    // connection remark and adds the one for an invalid request.
    log_failure(*invalid_header, FailureStage::connect, false, true);
    co_return std::unexpected(*invalid_header);
  }
  request.headers = header_lines;
  if (call.body) {
    request.body = *call.body;
    request.content_type = sent_type.value_or("application/json");
  }

  // 8. Send, following redirects of the same kind (loopback or not) up to ten times; the
  // interface's headers go only to the origin it named.
  auto const first_origin = proxy_spill::origin_of(call.url);
  std::string current_url = call.url;
  std::shared_ptr<ResponseStream> stream;
  // The counter holds the redirects already followed, so at most eleven requests go out. At hop 10
  // a further redirect is no longer followed and becomes the answer.
  for (int hop = 0;; ++hop) {
    // One time-out covers the whole call, every redirect included.
    if (hop > 0) {
      auto const spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      // With a bound of 120000 ms and 5000 ms spent, the next hop gets 115000 ms. When the time is
      // used up the difference is zero or negative, and the floor of 1 ms keeps the deadline
      // positive.
      request.deadline = std::max(std::chrono::milliseconds(1), timeout - spent);
    }
    auto opening = ResponseStream::open(*context.client, request);
    auto opened = co_await std::move(opening);
    if (!opened) {
      auto const& failure = opened.error();
      // A time-out is recognised by the wording of the message, so a change to the client's texts
      // also changes the log level and remark chosen in log_failure.
      bool const timed_out = failure.message.find("timed out") != std::string::npos ||
                             failure.message.find("Timeout") != std::string::npos;
      log_failure(failure.message, failure.stage, timed_out, false);
      co_return std::unexpected(failure.message);
    }
    stream = std::move(*opened);
    auto const location = header_value(stream->headers(), "location");
    if (!is_redirect(stream->status()) || !location || hop == kMaxRedirects) break;
    auto next = resolve_location(current_url, *location);
    // A redirect that does not resolve, or that leads from an outside host to loopback or the
    // other way, is not an error: the loop ends and the interface gets the 3xx answer itself.
    if (!next || request_target_is_loopback(*next) != loopback) break;
    stream->cancel();
    auto const status = stream->status();
    // A 303 turns any method into GET, while 301 and 302 do so only for POST. A PUT answered with
    // 302 is therefore repeated as PUT with its body, as is every method after 307 or 308.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.reset();
    }
    // Compares with the first origin, not the previous one: on a path from A to B and back to A,
    // the headers are left out for B and sent again to A.
    if (proxy_spill::origin_of(*next) != first_origin)
      request.headers.clear();
    else
      request.headers = header_lines;
    // The next Location is resolved against this URL, so a relative one follows the latest hop and
    // not the URL first asked for.
    current_url = *next;
    request.url = current_url;
  }

  // 9-11. Headers, type, the announced length.
  unsigned const status = stream->status();
  auto headers = response_header_map(stream->headers());
  std::string content_type;
  std::optional<std::uint64_t> announced;
  // response_header_map has lowered the names and left one entry for each, so a plain comparison
  // is enough here.
  for (auto const& [name, value] : headers) {
    if (name == "content-type") content_type = value;
    if (name == "content-length") announced = parse_content_length(value);
  }
  bool const binary = is_binary_content_type(content_type);
  // Outside hosts have the same figure for the total and the inline limit, so no size lies between
  // the two. For loopback, the range between 1048576 and 536870912 bytes is where spilling
  // applies.
  proxy_spill::BodyLimits const limits =
      loopback ? proxy_spill::BodyLimits{kLoopbackMaxTotal, kLoopbackMaxInline, true}
               : proxy_spill::BodyLimits{kOutsideMaxTotal, kOutsideMaxTotal, false};
  // Refuses by the announced length before any of the body is read; a length equal to the limit
  // passes. An answer without a usable length goes on, and the reader applies the limits to what
  // arrives.
  if (announced && *announced > limits.max_total_bytes) {
    stream->cancel();
    auto text = fmt::format("[proxy] response Content-Length {} exceeds {} byte limit", *announced,
                            limits.max_total_bytes);
    log::unified_log(LogLevel::warn, text);
    co_return std::unexpected(std::move(text));
  }
  // A loopback answer that announces 2000000 bytes is over the inline limit of 1048576, so it is
  // marked for spilling at once. Without an announced length this is false.
  bool const spill_from_start = announced && loopback && *announced > limits.max_inline_bytes;

  // 12. The body.
  proxy_spill::NextChunk next =
      [stream]() -> boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> {
    auto chunk = co_await stream->next();
    if (!chunk) co_return std::unexpected(chunk.error().message);
    co_return std::move(*chunk);
  };
  // The reader is given the URL the interface asked for, even when redirects led elsewhere.
  auto reading =
      proxy_spill::stream_response_body(std::move(next), limits, content_type, call.url,
                                        context.spill, spill_from_start, context.spill_ids);
  auto body = co_await std::move(reading);
  stream->cancel();
  auto const elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
  // A failed read is logged as a warning with the reader's own text; it does not pass through
  // log_failure and gets none of its remarks.
  if (!body) {
    log::unified_log(LogLevel::warn, body.error());
    co_return std::unexpected(std::move(body).error());
  }

  HttpResponse response;
  response.status = status;
  response.headers = std::move(headers);
  if (auto* spilled = std::get_if<proxy_spill::SpilledBody>(&*body)) {
    // The log line reads the spilled body's fields, so it must come before the move below. It
    // stays at debug level whatever the status.
    if (!quiet)
      log::unified_log(
          LogLevel::debug,
          fmt::format("[proxy] {} {} -> {} (spilled {}B, {}ms, ref={})", call.method, shown_url,
                      status, spilled->size_bytes, elapsed_ms, spilled->ref_url));
    response.spilled = std::move(*spilled);
    co_return response;
  }
  auto& bytes = std::get<proxy_spill::InlineBody>(*body);
  // A text type is no promise about the bytes: an answer of type text/plain that is not valid
  // UTF-8 also goes out as base64, since a JSON text could not carry it unchanged.
  if (!binary && text::is_valid_utf8(bytes)) {
    response.body = std::move(bytes);
  } else {
    response.body = text::base64_encode(bytes);
    response.is_base64 = true;
  }
  // A quiet call skips this line whatever its status, although its failures above are still
  // logged. The size is that of the text handed over, so 300 bytes sent as base64 show as 400B.
  if (!quiet)
    log::unified_log(status >= 200 && status <= 299 ? LogLevel::debug : LogLevel::warn,
                     fmt::format("[proxy] {} {} -> {} ({}B, {}ms)", call.method, shown_url, status,
                                 response.body.size(), elapsed_ms));
  co_return response;
}

}  // namespace quillop::net::relay

#include "net/redirects.hpp"

#include "text/case_mapping.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <optional>

namespace quillop::net {
namespace {

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(Origin const&) const = default;
};

Origin origin_of(boost::urls::url_view url) {
  std::string port =
      url.has_port() ? std::string(url.port()) : (url.scheme() == "https" ? "443" : "80");
  std::string host(url.encoded_host_address());
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {std::string(url.scheme()), std::move(host), std::move(port)};
}

bool is_local_ipv4(in_addr const& address) {
  auto const first = static_cast<unsigned char const*>(static_cast<void const*>(&address))[0];
  return first == 127 || first == 0;  // loopback, and "this host", which Linux connects locally
}

// Whether the client would connect to this machine for `url`: the host as curl reads it, which
// turns 127.1, 2130706433 and 0x7f.0.0.1 into 127.0.0.1, and without a final dot, is a
// localhost name, an IPv4 address of 127/8 or 0/8, or the IPv6 loopback or unspecified address,
// also one mapped from such an IPv4 address. The redirect rule rests on this, not on the
// spelling: an outside answer could otherwise name a local address in a form a plain look at
// the text takes for another host.
bool reaches_this_machine(std::string const& url) {
  std::string host = text::to_ascii_lower(connect_host(url));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));  // a zone names the interface, not the address
    in6_addr address{};
    if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
    in_addr mapped{};
    std::memcpy(&mapped, address.s6_addr + 12, sizeof mapped);
    return is_local_ipv4(mapped);
  }
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost" || host == "localhost.localdomain" || host.ends_with(".localhost")) return true;
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && is_local_ipv4(address);
}

// The next URL of a redirect from `current`, or nothing when it may not be followed.
std::optional<boost::urls::url> redirect_target(boost::urls::url_view current,
                                                std::string_view location,
                                                bool first_was_loopback) {
  auto reference = boost::urls::parse_uri_reference(location);
  if (!reference) return std::nullopt;
  boost::urls::url next;
  if (auto resolved = boost::urls::resolve(current, *reference, next); !resolved)
    return std::nullopt;
  next.remove_fragment();
  if (next.scheme() != "http" && next.scheme() != "https") return std::nullopt;
  if (next.encoded_host().empty()) return std::nullopt;
  if (reaches_this_machine(std::string(next.buffer())) != first_was_loopback) return std::nullopt;
  return next;
}

}  // namespace

std::string header_value(Response const& response, std::string_view name) {
  for (auto const& [key, value] : response.headers)
    if (text::equal_ignoring_ascii_case(key, name)) return value;
  return {};
}

boost::asio::awaitable<std::expected<Response, Failure>> request_following_redirects(
    HttpClient& client, Request request, RedirectPolicy policy) {
  auto first = boost::urls::parse_absolute_uri(request.url);
  if (!first) {
    auto outcome = co_await client.request(std::move(request));
    co_return outcome;
  }
  Origin const first_origin = origin_of(*first);
  bool const first_was_loopback = reaches_this_machine(request.url);
  std::vector<std::string> const caller_headers = request.headers;
  boost::urls::url current(*first);
  for (std::size_t hops = 0;; ++hops) {
    auto exchange = client.request(request);
    auto outcome = co_await std::move(exchange);
    if (!outcome || !is_redirect(outcome->status)) co_return outcome;
    std::string const location = header_value(*outcome, "Location");
    if (location.empty()) co_return outcome;
    auto next = redirect_target(current, location, first_was_loopback);
    if (!next) co_return outcome;
    bool const keeps_body = outcome->status == 307 || outcome->status == 308;
    if (keeps_body && request.next_request_chunk) co_return outcome;
    if (hops >= policy.max_redirects)
      co_return std::unexpected(
          Failure{FailureStage::exchange,
                  fmt::format("too many redirects (more than {})", policy.max_redirects), 0});
    if (!keeps_body && (outcome->status == 303 || request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.reset();
      // A body pulled chunk by chunk is a body too: left in place, the GET would be sent
      // chunked with whatever the source still gives.
      request.next_request_chunk = nullptr;
    }
    current = *next;
    request.url = std::string(current.buffer());
    request.headers =
        origin_of(current) == first_origin ? caller_headers : std::vector<std::string>{};
    if (policy.before_hop) policy.before_hop(request.url);
  }
}

}  // namespace quillop::net

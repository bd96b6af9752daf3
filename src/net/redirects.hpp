#pragma once
// Redirects for the callers of `HttpClient`, which follows none itself: a redirect is only
// followed to an http or https target of the same kind as the first one (this machine or not,
// whatever form its address is written in: 127.1 and 0.0.0.0 are this machine too),
// so an outside answer can never steer a request onto a sidecar or the reverse, and the
// caller's headers (an API key, say) go along only while the origin stays the first one.
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace quillop::net {

struct RedirectPolicy {
  // Hops followed at most; one more redirect fails the exchange.
  std::size_t max_redirects = 10;
  // Called before every hop after the first with the URL it goes to, for a caller that
  // gathers state per answer (a streamed body, say).
  std::function<void(std::string const& next_url)> before_hop{};
};

// Sends `request` and follows the redirects (301, 302, 303, 307, 308 with a Location) the
// policy allows. 303, and 301 or 302 after a POST, continue as a GET without a body; 307 and
// 308 keep the method and body, except a streamed body, which cannot be sent twice: its
// redirect is answered as it stands. A redirect that may not be followed (another scheme,
// another kind of target, no Location) is answered as it stands; one hop too many fails as
// an exchange failure "too many redirects (more than N)".
boost::asio::awaitable<std::expected<Response, Failure>> request_following_redirects(
    HttpClient& client, Request request, RedirectPolicy policy);

// The first value of header `name` (compared without regard to case), or empty.
std::string header_value(Response const& response, std::string_view name);

}  // namespace quillop::net

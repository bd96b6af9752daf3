#pragma once

// The "quillop" URI scheme: how the webview loads attachments without reading files itself.
//
//   quillop://attachment/<session>/<file>          a file of the attachment store
//                                                  ($HOME/.quillop/attachments), with one
//                                                  byte range per request
//   quillop://tool-attachment/<session>/<a>/<b>    a file a session's sidecar keeps, relayed
//                                                  whole from its loopback route
//                                                  "/api/attachment/tool/"
//
// `handle` is the registered handler. It only queues the work: a store file is read on the
// blocking pool, a relay is an awaitable exchange on the runtime's HTTP client, so a stalled
// sidecar holds a socket and a timer, not a thread. Every request is answered exactly once;
// every failure is a status with no body (see `empty`). Nothing is logged.

#include "framework/app.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quillop::net {
class HttpClient;
}

namespace quillop::attachments::attachment_protocol {

using framework::UriSchemeRequest;
using framework::UriSchemeResponse;

// The store's cache policy: a stored file is never rewritten under its name.
inline constexpr std::string_view kStoreCacheControl = "public, max-age=31536000, immutable";

// The registered handler of the scheme. Reaches the sidecar registry and the HTTP client
// through the application's managed sidecar services (without them no session has a port, so
// every tool attachment is 404) and queues the work on the application's runtime. Returns at
// once; `respond` is called later, from another thread.
void handle(framework::AppHandle const& app, UriSchemeRequest request,
            std::function<void(UriSchemeResponse)> respond);

// What follows the first `marker` in `url`, without its query and fragment, leniently
// percent-decoded ("%" with two hexadecimal digits is that byte, any other "%" stays; an
// encoded "/" becomes a separator). The undecoded text when the decoded bytes are not UTF-8;
// nothing without the marker or when nothing follows it.
std::optional<std::string> extract_path_after_marker(std::string_view url, std::string_view marker);

// The three decoded segments after "://tool-attachment/" (or, failing that,
// "/tool-attachment/"), each a safe path segment; nothing for any other count or an unsafe
// segment.
std::optional<std::array<std::string, 3>> extract_tool_attachment_segments(std::string_view url);

// A file of the attachment store ($HOME/.quillop/attachments, found on every call): 404 without
// a marker, a home folder, or a file that resolves and reads as a regular file; 403 when the
// file's real location lies outside the store. Reads only the bytes it answers. Blocks: call
// on the blocking pool.
UriSchemeResponse build_attachment_response(UriSchemeRequest const& request);

// The relay of a tool attachment from the session sidecar on `port`: a GET of
// "/api/attachment/tool/" and the three segments, each percent-encoded, through `http` with no
// proxy and `timeout` for the whole exchange, no redirect followed. The sidecar's status and
// body go through with its "Content-Type" (else "application/octet-stream") and its
// "Cache-Control" when it sent one; 502 when no answer or no whole body arrived.
// Requires: `http` outlives the exchange.
boost::asio::awaitable<UriSchemeResponse> build_tool_attachment_response(
    net::HttpClient& http, std::uint16_t port, std::array<std::string, 3> segments,
    std::chrono::nanoseconds timeout);

// The MIME type by the file name's extension, without regard to ASCII case;
// "application/octet-stream" for none, one that is not UTF-8, or one not known.
std::string_view mime_from_ext(std::filesystem::path const& path);

// `status` with the one header "Access-Control-Allow-Origin: *" and no body.
UriSchemeResponse empty(int status);

// `body` answered whole (200) or, when `range` is one satisfiable range of it, as that slice
// (206 with "Content-Range"); headers in the order the webview's media loader expects.
UriSchemeResponse bytes_response(std::vector<unsigned char> body, std::string_view content_type,
                                 std::optional<std::string_view> range, std::string_view cache_control);

}  // namespace quillop::attachments::attachment_protocol

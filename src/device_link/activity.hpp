#pragma once
// The device link's side of its loopback exchanges with the sidecars: the signed GET and POST
// to their "/remote/" routes, and which port serves a session or the global sidecar.
//
// A signed request carries "X-Quillop-Remote-Signature" (see sign.hpp) over exactly the
// method, path and body bytes sent; it goes out with every proxy off through the program's
// one `HttpClient`, which adds the sidecar's caller secret itself. Failures are the texts the
// callers log, never sent to a controller.
//
// Thread-safety: every function may be called from any task at once.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quillop::net {
class HttpClient;
}  // namespace quillop::net

namespace quillop::sidecar {
struct SidecarRegistry;
}  // namespace quillop::sidecar

namespace quillop::device_link::activity {

inline constexpr std::chrono::milliseconds kSignedGetTimeout{2500};
inline constexpr std::chrono::milliseconds kSignedPostTimeout{8000};

// The whole-exchange limits of the signed requests; tests on a loaded machine widen them so
// that only a hang reaches them.
struct SignedTimeouts {
  std::chrono::milliseconds get = kSignedGetTimeout;
  std::chrono::milliseconds post = kSignedPostTimeout;
};

// GET "http://127.0.0.1:<port><path>", signed over the empty body, within `timeouts.get`. The answer
// body parsed as JSON whatever its status. Failures: "本地请求失败：" + the client's text
// when no answer came; "本地响应不是 JSON：" + the reader's text.
// Requires: `path` begins with "/" and has no query; `http` outlives the await.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> signed_get(
    net::HttpClient& http, uint16_t port, std::string path, SignedTimeouts timeouts = {});

// POST of `body` as compact JSON with sorted keys, signed over exactly that text, within
// `timeouts.post`.
// Failures as `signed_get`, the JSON test first; then a status outside 200-299 fails with
// "HTTP " + status + "：" + the answer's "error" when a string, else "本地拒绝".
boost::asio::awaitable<std::expected<boost::json::value, std::string>> signed_post(
    net::HttpClient& http, uint16_t port, std::string path, boost::json::value body,
    SignedTimeouts timeouts = {});

// `signed_post` of a body already written as compact JSON with sorted keys (`body_text`, sent
// and signed as it is), for a body too large to hold twice (an attachment's base64).
// Requires: `body_text` is such a JSON text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> signed_post_text(
    net::HttpClient& http, uint16_t port, std::string path, std::string body_text, SignedTimeouts timeouts = {});

// The port of the session's sidecar when it is registered, healthy and its process has not
// exited; otherwise nothing. Takes the registry lock briefly; never waits.
std::optional<uint16_t> live_port(sidecar::SidecarRegistry& registry, std::string const& session_id);

// The global sidecar's port while its process runs; otherwise nothing. Takes the registry
// lock briefly; never waits.
std::optional<uint16_t> global_port(sidecar::SidecarRegistry& registry);

}  // namespace quillop::device_link::activity

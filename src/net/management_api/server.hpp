#pragma once
// The management API server: HTTP/1.1 with keep-alive on 127.0.0.1 at a port the system
// chooses, and HTTP/2 without TLS for a caller that opens with the HTTP/2 preface (prior
// knowledge; see `http2.hpp`), serving an immutable `Router` on the application's runtime.
// Each connection is a task of its own; its socket, as the listener's, is close-on-exec from
// its creation, so no child process started meanwhile holds it.
//
// Every request is checked for its caller before it is routed, so an unknown path asked
// without the token is 401, not 404:
//   1. a `Host` (HTTP/2: `:authority`) other than exactly "127.0.0.1:<port>" or
//      "localhost:<port>", or none or more than one: 403 "Host not allowed" (a page in a
//      browser that resolves its own name to 127.0.0.1 reaches the port, but never with
//      this host);
//   2. any `Origin` header: 403 "Cross-origin requests are not allowed";
//   3. no `Authorization: Bearer <token>` with this launch's token: 401 "Missing or invalid
//      management API token".
// Such a refusal is sent as soon as the head has arrived, with `Connection: close` (HTTP/2:
// GOAWAY), and the connection is closed without reading any of the body. Then routing (404 /
// 405, empty bodies), a query whose names or values are not UTF-8 (400 with the code
// "invalid_request"), and for routes that read a body the content type (415) and the size
// limit (413); see `exchange.hpp` for the readers the handlers call. A refusal to a caller
// with the token drains a body it announced within the limit and keeps the connection;
// over the limit it is answered from the head, and what the caller still sends is dropped
// until it closes (at most for the write time-out). A head over
// `kHeadLimit` is answered 431, framing the parser cannot read 400, and both close the
// connection.
//
// The token is 32 bytes from the kernel's random source as 64 lower-case hex digits, made
// at start and held in memory only. It is never logged; hand it to the sidecars alone.
//
// Thread-safety: `port`, `token` and `stop` may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "net/management_api/router.hpp"
#include "net/management_api/timings.hpp"

namespace quillop::runtime {
class Runtime;
}

namespace quillop::net::management_api {

// 52,428,800 bytes: the largest request body a route reads.
inline constexpr std::size_t kBodyLimit = 50u * 1024u * 1024u;
// The largest request head, its request line and header fields together: more is answered
// 431 and the connection closed.
inline constexpr std::size_t kHeadLimit = 8u * 1024u;

struct ServerOptions {
  Timings timings{};
  std::size_t body_limit = kBodyLimit;
};

class ManagementApi {
 public:
  ManagementApi(ManagementApi const&) = delete;
  ManagementApi& operator=(ManagementApi const&) = delete;
  // Runs `stop()`.
  ~ManagementApi();

  std::uint16_t port() const;
  std::string const& token() const;

  // Stops accepting connections; connections already open end when their caller leaves,
  // at a time-out, or when the runtime stops. Idempotent.
  void stop();

 private:
  struct State;
  friend std::expected<std::unique_ptr<ManagementApi>, std::string> start_management_api(
      runtime::Runtime&, Router, ServerOptions);
  explicit ManagementApi(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Makes the token, binds 127.0.0.1:0, starts the accepting task on `runtime` without waiting
// for it, and logs "[management-api] Started on http://127.0.0.1:<port>". The errors are
// "Failed to bind management API: " or "Failed to get management API address: " followed by
// the system's text, or "Failed to create management API token: " and the system's text.
// Requires: `runtime` outlives the returned server and every connection it serves (the
// runtime's stop ends them).
std::expected<std::unique_ptr<ManagementApi>, std::string> start_management_api(
    runtime::Runtime& runtime, Router router, ServerOptions options = {});

}  // namespace quillop::net::management_api

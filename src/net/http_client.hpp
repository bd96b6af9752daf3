#pragma once
// The program's one outbound HTTP client. An exchange is an awaitable that holds a socket and
// a timer, never a thread: a sidecar turn that lasts an hour costs one watched descriptor.
//
// libcurl's multi interface does the protocol work; the client drives it from the runtime's
// io_context. Each socket curl opens is watched by the reactor (the descriptor stays curl's:
// the client never closes it), curl's single timer is one steady timer, and every call into
// curl runs on one strand of the client, because a multi handle is not thread-safe. Finished
// easy handles and their connections are kept for the next request to the same peer.
//
// A request whose method is not idempotent (POST, PATCH) always starts on a connection of its
// own: curl would otherwise send it a second time when a kept connection turns out dead.
//
// Outcomes come in three classes: `connect` (the peer was never reached),
// `exchange` (the peer may have acted but no answer head arrived: broken, closed or timed
// out), `body` (the head arrived with `status`, the body was lost, too long or timed out).
//
// Thread-safety: `request`, `stop` and `in_flight` may be called from any thread or task.
// Callbacks a request carries (`on_body_chunk`, `next_request_chunk`) run on the client's
// strand, one at a time: they must not block and must not call back into the client.
// Requires: the io_context outlives the client.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quillop::net {

// Where an exchange failed; see the header comment.
enum class FailureStage { connect, exchange, body };

struct Failure {
  FailureStage stage = FailureStage::connect;
  std::string message;  // plain text, curl's own where it has one; never a header value
  unsigned status = 0;  // set for FailureStage::body
};

struct Response {
  unsigned status = 0;
  std::string body;  // empty when the body was streamed to `on_body_chunk`
  // The final answer's header lines as sent, name and value without surrounding spaces.
  std::vector<std::pair<std::string, std::string>> headers;
};

// How a request finds its way out. A loopback target (127.0.0.0/8, ::1, localhost) is always
// reached directly, whatever is chosen, so a proxy in the environment never sees a sidecar.
enum class ProxyMode {
  direct,       // no proxy
  environment,  // http_proxy, https_proxy, ALL_PROXY and NO_PROXY as the environment has them
  explicit_url  // `Request::proxy_url`
};

struct Request {
  std::string method = "GET";
  std::string url{};                   // "http://127.0.0.1:4000/health"; see `loopback_url`
  // Complete lines without the line end: "Name: value". Nothing else is added but the
  // body's type and length (no catch-all "Accept").
  std::vector<std::string> headers{};
  // Sent with a Content-Length (also when empty). Leave empty for a request without a body.
  std::optional<std::string> body{};
  std::string content_type = "application/json";  // sent with a body only
  // The whole exchange, connection included.
  std::chrono::milliseconds deadline = std::chrono::seconds(30);
  // The connection alone; curl's own default when not set.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // A longer body is a body failure. Counted for streamed bodies too.
  std::size_t body_limit = 16u << 20;
  // `only_on_success`: an answer outside 200-299 completes at its head with an empty body,
  // so a peer that never finishes a refusal costs no time-out.
  enum class BodyReading { always, only_on_success };
  BodyReading read_body = BodyReading::always;
  ProxyMode proxy = ProxyMode::direct;
  std::string proxy_url{};  // for ProxyMode::explicit_url: "http://host:port"
  // When set, the answer's body is handed over chunk by chunk as it arrives instead of being
  // gathered into `Response::body`. Returning false stops the exchange as a body failure.
  std::function<bool(std::string_view)> on_body_chunk{};
  // Called once, when the final answer's head has arrived (`status` and `headers` set, the
  // body empty), before any body chunk. Returning false ends the exchange as a body failure
  // without reading the body.
  std::function<bool(Response const& head)> on_head{};
  // When set, the request body is pulled from it chunk by chunk (sent chunked, `body` is
  // ignored) until it gives an empty optional; an empty chunk is skipped.
  std::function<std::optional<std::string>()> next_request_chunk{};
};

class HttpClient {
 public:
  explicit HttpClient(boost::asio::io_context& io);
  HttpClient(HttpClient const&) = delete;
  HttpClient& operator=(HttpClient const&) = delete;
  // Runs `stop()`.
  ~HttpClient();

  // Sends `request` and gives its answer or where it failed. Awaitable from any coroutine on
  // the io_context; the caller resumes on its own executor.
  //
  // Cancelling the awaiting coroutine (`JoinHandle::abort`, or any terminal cancellation of
  // its slot) removes the transfer at once, closing its connection so the peer sees the
  // close, and the await throws system_error(operation_aborted), as every other wait of an
  // aborted task does.
  boost::asio::awaitable<std::expected<Response, Failure>> request(Request request);

  // Removes every transfer at once; their awaits end with a Failure "the HTTP client
  // stopped" at the stage each had reached. A request made afterwards fails at once as a
  // connect failure with the same text. Idempotent. From a thread outside the io_context it
  // returns when the transfers are gone; on one of its threads it only starts that.
  void stop();

  // Requests started and not yet answered.
  std::size_t in_flight() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// "http://127.0.0.1:<port><target>"; `target` begins with '/'.
std::string loopback_url(uint16_t port, std::string_view target);

// "200 OK", "503 Service Unavailable", ...: the status number and its standard reason phrase.
std::string status_text(unsigned status);

// Connects to 127.0.0.1:`port` within `timeout` and closes again, on the caller's executor.
// The error is the system's text ("Connection refused", ...) or "timed out".
boost::asio::awaitable<std::expected<void, std::string>> tcp_probe(uint16_t port,
                                                                   std::chrono::milliseconds timeout);

}  // namespace quillop::net

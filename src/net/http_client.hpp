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
// An answer that gives its body two different lengths has no one reading and fails as an
// `exchange` failure, its connection not kept.
//
// Every transfer is HTTP/1.1 only, over http or https, with TCP no-delay, without signals and
// without waiting for "100 Continue"; redirects are never followed (the caller decides).
//
// Thread-safety: `request`, `stop` and `in_flight` may be called from any thread or task.
// Callbacks a request carries (`on_body_chunk`, `next_request_chunk`) run on the client's
// strand, one at a time: they must not block and must not call back into the client
// (`BodyValve::resume` is the one exception: it only queues the resumption).
// Requires: the io_context and the clock outlive the client.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quillop::runtime {
class Clock;
}  // namespace quillop::runtime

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
  // The final answer's header lines as sent, name and value without surrounding spaces; a
  // folded line is joined to the value it continues. A chunked body's trailer fields are not
  // among them.
  std::vector<std::pair<std::string, std::string>> headers;
};

// How a request finds its way out. A loopback target (127.0.0.0/8, ::1, localhost) is always
// reached directly, whatever is chosen, so a proxy in the environment never sees a sidecar.
enum class ProxyMode {
  direct,       // no proxy, whatever the environment says
  environment,  // http_proxy (lower case only), https_proxy, ALL_PROXY and NO_PROXY as set
  explicit_url  // `Request::proxy_url`, with `Request::no_proxy` exempt
};

// What a streamed body's receiver answers for each chunk it is handed.
enum class ChunkAnswer {
  more,   // taken; go on reading
  pause,  // taken; read no further until the request's `BodyValve` is resumed
  stop,   // ends the exchange as a body failure
};

// Lets a slow receiver hold a streamed body back without losing it: after an `on_body_chunk`
// that answered `pause`, the transfer reads nothing from its socket (the peer's sends back up
// into TCP) until `resume` is called. The idle limit does not run while paused; the deadline
// does. Make one per request with `BodyValve::make()` and put it on the request.
//
// Thread-safety: `resume` may be called from any thread, also from inside `on_body_chunk`;
// a resume with nothing paused does nothing and is not saved for a later pause.
class BodyValve {
 public:
  static std::shared_ptr<BodyValve> make() { return std::make_shared<BodyValve>(); }
  void resume();

  // The client's side: what `resume` runs while a transfer holds the valve.
  void attach(std::function<void()> resumer);
  void detach();

 private:
  std::mutex mutex_;
  std::function<void()> resumer_;  // guarded by mutex_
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
  // The whole exchange, connection and body included; `no_deadline` for a stream that may
  // last as long as its peer keeps it alive (bound it with `idle_limit` instead).
  static constexpr std::chrono::milliseconds no_deadline{0};
  std::chrono::milliseconds deadline = std::chrono::seconds(30);
  // The connection alone; curl's own default when not set.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // A longer body is a body failure. Counted for streamed bodies too.
  std::size_t body_limit = 16u << 20;
  // `only_on_success`: an answer outside 200-299 completes at its head with an empty body,
  // so a peer that never finishes a refusal costs no time-out.
  enum class BodyReading { always, only_on_success };
  BodyReading read_body = BodyReading::always;
  // The longest silence allowed from the peer, measured on the client's clock: waiting for the
  // answer's head or for the next piece of its body. A silent peer ends the exchange as a
  // failure of the stage it had reached, "no data from the peer for <n> ms".
  std::optional<std::chrono::milliseconds> idle_limit{};
  ProxyMode proxy = ProxyMode::direct;
  // For ProxyMode::explicit_url: "http://host:port", "https://host:port" or
  // "socks5://host:port".
  std::string proxy_url{};
  // For ProxyMode::explicit_url: comma-separated hosts reached directly; names match
  // themselves and their subdomains, addresses may be CIDR ranges ("127.0.0.0/8").
  std::string no_proxy{};
  // A PEM bundle trusted instead of the system's store, and curl connect-to entries
  // ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"); both apply to outside hosts only, never to a
  // loopback target. Set from the shared settings (`OutsideNetworkSettings`).
  std::string ca_file{};
  std::vector<std::string> connect_to{};
  // When set, the answer's body is handed over chunk by chunk as it arrives instead of being
  // gathered into `Response::body`; see `ChunkAnswer`.
  std::function<ChunkAnswer(std::string_view)> on_body_chunk{};
  // Needed for `ChunkAnswer::pause`; a pause without a valve is refused as a stop.
  std::shared_ptr<BodyValve> body_valve{};
  // Called once, when the final answer's head has arrived (`status` and `headers` set, the
  // body empty), before any body chunk. Returning false ends the exchange as a body failure
  // without reading the body.
  std::function<bool(Response const& head)> on_head{};
  // When set, the request body is pulled from it chunk by chunk (sent chunked, `body` is
  // ignored) until it gives an empty optional; an empty chunk is skipped.
  std::function<std::optional<std::string>()> next_request_chunk{};
};

// A client as its callers see one: the program's one `HttpClient` under the settings that
// every request sent through it carries. Building a client means settling these (a proxy
// chosen by the user's settings, every proxy off for loopback calls); the connections stay
// the shared client's.
struct ClientSettings {
  // The default follows what the process inherits: the environment's proxy variables.
  ProxyMode proxy = ProxyMode::environment;
  std::string proxy_url{};
  std::string no_proxy{};
  // The whole exchange; the request's own deadline when not set.
  std::optional<std::chrono::milliseconds> timeout{};
  // See `Request::ca_file` and `Request::connect_to`.
  std::string ca_file{};
  std::vector<std::string> connect_to{};

  // Puts the settings on `request`.
  void apply_to(Request& request) const;
  // A request to `url` with the settings on it.
  Request request(std::string method, std::string url) const;
};

class HttpClient {
 public:
  // Idle limits are measured on `clock` (the system clock when none is given).
  explicit HttpClient(boost::asio::io_context& io);
  HttpClient(boost::asio::io_context& io, runtime::Clock& clock);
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

// `text` without the blanks HTTP puts around a field value (space, tab, CR, LF) at either end.
std::string_view trim_http_blanks(std::string_view text);

// The host of `url` as the client reads it to connect (so 127.1 and 2130706433 read as
// 127.0.0.1, an IPv6 address in brackets); empty when the URL does not parse.
std::string connect_host(std::string const& url);

// "200 OK", "503 Service Unavailable", ...: the status number and its standard reason phrase.
std::string status_text(unsigned status);

// Connects to 127.0.0.1:`port` within `timeout` and closes again, on the caller's executor.
// The error is the system's text ("Connection refused", ...) or "timed out".
boost::asio::awaitable<std::expected<void, std::string>> tcp_probe(uint16_t port,
                                                                   std::chrono::milliseconds timeout);

}  // namespace quillop::net

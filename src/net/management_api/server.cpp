#include "net/management_api/server.hpp"
#include "net/random_token.hpp"

#include "base/os_error.hpp"
#include "base/try.hpp"
#include "log/logger.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>

namespace quillop::net::management_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Shared {
  Router router;
  std::string token;
  std::string bearer;  // "Bearer " + token, compared whole
  std::string numeric_host;
  std::string named_host;
  Timings timings;
  std::size_t body_limit = kBodyLimit;
  runtime::Runtime* runtime = nullptr;
};

std::expected<std::string, std::string> make_token() {
  auto token = random_hex_token();
  if (!token) return std::unexpected("Failed to create management API token: " + token.error());
  return token;
}

// Compares in time that depends on the length alone, which is no secret: the token's length
// is fixed.
bool bearer_matches(std::string_view given, std::string const& expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

template <class Fields>
std::size_t count_field(Fields const& fields, http::field name) {
  auto [first, last] = fields.equal_range(name);
  return static_cast<std::size_t>(std::distance(first, last));
}

// The refusal of a caller this server does not serve, or none.
template <class Fields>
std::optional<Answer> check_caller(Fields const& fields, Shared const& shared) {
  if (count_field(fields, http::field::host) != 1) return plain_text(403, "Host not allowed");
  auto host = fields[http::field::host];
  if (host != shared.numeric_host && host != shared.named_host)
    return plain_text(403, "Host not allowed");
  if (count_field(fields, http::field::origin) != 0)
    return plain_text(403, "Cross-origin requests are not allowed");
  if (count_field(fields, http::field::authorization) != 1 ||
      !bearer_matches(fields[http::field::authorization], shared.bearer))
    return plain_text(401, "Missing or invalid management API token");
  return std::nullopt;
}

// The one timer of a connection. Each phase moves the deadline; the timer is set again only
// when the deadline comes before the wait already set, so a request on a busy connection
// costs no timer operation: the wait wakes at most once per bound, finds the deadline moved
// on, and sleeps until it. A deadline that passes closes the socket, which ends the
// operation pending on it as the caller's leaving would.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Requires: `socket` outlives this, and both live on `executor`'s strand.
  Deadline(asio::any_io_executor executor, tcp::socket& socket)
      : timer_(std::move(executor)),
        watch_(std::make_shared<Watch>(Watch{.socket = &socket, .timer = &timer_})) {}
  Deadline(Deadline const&) = delete;
  Deadline& operator=(Deadline const&) = delete;
  // A wake already queued finds the connection gone; the timer's end cancels the wait.
  ~Deadline() { watch_->socket = nullptr; }

  void expires_after(std::chrono::nanoseconds bound) {
    auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
    watch_->deadline = at;
    if (at < watch_->armed) arm(watch_, at);
  }
  // No bound until the next `expires_after`: a handler's own work is not timed here.
  void clear() { watch_->deadline = Clock::time_point::max(); }
  bool expired() const { return watch_->expired; }

 private:
  struct Watch {
    tcp::socket* socket = nullptr;  // null once the connection is gone
    asio::steady_timer* timer = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();  // when the wait set wakes
    bool expired = false;
  };

  static void arm(std::shared_ptr<Watch> const& watch, Clock::time_point at) {
    watch->armed = at;
    // Cancels the wait already set; its handler sees the abort and does nothing.
    watch->timer->expires_at(at);
    watch->timer->async_wait([watch](boost::system::error_code const& ec) { wake(watch, ec); });
  }

  static void wake(std::shared_ptr<Watch> const& watch, boost::system::error_code const& ec) {
    if (ec || watch->socket == nullptr) return;
    watch->armed = Clock::time_point::max();
    if (watch->deadline <= Clock::now()) {
      watch->expired = true;
      boost::system::error_code ignored;
      watch->socket->close(ignored);
      return;
    }
    if (watch->deadline != Clock::time_point::max()) arm(watch, watch->deadline);
  }

  asio::steady_timer timer_;
  std::shared_ptr<Watch> watch_;
};

struct Connection {
  tcp::socket socket;
  beast::flat_buffer buffer;
  asio::any_io_executor strand;
  Deadline deadline;
  Shared const& shared;

  // Requires: `executor` is the strand the connection's task runs on.
  Connection(tcp::socket accepted, asio::any_io_executor executor, Shared const& server)
      : socket(std::move(accepted)),
        strand(executor),
        deadline(std::move(executor), socket),
        shared(server) {}
};

enum class ReadUntil { head, message };

// Parses into `parser` what the connection's buffer already holds and reads from the socket
// only when the parser needs more, so a body that came with its head costs no further wait.
// The errors are those of Beast's own reads, `beast::error::timeout` when the deadline
// closed the socket.
template <class Parser>
asio::awaitable<boost::system::error_code> read_parsed(Connection& connection, Parser& parser,
                                                       ReadUntil until) {
  parser.eager(until == ReadUntil::message);
  auto finished = [&] {
    return until == ReadUntil::head ? parser.is_header_done() : parser.is_done();
  };
  auto& buffer = connection.buffer;
  while (!finished()) {
    if (buffer.size() != 0) {
      boost::system::error_code ec;
      auto used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used != 0) continue;
    }
    auto room = beast::read_size(buffer, 65536);
    if (room == 0) co_return http::error::buffer_overflow;
    auto space = buffer.prepare(room);
    auto [ec, n] = co_await connection.socket.async_read_some(space, use_tuple);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      boost::system::error_code end;
      parser.put_eof(end);
      if (end) co_return end;
      continue;
    }
    if (ec) co_return connection.deadline.expired() ? beast::error::timeout : ec;
    buffer.commit(n);
  }
  co_return boost::system::error_code{};
}

enum class BodyLimit { bounded, unbounded };

// Reads the rest of the body and drops it. False when the connection cannot go on: the body
// broke off, timed out, or passed `limit` when bounded.
asio::awaitable<bool> drain_body(Connection& connection,
                                 http::request_parser<http::empty_body>& head, BodyLimit limit) {
  if (head.is_done()) co_return true;
  http::request_parser<http::buffer_body> drain(std::move(head));
  drain.body_limit(boost::none);
  std::array<char, 4096> scratch;  // only ever written into
  std::size_t seen = 0;
  connection.deadline.expires_after(connection.shared.timings.body_timeout);
  while (!drain.is_done()) {
    drain.get().body().data = scratch.data();
    drain.get().body().size = scratch.size();
    auto ec = co_await read_parsed(connection, drain, ReadUntil::message);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    seen += scratch.size() - drain.get().body().size;
    if (limit == BodyLimit::bounded && seen > connection.shared.body_limit) co_return false;
  }
  co_return true;
}

struct Outcome {
  Answer answer;
  bool keep_alive = true;
};

// Waits while a handler runs for the caller's side of the connection to stir: an end or a
// reset tells the handler's notice; the caller's next request (pipelined) ends the watch
// quietly, as does the cancel the connection sends when the handler is done. Reads nothing.
// Requires: runs on the connection's strand, and touches the socket only while its wait has
// not been aborted (the connection may be gone then).
asio::awaitable<void> watch_caller(tcp::socket& socket, std::shared_ptr<DisconnectNotice> notice) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
  if (ec) co_return;
  char probe = 0;
  auto const peeked = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
    notice->notify();
}

asio::awaitable<Answer> run_handler(Route const& route, Request request) {
  std::string failure;
  try {
    co_return co_await route.handler(std::move(request));
  } catch (boost::system::system_error const& error) {
    // A stopping runtime aborts the task: nothing is left to answer.
    if (error.code() == asio::error::operation_aborted) throw;
    failure = error.what();
  } catch (std::exception const& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::unified_log(log::LogLevel::error, fmt::format("[management-api] Route {} {} failed: {}",
                                                     route.method, route.path, failure));
  co_return plain_text(500, "Internal Server Error");
}

// Everything between a request's head and its answer: the caller check, routing, the body
// rules and the handler.
asio::awaitable<Outcome> answer_request(Connection& connection,
                                        http::request_parser<http::empty_body>& head) {
  auto const& shared = connection.shared;
  auto const& message = head.get();
  bool keep_alive = message.keep_alive();
  // A caller that waits for "100 Continue" sends no body after a refusal: the connection
  // cannot be drained and goes.
  bool waits_to_send =
      !head.is_done() && beast::iequals(message[http::field::expect], "100-continue");
  auto refuse = [&](Answer answer) -> asio::awaitable<Outcome> {
    if (waits_to_send) co_return Outcome{std::move(answer), false};
    bool drained = co_await drain_body(connection, head, BodyLimit::bounded);
    co_return Outcome{std::move(answer), keep_alive && drained};
  };

  if (auto refusal = check_caller(message, shared)) {
    auto refused = refuse(std::move(*refusal));
    co_return co_await std::move(refused);
  }

  auto target = std::string_view(message.target());
  auto question = target.find('?');
  Request request;
  request.method = std::string(message.method_string());
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));

  auto match = shared.router.match(request.method, request.path);
  if (match.kind != RouteMatch::Kind::found) {
    auto refused = refuse(empty_answer(match.kind == RouteMatch::Kind::wrong_method ? 405u : 404u));
    co_return co_await std::move(refused);
  }
  Route const& route = *match.route;
  // Only a request a handler will see has its headers copied.
  request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (auto const& field : message)
    request.headers.emplace_back(field.name_string(), field.value());

  auto invite_body = [&]() -> asio::awaitable<bool> {
    if (!waits_to_send) co_return true;
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    connection.deadline.expires_after(shared.timings.write_timeout);
    auto [ec, n] = co_await asio::async_write(connection.socket, asio::buffer(go_on), use_tuple);
    co_return !ec;
  };

  if (route.body == BodyUse::none) {
    // Ignored whatever its size: it is read and dropped, never kept.
    if (!co_await invite_body()) co_return Outcome{empty_answer(400), false};
    bool drained = co_await drain_body(connection, head, BodyLimit::unbounded);
    if (!drained)
      co_return Outcome{plain_text(400, "Failed to buffer the request body: the body broke off"),
                        false};
  } else {
    auto content_type = request.header("content-type");
    if (!content_type || !is_json_content_type(*content_type)) {
      auto refused =
          refuse(plain_text(415, "Expected request with `Content-Type: application/json`"));
      co_return co_await std::move(refused);
    }
    auto too_long = plain_text(413, "Failed to buffer the request body: length limit exceeded");
    if (auto length = head.content_length(); length && *length > shared.body_limit)
      co_return Outcome{std::move(too_long), false};
    if (!co_await invite_body()) co_return Outcome{empty_answer(400), false};
    http::request_parser<http::string_body> body(std::move(head));
    body.body_limit(shared.body_limit);
    connection.deadline.expires_after(shared.timings.body_timeout);
    auto ec = co_await read_parsed(connection, body, ReadUntil::message);
    if (ec == http::error::body_limit) co_return Outcome{std::move(too_long), false};
    if (ec)
      co_return Outcome{plain_text(400, "Failed to buffer the request body: " + ec.message()),
                        false};
    request.body = body.release().body();
  }

  connection.deadline.clear();
  auto notice = std::make_shared<DisconnectNotice>();
  request.disconnect = notice;
  // A caller whose next request came with this one is plainly still there.
  auto watched = std::make_shared<runtime::Notify>();
  bool const watching = connection.buffer.size() == 0;
  if (watching)
    asio::co_spawn(connection.strand, watch_caller(connection.socket, notice),
                   [watched](std::exception_ptr) { watched->notify_one(); });
  auto answer = co_await run_handler(route, std::move(request));
  if (watching) {
    boost::system::error_code ignored;
    connection.socket.cancel(ignored);
    co_await watched->notified();
  }
  co_return Outcome{std::move(answer), keep_alive && !notice->disconnected()};
}

asio::awaitable<bool> write_answer(Connection& connection, Answer answer, unsigned version,
                                   bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  for (auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  connection.deadline.expires_after(connection.shared.timings.write_timeout);
  auto [ec, n] = co_await http::async_write(connection.socket, response, use_tuple);
  co_return !ec;
}

// Half-closes and reads what the caller still sends until it closes too (bounded by the
// write time-out), so that a refused upload sees its answer rather than a reset.
asio::awaitable<void> close_gently(Connection& connection) {
  boost::system::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.deadline.expires_after(connection.shared.timings.write_timeout);
  std::array<char, 4096> scratch;  // only ever written into
  for (;;) {
    auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
  }
  connection.socket.close(ignored);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Shared const> shared) {
  auto executor = co_await asio::this_coro::executor;
  Connection connection(std::move(socket), std::move(executor), *shared);
  for (;;) {
    http::request_parser<http::empty_body> head;
    // Body sizes are this server's decision, made per route once the head is known.
    head.body_limit(boost::none);
    connection.deadline.expires_after(shared->timings.header_timeout);
    auto ec = co_await read_parsed(connection, head, ReadUntil::head);
    if (ec) break;  // closed, idle too long, or not HTTP/1.x: nothing to answer
    auto version = head.get().version();
    // The HTTP/2 preface reads as the head "PRI * HTTP/2.0"; only HTTP/1.x is served.
    if (version != 10 && version != 11) break;
    auto outcome = co_await answer_request(connection, head);
    bool written =
        co_await write_answer(connection, std::move(outcome.answer), version, outcome.keep_alive);
    if (!written) break;
    if (!outcome.keep_alive) {
      co_await close_gently(connection);
      co_return;
    }
  }
  boost::system::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection.socket.close(ignored);
}

// Asio opens and accepts without close-on-exec: a child started meanwhile (a detector, a
// sidecar) would hold the connection open after this process is gone, and a caller would
// wait for an answer nobody can send.
void keep_from_children(int descriptor) {
  int const flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor,
                                         std::shared_ptr<Shared const> shared) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::connection_aborted) continue;  // the caller left before we took it
    if (ec) {
      log::unified_log(log::LogLevel::error,
                       "[management-api] Server error: " + base::os_error_text(ec));
      co_return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    keep_from_children(socket.native_handle());
    auto connection = serve_connection(std::move(socket), shared);
    shared->runtime->spawn(std::move(connection)).detach();
  }
}

}  // namespace

struct ManagementApi::State {
  std::shared_ptr<Shared const> shared;
  std::uint16_t port = 0;
  runtime::JoinHandle<void> accepting;
};

ManagementApi::ManagementApi(std::unique_ptr<State> state) : state_(std::move(state)) {}

ManagementApi::~ManagementApi() {
  stop();
}

std::uint16_t ManagementApi::port() const {
  return state_->port;
}

std::string const& ManagementApi::token() const {
  return state_->shared->token;
}

void ManagementApi::stop() {
  state_->accepting.abort();
}

std::expected<std::unique_ptr<ManagementApi>, std::string> start_management_api(
    runtime::Runtime& runtime, Router router, ServerOptions options) {
  QUILLOP_TRY(auto token, make_token());

  auto acceptor = std::make_shared<tcp::acceptor>(runtime.io_context());
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) keep_from_children(acceptor->native_handle());
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("Failed to bind management API: " + base::os_error_text(ec));
  auto bound = acceptor->local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    return std::unexpected("Failed to get management API address: " + base::os_error_text(ec));
  }
  auto port = bound.port();

  auto shared = std::make_shared<Shared>();
  shared->router = std::move(router);
  shared->bearer = "Bearer " + token;
  shared->token = std::move(token);
  shared->numeric_host = fmt::format("127.0.0.1:{}", port);
  shared->named_host = fmt::format("localhost:{}", port);
  shared->timings = options.timings;
  shared->body_limit = options.body_limit;
  shared->runtime = &runtime;

  auto state = std::make_unique<ManagementApi::State>();
  state->shared = shared;
  state->port = port;
  auto accepting = accept_connections(std::move(acceptor), std::move(shared));
  state->accepting = runtime.spawn(std::move(accepting));

  log::unified_log(log::LogLevel::info,
                   fmt::format("[management-api] Started on http://127.0.0.1:{}", port));
  return std::unique_ptr<ManagementApi>(new ManagementApi(std::move(state)));
}

}  // namespace quillop::net::management_api

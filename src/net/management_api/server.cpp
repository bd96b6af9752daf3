#include "net/management_api/server.hpp"

#include "base/os_error.hpp"
#include "base/try.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/crypto.h>
#include <sys/random.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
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
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("Failed to create management API token: " +
                             base::os_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    token.push_back(digits[byte >> 4]);
    token.push_back(digits[byte & 0x0f]);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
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

enum class BodyLimit { bounded, unbounded };

// Reads the rest of the body and drops it. False when the connection cannot go on: the body
// broke off, timed out, or passed `limit` when bounded.
asio::awaitable<bool> drain_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 http::request_parser<http::empty_body>& head, Shared const& shared,
                                 BodyLimit limit) {
  if (head.is_done()) co_return true;
  http::request_parser<http::buffer_body> drain(std::move(head));
  drain.body_limit(boost::none);
  std::array<char, 4096> scratch;  // only ever written into
  std::size_t seen = 0;
  stream.expires_after(shared.timings.body_timeout);
  while (!drain.is_done()) {
    drain.get().body().data = scratch.data();
    drain.get().body().size = scratch.size();
    auto [ec, n] = co_await http::async_read(stream, buffer, drain, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    seen += scratch.size() - drain.get().body().size;
    if (limit == BodyLimit::bounded && seen > shared.body_limit) co_return false;
  }
  co_return true;
}

struct Outcome {
  Answer answer;
  bool keep_alive = true;
};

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
asio::awaitable<Outcome> answer_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        http::request_parser<http::empty_body>& head,
                                        Shared const& shared) {
  auto const& message = head.get();
  bool keep_alive = message.keep_alive();
  // A caller that waits for "100 Continue" sends no body after a refusal: the connection
  // cannot be drained and goes.
  bool waits_to_send =
      !head.is_done() && beast::iequals(message[http::field::expect], "100-continue");
  auto refuse = [&](Answer answer) -> asio::awaitable<Outcome> {
    if (waits_to_send) co_return Outcome{std::move(answer), false};
    bool drained = co_await drain_body(stream, buffer, head, shared, BodyLimit::bounded);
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
  for (auto const& field : message)
    request.headers.emplace_back(field.name_string(), field.value());

  auto match = shared.router.match(request.method, request.path);
  if (match.kind != RouteMatch::Kind::found) {
    auto refused = refuse(empty_answer(match.kind == RouteMatch::Kind::wrong_method ? 405u : 404u));
    co_return co_await std::move(refused);
  }
  Route const& route = *match.route;
  auto invite_body = [&]() -> asio::awaitable<bool> {
    if (!waits_to_send) co_return true;
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(shared.timings.write_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(go_on), use_tuple);
    co_return !ec;
  };

  if (route.body == BodyUse::none) {
    // Ignored whatever its size: it is read and dropped, never kept.
    if (!co_await invite_body()) co_return Outcome{empty_answer(400), false};
    bool drained = co_await drain_body(stream, buffer, head, shared, BodyLimit::unbounded);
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
    stream.expires_after(shared.timings.body_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, body, use_tuple);
    if (ec == http::error::body_limit) co_return Outcome{std::move(too_long), false};
    if (ec)
      co_return Outcome{plain_text(400, "Failed to buffer the request body: " + ec.message()),
                        false};
    request.body = body.release().body();
  }

  auto answer = co_await run_handler(route, std::move(request));
  co_return Outcome{std::move(answer), keep_alive};
}

asio::awaitable<bool> write_answer(beast::tcp_stream& stream, Answer answer, unsigned version,
                                   bool keep_alive, Shared const& shared) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  for (auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  stream.expires_after(shared.timings.write_timeout);
  auto [ec, n] = co_await http::async_write(stream, response, use_tuple);
  co_return !ec;
}

// Half-closes and reads what the caller still sends until it closes too (bounded by the
// write time-out), so that a refused upload sees its answer rather than a reset.
asio::awaitable<void> close_gently(beast::tcp_stream& stream, Shared const& shared) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(shared.timings.write_timeout);
  std::array<char, 4096> scratch;  // only ever written into
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Shared const> shared) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> head;
    // Body sizes are this server's decision, made per route once the head is known.
    head.body_limit(boost::none);
    stream.expires_after(shared->timings.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, head, use_tuple);
    if (ec) break;  // closed, idle too long, or not HTTP/1.x: nothing to answer
    auto version = head.get().version();
    // The HTTP/2 preface reads as the head "PRI * HTTP/2.0"; only HTTP/1.x is served.
    if (version != 10 && version != 11) break;
    auto outcome = co_await answer_request(stream, buffer, head, *shared);
    bool written = co_await write_answer(stream, std::move(outcome.answer), version,
                                         outcome.keep_alive, *shared);
    if (!written) break;
    if (!outcome.keep_alive) {
      co_await close_gently(stream, *shared);
      co_return;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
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

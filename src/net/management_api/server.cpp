#include "net/management_api/server.hpp"
#include "net/random_token.hpp"

#include "base/os_error.hpp"
#include "base/send_now.hpp"
#include "base/try.hpp"
#include "log/logger.hpp"
#include "net/management_api/http2.hpp"
#include "net/management_api/serving.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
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

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <span>

namespace quillop::net::management_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using serving::Admission;
using serving::Connection;
using serving::Shared;
using serving::use_tuple;

std::expected<std::string, std::string> make_token() {
  auto token = random_hex_token();
  if (!token) return std::unexpected("Failed to create management API token: " + token.error());
  return token;
}

template <class Fields>
std::size_t count_field(Fields const& fields, http::field name) {
  auto [first, last] = fields.equal_range(name);
  return static_cast<std::size_t>(std::distance(first, last));
}

template <class Fields>
serving::CallerHead caller_head(Fields const& fields) {
  return serving::CallerHead{
      .host_count = count_field(fields, http::field::host),
      .host = fields[http::field::host],
      .origin_count = count_field(fields, http::field::origin),
      .authorization_count = count_field(fields, http::field::authorization),
      .authorization = fields[http::field::authorization],
  };
}

// The connection's next read, started once a request is in and its handler is about to run,
// when nothing of a next request has come yet. While the handler runs it watches the caller:
// an end or a reset tells the handler's notice; the caller's next request (pipelined) ends the
// watch quietly, its bytes kept for the head's parser. Once the answer is out it is the read of
// the next request's head. One read thus serves both, so an answer costs no watch to end (a
// cancelled wait is one more hand-over to the strand) and no read to start.
//
// The read takes into the connection's buffer what a read for the next head would take, and
// the one that takes its result commits it: nothing else may touch the buffer meanwhile. Its
// completion runs on the connection's strand and touches only the state it shares with this object:
// the connection may go first (a stopping runtime), and the socket's close then ends the read.
class NextRead {
 public:
  using Result = std::pair<boost::system::error_code, std::size_t>;

  // Requires: runs on the connection's strand; the connection's buffer is empty and no other
  // read of the socket is pending.
  NextRead(Connection& connection, std::shared_ptr<DisconnectNotice> notice)
      : connection_(connection), state_(std::make_shared<State>()) {
    state_->notice = std::move(notice);
    auto space = connection.buffer.prepare(beast::read_size(connection.buffer, 65536));
    auto done = [state = state_](boost::system::error_code ec, std::size_t n) {
      if (ec && ec != asio::error::operation_aborted && state->notice) state->notice->notify();
      state->notice.reset();
      if (state->waiter) {
        auto waiter = std::move(*state->waiter);
        state->waiter.reset();
        std::move(waiter)(ec, n);
        return;
      }
      state->result = Result{ec, n};
    };
    connection.socket.async_read_some(space,
                                      asio::bind_executor(connection.strand, std::move(done)));
  }
  NextRead(NextRead const&) = delete;
  NextRead& operator=(NextRead const&) = delete;
  // Leaves a read still pending to its completion, which then only drops its result.
  ~NextRead() = default;

  // The handler is done: from now on the caller's leaving is the next read's business alone.
  void stop_watching() {
    if (state_) state_->notice.reset();
  }

  // The read's result, waiting for it if it has not come; the caller commits what it read to
  // the connection's buffer. A cancellation of the waiting task ends the read (the socket's
  // pending operations are cancelled) and gives `operation_aborted`, as Asio's own reads do.
  asio::awaitable<Result> take() {
    auto state = std::exchange(state_, nullptr);
    Result result;
    if (state->result) {
      result = *state->result;
    } else {
      asio::cancellation_slot armed;
      auto token = asio::as_tuple(asio::use_awaitable);
      // The state (and with it the waiting frame) is owned by the pending read alone from
      // here: an operation dropped unrun, say at the io_context's end, takes the frame with it.
      auto wait = [&, state = std::move(state)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([socket = &connection_.socket](asio::cancellation_type_t type) {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) == asio::cancellation_type::none)
              return;
            boost::system::error_code ignored;
            socket->cancel(ignored);
          });
          armed = slot;
        }
        state->waiter.emplace(std::move(handler));
      };
      auto [ec, n] = co_await asio::async_initiate<decltype(token),
                                                   void(boost::system::error_code, std::size_t)>(
          std::move(wait), token);
      // The slot's handler points into this frame: it goes before the frame does.
      if (armed.is_connected()) armed.clear();
      result = Result{ec, n};
    }
    co_return result;
  }

 private:
  struct State {
    std::shared_ptr<DisconnectNotice> notice;  // while the handler runs
    std::optional<Result> result;              // the read's, when it came before `take`
    std::optional<asio::any_completion_handler<void(boost::system::error_code, std::size_t)>>
        waiter;
  };

  Connection& connection_;
  std::shared_ptr<State> state_;  // none once taken
};

enum class ReadUntil { head, message };

// Parses into `parser` what the connection's buffer already holds and reads from the socket
// only when the parser needs more, so a body that came with its head costs no further wait.
// The errors are those of Beast's own reads, `beast::error::timeout` when the deadline
// closed the socket.
template <class Parser>
asio::awaitable<boost::system::error_code> read_parsed(Connection& connection, Parser& parser,
                                                       ReadUntil until,
                                                       std::optional<NextRead>* started = nullptr) {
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
    NextRead::Result read;
    if (started != nullptr && started->has_value()) {
      auto taking = (*started)->take();
      read = co_await std::move(taking);
      started->reset();
    } else {
      auto room = beast::read_size(buffer, 65536);
      if (room == 0) co_return http::error::buffer_overflow;
      auto space = buffer.prepare(room);
      auto [ec, n] = co_await connection.socket.async_read_some(space, use_tuple);
      read = {ec, n};
    }
    auto [ec, n] = read;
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

// How a connection goes on after an answer.
enum class Ending {
  keep_alive,
  // The caller is known: what it still sends is read and dropped until it closes, so that a
  // refused upload sees its answer rather than a reset.
  close_gently,
  // The caller is not known, or its framing is lost: nothing more is read.
  close_now,
};

struct Outcome {
  Answer answer;
  Ending ending = Ending::keep_alive;
};

// Everything between a request's head and its answer: the admission, the body rules and the
// handler.
asio::awaitable<Outcome> answer_request(Connection& connection,
                                        http::request_parser<http::empty_body>& head,
                                        std::optional<NextRead>& next_read) {
  auto const& shared = connection.shared;
  auto const& message = head.get();
  bool const keep_alive = message.keep_alive();
  std::optional<std::uint64_t> announced;
  if (auto length = head.content_length()) announced = *length;
  bool const announced_too_long = announced && *announced > shared.body_limit;
  // A caller that waits for "100 Continue" sends no body after a refusal: the connection
  // cannot be drained and goes.
  bool const waits_to_send =
      !head.is_done() && beast::iequals(message[http::field::expect], "100-continue");

  std::optional<std::string_view> content_type;
  if (auto found = message.find(http::field::content_type); found != message.end())
    content_type = found->value();
  auto admission = serving::admit(caller_head(message), message.method_string(), message.target(),
                                  content_type, announced, shared);
  if (admission.kind == Admission::Kind::caller_refused)
    co_return Outcome{std::move(admission.refusal), Ending::close_now};
  if (admission.kind == Admission::Kind::refused) {
    if (waits_to_send || announced_too_long)
      co_return Outcome{std::move(admission.refusal), Ending::close_gently};
    bool drained = co_await drain_body(connection, head, BodyLimit::bounded);
    co_return Outcome{std::move(admission.refusal),
                      keep_alive && drained ? Ending::keep_alive : Ending::close_gently};
  }

  Route const& route = *admission.route;
  Request request = std::move(admission.request);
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
    if (!co_await invite_body()) co_return Outcome{empty_answer(400), Ending::close_gently};
    bool drained = co_await drain_body(connection, head, BodyLimit::unbounded);
    if (!drained)
      co_return Outcome{plain_text(400, "Failed to buffer the request body: the body broke off"),
                        Ending::close_gently};
  } else {
    if (!co_await invite_body()) co_return Outcome{empty_answer(400), Ending::close_gently};
    http::request_parser<http::string_body> body(std::move(head));
    body.body_limit(shared.body_limit);
    connection.deadline.expires_after(shared.timings.body_timeout);
    auto ec = co_await read_parsed(connection, body, ReadUntil::message);
    if (ec == http::error::body_limit)
      co_return Outcome{serving::body_too_long(), Ending::close_gently};
    if (ec)
      co_return Outcome{plain_text(400, "Failed to buffer the request body: " + ec.message()),
                        Ending::close_gently};
    request.body = body.release().body();
  }

  connection.deadline.clear();
  auto notice = std::make_shared<DisconnectNotice>();
  request.disconnect = notice;
  // A caller whose next request came with this one is plainly still there.
  if (connection.buffer.size() == 0) next_read.emplace(connection, notice);
  auto answer = co_await serving::run_handler(route, std::move(request));
  if (next_read) next_read->stop_watching();
  bool const stays = keep_alive && !notice->disconnected();
  co_return Outcome{std::move(answer), stays ? Ending::keep_alive : Ending::close_gently};
}

// Sends what the socket takes now, in one call, and never waits: `would_block` when it takes
// nothing.
template <class Buffers>
std::size_t send_at_once(int descriptor, Buffers const& buffers, boost::system::error_code& ec) {
  std::array<iovec, 64> pieces;
  std::size_t count = 0;
  for (auto const& piece : beast::buffers_range_ref(buffers)) {
    if (count == pieces.size()) break;
    if (piece.size() == 0) continue;
    pieces[count++] = iovec{.iov_base = const_cast<void*>(piece.data()), .iov_len = piece.size()};
  }
  auto const sent = base::send_now(descriptor, std::span<iovec const>(pieces.data(), count));
  if (sent) {
    ec = {};
    return *sent;
  }
  ec = sent.error() == EAGAIN ? boost::system::error_code(asio::error::would_block)
                              : boost::system::error_code(sent.error(), boost::system::system_category());
  return 0;
}

// Sends as much of `serializer`'s message as the socket takes now: none of the error when all
// of it went, `would_block` when the rest must wait for room.
template <class Serializer>
boost::system::error_code write_at_once(int descriptor, Serializer& serializer) {
  while (!serializer.is_done()) {
    boost::system::error_code ec;
    std::size_t sent = 0;
    serializer.next(ec, [&](boost::system::error_code& failed, auto const& buffers) {
      sent = send_at_once(descriptor, buffers, failed);
    });
    if (ec) return ec;
    serializer.consume(sent);
  }
  return {};
}

asio::awaitable<bool> write_answer(Connection& connection, Answer answer, unsigned version,
                                   Ending ending) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  for (auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(ending == Ending::keep_alive);
  response.prepare_payload();
  http::serializer<false, http::string_body> serializer(response);
  // A loopback caller's socket takes a whole answer at once: sent here, it costs no wait and
  // no hand-over back to this connection's strand; only what the socket does not take now
  // waits, bounded by the write time-out.
  auto ec = write_at_once(connection.socket.native_handle(), serializer);
  if (ec != asio::error::would_block) co_return !ec;
  connection.deadline.expires_after(connection.shared.timings.write_timeout);
  auto [written_ec, n] = co_await http::async_write(connection.socket, serializer, use_tuple);
  co_return !written_ec;
}

// Half-closes and reads what the caller still sends until it closes too (bounded by the
// write time-out).
asio::awaitable<void> close_gently(Connection& connection, std::optional<NextRead>& next_read) {
  boost::system::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.deadline.expires_after(connection.shared.timings.write_timeout);
  if (next_read) {
    auto taking = next_read->take();
    auto [ec, n] = co_await std::move(taking);
    next_read.reset();
    if (ec) {
      connection.socket.close(ignored);
      co_return;
    }
  }
  std::array<char, 4096> scratch;  // only ever written into
  for (;;) {
    auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
  }
  connection.socket.close(ignored);
}

// The answer to a head the parser could not take, or none when there is nobody to answer (the
// caller left, went quiet, or the socket failed).
std::optional<Answer> head_refusal(boost::system::error_code const& ec) {
  if (ec == http::error::header_limit) return plain_text(431, "Request header fields too large");
  static constexpr http::error malformed[] = {
      http::error::bad_line_ending,    http::error::bad_method,
      http::error::bad_target,         http::error::bad_version,
      http::error::bad_field,          http::error::bad_value,
      http::error::bad_content_length, http::error::bad_transfer_encoding,
      http::error::bad_obs_fold,       http::error::multiple_content_length,
  };
  for (auto error : malformed)
    if (ec == error) return plain_text(400, "Failed to read the request head: " + ec.message());
  return std::nullopt;
}

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Opening { http1, http2, gone };

// Reads until the connection's first bytes tell the HTTP/2 preface from anything else. An
// HTTP/1.x request differs from the preface in its first byte or soon after, so it costs no
// read of its own: what was read stays in the buffer for the head's parser.
asio::awaitable<Opening> read_opening(Connection& connection) {
  auto& buffer = connection.buffer;
  for (;;) {
    auto const* bytes = static_cast<char const*>(buffer.data().data());
    std::string_view seen(bytes, std::min(buffer.size(), kHttp2Preface.size()));
    if (!kHttp2Preface.starts_with(seen)) co_return Opening::http1;
    if (seen.size() == kHttp2Preface.size()) co_return Opening::http2;
    auto space = buffer.prepare(beast::read_size(buffer, 65536));
    auto [ec, n] = co_await connection.socket.async_read_some(space, use_tuple);
    if (ec) co_return Opening::gone;
    buffer.commit(n);
  }
}

asio::awaitable<void> serve_http1(Connection& connection) {
  auto const& shared = connection.shared;
  // Started while a handler runs; taken by the next head's read or by the gentle close.
  std::optional<NextRead> next_read;
  for (;;) {
    http::request_parser<http::empty_body> head;
    // Body sizes are this server's decision, made per route once the head is known.
    head.body_limit(boost::none);
    head.header_limit(kHeadLimit);
    connection.deadline.expires_after(shared.timings.header_timeout);
    auto ec = co_await read_parsed(connection, head, ReadUntil::head, &next_read);
    if (ec) {
      if (auto refusal = head_refusal(ec))
        co_await write_answer(connection, std::move(*refusal), 11, Ending::close_now);
      break;
    }
    auto version = head.get().version();
    // The parser takes HTTP/1.x alone; anything else it refused above.
    if (version != 10 && version != 11) break;
    auto outcome = co_await answer_request(connection, head, next_read);
    bool written =
        co_await write_answer(connection, std::move(outcome.answer), version, outcome.ending);
    if (!written) break;
    if (outcome.ending == Ending::close_gently) {
      co_await close_gently(connection, next_read);
      co_return;
    }
    if (outcome.ending == Ending::close_now) break;
  }
  serving::close_now(connection);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Shared const> shared) {
  auto executor = co_await asio::this_coro::executor;
  Connection connection(std::move(socket), std::move(executor), *shared);
  connection.deadline.expires_after(shared->timings.header_timeout);
  switch (co_await read_opening(connection)) {
    case Opening::http1:
      co_await serve_http1(connection);
      break;
    case Opening::http2:
      co_await serve_http2(connection, shared);
      break;
    case Opening::gone:
      serving::close_now(connection);
      break;
  }
}

// Takes every connection waiting on `listener`, close-on-exec from the start: a child started
// in between (a detector, a sidecar) would otherwise hold the connection open after this
// process is gone, and a caller would wait for an answer nobody can send. Asio's own accept
// cannot ask for that atomically.
asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor,
                                         std::shared_ptr<Shared const> shared) {
  for (;;) {
    int const descriptor =
        ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (descriptor < 0) {
      int const error = errno;
      if (error == EINTR) continue;
      if (error == ECONNABORTED) continue;  // the caller left before we took it
      if (error == EAGAIN || error == EWOULDBLOCK) {
        auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (!ec) continue;
        log::unified_log(log::LogLevel::error,
                         "[management-api] Server error: " + base::os_error_text(ec));
        co_return;
      }
      log::unified_log(log::LogLevel::error,
                       "[management-api] Server error: " + base::os_error_text(error));
      co_return;
    }
    tcp::socket socket(acceptor->get_executor());
    boost::system::error_code ec;
    socket.assign(tcp::v4(), descriptor, ec);
    if (ec) {
      ::close(descriptor);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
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
  // Close-on-exec from its creation, as every connection it hands out; non-blocking, since
  // the accepting task takes connections itself.
  int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (listener < 0)
    return std::unexpected("Failed to bind management API: " + base::os_error_text(errno));
  acceptor->assign(endpoint.protocol(), listener, ec);
  if (ec) ::close(listener);
  if (!ec) acceptor->native_non_blocking(true, ec);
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

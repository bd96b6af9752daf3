/*
 * Decides whether a request may run, runs its handler, and bounds how long a connection's socket
 * may stay open. `admit` works from the head alone: it checks the caller, then the route, the
 * query and, for JSON routes, the content type and announced length, and the first failed check
 * gives the answer. An admitted request goes on to `run_handler`, which turns a handler's
 * exception into a 500. `Deadline` closes the socket when time runs out, so that pending reads and
 * writes on it fail. Nothing here locks, so a connection's calls and its timer's handler must run
 * one at a time.
 */
#include "net/management_api/serving.hpp"

#include "log/logger.hpp"

#include <boost/asio/error.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <exception>

namespace quillop::net::management_api::serving {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Held by `shared_ptr` because a wait's handler may still run after the `Deadline` is gone; each
// handler keeps its own reference.
struct Deadline::Watch {
  tcp::socket* socket = nullptr;  // null once the connection is gone
  asio::steady_timer* timer = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // when the wait set wakes
  // Set before the socket is closed and not reset here, so an I/O error can be told from a
  // time-out afterwards.
  bool expired = false;
};

Deadline::Deadline(asio::any_io_executor executor, tcp::socket& socket)
    : timer_(std::move(executor)),
      watch_(std::make_shared<Watch>(Watch{.socket = &socket, .timer = &timer_})) {}

// A wait that had already elapsed may still deliver its handler without an error; the null socket
// makes `wake` return before it touches the destroyed timer or socket.
Deadline::~Deadline() {
  watch_->socket = nullptr;
}

// Moving the deadline later leaves the timer alone. With 30 s set at 0 and again at 10, the wait
// still wakes at 30, finds the deadline at 40 and arms for 40. Only an earlier deadline replaces
// the wait.
void Deadline::expires_after(std::chrono::nanoseconds bound) {
  auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
  watch_->deadline = at;
  if (at < watch_->armed) arm(watch_, at);
}

// The wait stays set; when it wakes it finds no deadline and is not renewed.
void Deadline::clear() {
  watch_->deadline = Clock::time_point::max();
}

bool Deadline::expired() const {
  return watch_->expired;
}

void Deadline::arm(std::shared_ptr<Watch> const& watch, Clock::time_point at) {
  watch->armed = at;
  // Cancels the wait already set; its handler sees the abort and does nothing.
  watch->timer->expires_at(at);
  watch->timer->async_wait([watch](boost::system::error_code const& ec) { wake(watch, ec); });
}

void Deadline::wake(std::shared_ptr<Watch> const& watch, boost::system::error_code const& ec) {
  if (ec || watch->socket == nullptr) return;
  // No wait is set now. Were the past time kept, a later `expires_after` would never be earlier
  // than it and would arm nothing.
  watch->armed = Clock::time_point::max();
  if (watch->deadline <= Clock::now()) {
    watch->expired = true;
    boost::system::error_code ignored;
    watch->socket->close(ignored);
    return;
  }
  if (watch->deadline != Clock::time_point::max()) arm(watch, watch->deadline);
}

// `deadline` keeps the address of the member `socket`, so a connection must stay where it was
// built.
Connection::Connection(tcp::socket accepted, asio::any_io_executor executor, Shared const& server)
    : socket(std::move(accepted)),
      strand(executor),
      deadline(std::move(executor), socket),
      shared(server) {}

void close_now(Connection& connection) {
  boost::system::error_code ignored;
  // The end of what was written goes out before the close; a caller still sending may then
  // see a reset, but only after the answer.
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.socket.close(ignored);
}

namespace {

// Compares in time that depends on the length alone, which is no secret: the token's length
// is fixed.
bool bearer_matches(std::string_view given, std::string const& expected) {
  // The sizes must be compared first: `CRYPTO_memcmp` reads `expected.size()` bytes from both
  // sides.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// The refusal of a caller this server does not serve, or none.
std::optional<Answer> check_caller(CallerHead const& caller, Shared const& shared) {
  if (caller.host_count != 1) return plain_text(403, "Host not allowed");
  if (caller.host != shared.numeric_host && caller.host != shared.named_host)
    return plain_text(403, "Host not allowed");
  if (caller.origin_count != 0) return plain_text(403, "Cross-origin requests are not allowed");
  if (caller.authorization_count != 1 || !bearer_matches(caller.authorization, shared.bearer))
    return plain_text(401, "Missing or invalid management API token");
  return std::nullopt;
}

Admission refused(Answer answer) {
  return Admission{.kind = Admission::Kind::refused, .refusal = std::move(answer)};
}

}  // namespace

Answer body_too_long() {
  return plain_text(413, "Failed to buffer the request body: length limit exceeded");
}

Admission admit(CallerHead const& caller, std::string_view method, std::string_view target,
                std::optional<std::string_view> content_type,
                std::optional<std::uint64_t> announced_length, Shared const& shared) {
  if (auto refusal = check_caller(caller, shared))
    return Admission{.kind = Admission::Kind::caller_refused, .refusal = std::move(*refusal)};

  // Splits at the first '?': "/a?b=1?c" gives the path "/a" and the query "b=1?c". Without one,
  // `npos` makes the path the whole target.
  auto question = target.find('?');
  Request request;
  request.method = std::string(method);
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));

  auto match = shared.router.match(request.method, request.path);
  if (match.kind != RouteMatch::Kind::found)
    return refused(empty_answer(match.kind == RouteMatch::Kind::wrong_method ? 405u : 404u));
  // A value that is not text would reach the answers' JSON as raw bytes.
  if (!query_texts_are_utf8(request.query)) {
    auto answer = json_answer(
        boost::json::object{{"code", "invalid_request"},
                            {"error", "The query string's names and values must be valid UTF-8"},
                            {"ok", false}});
    answer.status = 400;
    return refused(std::move(answer));
  }
  Route const& route = *match.route;
  if (route.body == BodyUse::json) {
    if (!content_type || !is_json_content_type(*content_type))
      return refused(plain_text(415, "Expected request with `Content-Type: application/json`"));
    // A length equal to the limit passes. A body with no announced length passes too, so its size
    // can only be checked as it is read.
    if (announced_length && *announced_length > shared.body_limit) return refused(body_too_long());
  }
  return Admission{
      .kind = Admission::Kind::admitted, .route = &route, .request = std::move(request)};
}

// `route` is held by reference across the suspension, so it must outlive the handler's run. The
// failure's text goes to the log only; the caller sees a fixed 500.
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

}  // namespace quillop::net::management_api::serving

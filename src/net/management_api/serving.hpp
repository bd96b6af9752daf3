#pragma once
// What the management API's two protocols share once a request's head is known: the server's
// settings, the deadline and state of one connection, the admission of a request (the caller
// checks, routing and the body rules a head can decide) and the handler's run. Internal to
// the server: `server.cpp` serves HTTP/1.1 with it, `http2.cpp` HTTP/2.
//
// Thread-safety: a `Connection` and its `Deadline` live on the connection's strand; `Shared`
// is immutable once the server has started.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/management_api/router.hpp"
#include "net/management_api/timings.hpp"

namespace quillop::runtime {
class Runtime;
}

namespace quillop::net::management_api::serving {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

struct Shared {
  Router router;
  std::string token;
  std::string bearer;  // "Bearer " + token, compared whole
  std::string numeric_host;
  std::string named_host;
  Timings timings;
  std::size_t body_limit = 0;
  runtime::Runtime* runtime = nullptr;
};

// The one timer of a connection. Each phase moves the deadline; the timer is set again only
// when the deadline comes before the wait already set, so a request on a busy connection
// costs no timer operation: the wait wakes at most once per bound, finds the deadline moved
// on, and sleeps until it. A deadline that passes closes the socket, which ends the
// operation pending on it as the caller's leaving would.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Requires: `socket` outlives this, and both live on `executor`'s strand.
  Deadline(boost::asio::any_io_executor executor, boost::asio::ip::tcp::socket& socket);
  Deadline(Deadline const&) = delete;
  Deadline& operator=(Deadline const&) = delete;
  // A wake already queued finds the connection gone; the timer's end cancels the wait.
  ~Deadline();

  void expires_after(std::chrono::nanoseconds bound);
  // No bound until the next `expires_after`: a handler's own work is not timed here.
  void clear();
  bool expired() const;

 private:
  struct Watch;
  static void arm(std::shared_ptr<Watch> const& watch, Clock::time_point at);
  static void wake(std::shared_ptr<Watch> const& watch, boost::system::error_code const& ec);

  boost::asio::steady_timer timer_;
  std::shared_ptr<Watch> watch_;
};

struct Connection {
  // Read and not yet parsed. Declared before the socket, so that it goes after it: a read
  // still pending into it (the next request's, started while a handler runs) is ended by the
  // socket's close before its memory goes.
  boost::beast::flat_buffer buffer;
  boost::asio::ip::tcp::socket socket;
  boost::asio::any_io_executor strand;
  Deadline deadline;
  Shared const& shared;

  // Requires: `executor` is the strand the connection's task runs on; `server` outlives it.
  Connection(boost::asio::ip::tcp::socket accepted, boost::asio::any_io_executor executor,
             Shared const& server);
};

// Closes at once, reading nothing more: what the caller still sends is never taken in. The
// kernel still delivers what was written before.
void close_now(Connection& connection);

// The headers of a request's head that say who is calling, as either protocol found them.
struct CallerHead {
  std::size_t host_count = 0;
  std::string_view host;  // the first
  std::size_t origin_count = 0;
  std::size_t authorization_count = 0;
  std::string_view authorization;  // the first
};

// What a request's head decides before any of its body is read.
struct Admission {
  enum class Kind {
    // The caller is not one this server serves: answer `refusal`, read nothing more from the
    // connection and close it.
    caller_refused,
    // Answer `refusal`; the caller is known, so its body may be drained.
    refused,
    // Read the body as `route->body` says and run the handler.
    admitted,
  };
  Kind kind = Kind::refused;
  Answer refusal{};
  Route const* route = nullptr;  // set when admitted
  Request request{};             // method, path and query; set when admitted
};

// The checks, in order: the caller (403 "Host not allowed", 403 "Cross-origin requests are
// not allowed", 401 "Missing or invalid management API token"); routing (404, 405, empty
// bodies); a query whose parameters are not UTF-8 (400, "invalid_request"); for a route that
// reads a JSON body, the content type (415) and an announced length over the limit (413).
// `content_type` is the first such header, `announced_length` the body's declared length.
Admission admit(CallerHead const& caller, std::string_view method, std::string_view target,
                std::optional<std::string_view> content_type,
                std::optional<std::uint64_t> announced_length, Shared const& shared);

// The 413 answer of a body over the limit.
Answer body_too_long();

// Runs the route's handler; an exception escaping it is logged and answered 500. A stopping
// runtime's abort passes through.
boost::asio::awaitable<Answer> run_handler(Route const& route, Request request);

}  // namespace quillop::net::management_api::serving

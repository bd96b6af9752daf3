#include "net/loopback_http.hpp"

#include "net/http_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>

namespace quillop::net::loopback_http {

namespace {

using Clock = std::chrono::steady_clock;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

int remaining_ms(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

std::expected<void, std::string> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (ready == 0) return std::unexpected(std::string("timed out"));
    return {};
  }
}

std::expected<void, std::string> connect_socket(Socket& socket, uint16_t port,
                                                Clock::time_point deadline) {
  socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return {};
  if (errno != EINPROGRESS) return std::unexpected(std::string(std::strerror(errno)));
  if (auto ready = wait_for(socket.fd, POLLOUT, deadline); !ready) return ready;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  return {};
}

}  // namespace

std::expected<void, std::string> tcp_connect(uint16_t port, std::chrono::nanoseconds timeout) {
  Socket socket;
  return connect_socket(socket, port, Clock::now() + timeout);
}

std::expected<Response, std::string> request(std::string_view method, uint16_t port,
                                             std::string_view target,
                                             std::chrono::nanoseconds timeout,
                                             std::string_view extra_headers) {
  RequestOptions options;
  options.extra_headers = extra_headers;
  options.body_limit = 1 << 20;
  auto answer = exchange(method, port, target, timeout, options);
  if (!answer) {
    if (answer.error().stage == FailureStage::connect)
      return std::unexpected("error sending request: " + answer.error().message);
    return std::unexpected(std::move(answer.error().message));
  }
  return std::move(*answer);
}

std::expected<Response, Failure> exchange(std::string_view method, uint16_t port,
                                          std::string_view target,
                                          std::chrono::nanoseconds timeout,
                                          RequestOptions const& options) {
  auto const deadline = Clock::now() + timeout;
  auto fail = [](FailureStage stage, std::string message, unsigned status = 0) {
    return std::unexpected(Failure{stage, std::move(message), status});
  };
  Socket socket;
  if (auto connected = connect_socket(socket, port, deadline); !connected)
    return fail(FailureStage::connect, connected.error());
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method,
                  target, port);
  if (options.body)
    head += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", options.content_type,
                        options.body->size());
  head += options.extra_headers;
  head += "\r\n";
  if (options.body) head += *options.body;
  size_t sent = 0;
  while (sent < head.size()) {
    ssize_t n = ::send(socket.fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto ready = wait_for(socket.fd, POLLOUT, deadline); !ready)
        return fail(FailureStage::exchange, ready.error());
      continue;
    }
    if (n < 0)
      return fail(FailureStage::exchange,
                  "error sending request: " + std::string(std::strerror(errno)));
    sent += static_cast<size_t>(n);
  }
  boost::beast::http::response_parser<boost::beast::http::string_body> parser;
  parser.body_limit(options.body_limit);
  parser.eager(true);
  auto stage = [&] { return parser.is_header_done() ? FailureStage::body : FailureStage::exchange; };
  auto status = [&] { return parser.is_header_done() ? parser.get().result_int() : 0u; };
  char buffer[4096];
  std::string unparsed;
  for (;;) {
    ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto ready = wait_for(socket.fd, POLLIN, deadline); !ready)
        return fail(stage(), ready.error(), status());
      continue;
    }
    if (n < 0) return fail(stage(), std::string(std::strerror(errno)), status());
    boost::beast::error_code error;
    if (n == 0) {
      // The parser takes an end of stream before any byte as a complete empty answer.
      if (!parser.is_header_done())
        return fail(FailureStage::exchange, "connection closed before the answer ended");
      parser.put_eof(error);
      if (error || !parser.is_done())
        return fail(FailureStage::body, "connection closed before the answer ended", status());
      break;
    }
    unparsed.append(buffer, static_cast<size_t>(n));
    while (!unparsed.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(unparsed), error);
      if (error == boost::beast::http::error::need_more) break;
      if (error) return fail(stage(), "invalid answer: " + error.message(), status());
      unparsed.erase(0, used);
      if (used == 0) break;
    }
    if (parser.is_header_done() && options.read_body == RequestOptions::BodyReading::only_on_success) {
      unsigned const code = parser.get().result_int();
      if (code < 200 || code > 299) return Response{code, {}};
    }
    if (parser.is_done()) break;
  }
  auto message = parser.release();
  return Response{message.result_int(), std::move(message.body())};
}

std::string status_text(unsigned status) { return net::status_text(status); }

}  // namespace quillop::net::loopback_http

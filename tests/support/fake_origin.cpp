/*
 * Serves HTTP/1.1 on a loopback port from one background thread, with a coroutine that accepts and
 * another for each connection. A connection carries one request: its head is parsed, its body read
 * by length or by chunks, the request recorded, and the test's handler asked for the reply. The
 * mutex guards the recorded requests, which the test's thread reads. A separate listener that
 * accepts nothing gives tests a port where connecting hangs.
 */
#include "support/fake_origin.hpp"

#include "support/refused_port.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillop::test_support {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Header names match without regard to case. The casts matter because std::tolower is undefined
// for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Expects a head that ends in a blank line, as `serve` cuts it. In "GET /a?b=1 HTTP/1.1" the
// spaces are at 3 and 10, so the target is the 6 characters from position 4.
FakeOrigin::Seen parse_head(std::string_view head) {
  FakeOrigin::Seen seen;
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto second_space = request_line.find(' ', first_space + 1);
  seen.method = std::string(request_line.substr(0, first_space));
  seen.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    // A line end right at `at` is the blank line that closes the head.
    if (end == std::string_view::npos || end == at) break;
    std::string_view line = head.substr(at, end - at);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      seen.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                std::string(trimmed(line.substr(colon + 1))));
    at = end + 2;
  }
  return seen;
}

}  // namespace

// The first match wins. A missing header and an empty one both give an empty string; `has_header`
// tells them apart.
std::string FakeOrigin::Seen::header(std::string_view name) const {
  for (auto const& [key, value] : headers)
    if (same_name(key, name)) return value;
  return {};
}

bool FakeOrigin::Seen::has_header(std::string_view name) const {
  for (auto const& [key, value] : headers)
    if (same_name(key, name)) return true;
  return false;
}

// One thread runs `io`, so the coroutines and the handler all run on it: a handler that blocks
// holds up the other connections too.
struct FakeOrigin::Impl {
  explicit Impl(Handler handler) : handler(std::move(handler)) {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system choose a free port, which is read back below.
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Spawned before the thread starts, since `run` returns at once when there is no work. The
    // socket already listens, so a client may connect before the first accept.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  // Stopping leaves waiting coroutines where they are, silent connections included. The join must
  // come before the members are destroyed, as the thread uses them.
  ~Impl() {
    io.stop();
    thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      // A coroutine of its own for each connection lets the loop go on accepting while another
      // reply is held back.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // A chunked body after its head (no trailers), decoded; nothing when the peer goes first.
  static asio::awaitable<std::optional<std::string>> read_chunks(tcp::socket& socket, std::string& buffer) {
    std::string body;
    for (;;) {
      auto [line_error, line_length] = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(buffer), "\r\n", asio::as_tuple(asio::use_awaitable));
      if (line_error) co_return std::nullopt;
      // The size line is hexadecimal and its length counts the line end: "1a\r\n" has length 4,
      // leaves "1a" and means 26 bytes.
      auto const size = std::stoul(buffer.substr(0, line_length - 2), nullptr, 16);
      buffer.erase(0, line_length);
      // The data is followed by a line end, hence the 2. For a chunk of 5 with 3 bytes already
      // buffered, 4 more are read.
      if (buffer.size() < size + 2) {
        auto [data_error, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                         asio::transfer_exactly(size + 2 - buffer.size()),
                                                         asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (data_error) co_return std::nullopt;
      }
      body += buffer.substr(0, size);
      buffer.erase(0, size + 2);
      // The chunk of size 0 ends the body, after its closing line end has been taken from the
      // buffer.
      if (size == 0) co_return body;
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    // The read may go past the blank line. `head_length` ends just after it, and what remains in
    // the buffer is the start of the body.
    auto [read_error, head_length] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    Seen seen = parse_head(std::string_view(buffer).substr(0, head_length));
    buffer.erase(0, head_length);
    std::size_t wanted = 0;
    if (auto length = seen.header("Content-Length"); !length.empty()) wanted = std::stoul(length);
    if (same_name(seen.header("Transfer-Encoding"), "chunked")) {
      auto body = co_await read_chunks(socket, buffer);
      if (!body) co_return;
      // The decoded body takes the buffer's place with `wanted` at its size, so the read by length
      // below is skipped.
      buffer = std::move(*body);
      wanted = buffer.size();
    }
    if (buffer.size() < wanted) {
      auto [body_error, n] = co_await asio::async_read(
          socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(wanted - buffer.size()),
          asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (body_error) co_return;
    }
    seen.body = buffer.substr(0, wanted);
    {
      // Recorded before the handler runs, so silent requests count too and a client that has its
      // reply finds its request listed. The lock is released first, so the handler itself may call
      // `requests`.
      std::lock_guard lock(mutex);
      seen_requests.push_back(seen);
    }
    Reply reply = handler(seen);
    if (reply.silent) {
      // This timer does not expire, so the coroutine keeps the socket open without an answer until
      // the object is destroyed.
      asio::steady_timer forever(io, asio::steady_timer::time_point::max());
      auto [ignored] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ignored;
      co_return;
    }
    std::string out = fmt::format("HTTP/1.1 {}\r\n", net::status_text(reply.status));
    bool has_length = false;
    for (auto const& [name, value] : reply.headers) {
      // A length or transfer encoding from the handler is sent as given, even if it does not fit
      // the body, and no second length is added.
      has_length =
          has_length || same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding");
      out += fmt::format("{}: {}\r\n", name, value);
    }
    // Responses with status 204 and 304 have no body, so no length is made up for them.
    if (!has_length && reply.status != 204 && reply.status != 304)
      out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    out += "Connection: close\r\n\r\n";
    out += reply.body;
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    (void)write_error;
    (void)written;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  Handler handler;
  asio::io_context io;
  // Built from `io`, so it must be declared after it.
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<Seen> seen_requests;  // guarded by mutex
};

FakeOrigin::FakeOrigin(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}
FakeOrigin::~FakeOrigin() = default;

std::uint16_t FakeOrigin::port() const {
  return impl_->port;
}

std::string FakeOrigin::url(std::string_view target) const {
  return net::loopback_url(impl_->port, target);
}

std::vector<FakeOrigin::Seen> FakeOrigin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen_requests;
}

FakeOrigin::Handler answering(FakeOrigin::Reply reply) {
  return [reply](FakeOrigin::Seen const&) { return reply; };
}

std::uint16_t dead_port() { return another_refused_port(); }

// Listens with the smallest backlog and does not accept, so the system completes a few connections
// by itself and then leaves further ones waiting.
FullListener::FullListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 0);
  // The port was left at 0 for the bind, so the chosen one is read back here, and the clients
  // connect to that address.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Connect until one attempt stays pending: the queue is then full.
  for (int i = 0; i < 16; ++i) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Kept open until the destructor, because these connections are what fills the queue.
    clients_.push_back(client);
    pollfd waiting{.fd = client, .events = POLLOUT, .revents = 0};
    // Zero means that for 200 ms the attempt neither connected nor failed; a completed connection
    // becomes writable and the loop goes on, for at most 16 attempts.
    if (::poll(&waiting, 1, 200) == 0) break;
  }
}

FullListener::~FullListener() {
  for (int client : clients_) ::close(client);
  ::close(listener_);
}

}  // namespace quillop::test_support

#include "support/fake_proxy.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <mutex>
#include <optional>
#include <thread>

namespace quillop::test_support {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// An io_context with an acceptor on 127.0.0.1 and the thread that runs it.
struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  Listener() {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
  }
  void start() {
    thread = std::thread([this] { io.run(); });
  }
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Copies `from` to `to` until `from` ends, then ends `to`'s sending side.
asio::awaitable<void> copy(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                           std::string pending) {
  if (!pending.empty()) {
    auto [error, n] = co_await asio::async_write(*to, asio::buffer(pending), use);
    if (error) co_return;
  }
  std::array<char, 16384> buffer{};
  for (;;) {
    auto [read_error, n] = co_await from->async_read_some(asio::buffer(buffer), use);
    if (n > 0) {
      auto [write_error, written] =
          co_await asio::async_write(*to, asio::buffer(buffer.data(), n), use);
      if (write_error) break;
    }
    if (read_error) break;
  }
  error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> client,
                           std::shared_ptr<tcp::socket> upstream, std::string to_upstream,
                           std::string to_client) {
  using namespace asio::experimental::awaitable_operators;
  auto up = copy(client, upstream, std::move(to_upstream));
  auto down = copy(upstream, client, std::move(to_client));
  co_await (std::move(up) && std::move(down));
}

std::optional<std::string> authority_of_absolute(std::string const& target,
                                                 std::string& origin_form) {
  if (!target.starts_with("http://")) return std::nullopt;
  auto const rest = target.substr(7);
  auto const slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  origin_form = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.find(':') == std::string::npos || authority.ends_with(']')) authority += ":80";
  return authority;
}

}  // namespace

struct FakeProxy::Impl : std::enable_shared_from_this<Impl> {
  Listener listener;
  mutable std::mutex mutex;
  std::map<std::string, uint16_t> routes;  // guarded by mutex
  std::vector<std::string> seen;           // guarded by mutex
  std::vector<std::string> heads;          // guarded by mutex

  void record(std::string line, std::optional<std::string> head = std::nullopt) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(line));
    if (head) heads.push_back(std::move(*head));
  }
  std::optional<uint16_t> route_of(std::string const& authority) const {
    std::lock_guard lock(mutex);
    auto found = routes.find(authority);
    if (found == routes.end()) return std::nullopt;
    return found->second;
  }

  asio::awaitable<std::shared_ptr<tcp::socket>> connect_to(uint16_t port) {
    auto upstream = std::make_shared<tcp::socket>(listener.io);
    auto [error] = co_await upstream->async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), use);
    if (error) co_return nullptr;
    co_return upstream;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await listener.acceptor.async_accept(use);
      if (error) co_return;
      asio::co_spawn(listener.io, serve(std::make_shared<tcp::socket>(std::move(socket))),
                     asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    std::string buffer;
    auto [error, n] = co_await asio::async_read(*client, asio::dynamic_buffer(buffer),
                                                asio::transfer_exactly(1), use);
    if (error) co_return;
    if (buffer[0] == '\x05')
      co_await serve_socks5(client);
    else
      co_await serve_http(client, std::move(buffer));
  }

  asio::awaitable<void> serve_socks5(std::shared_ptr<tcp::socket> client) {
    std::array<unsigned char, 262> bytes{};
    // The rest of the greeting: the method count and the methods.
    auto [e1, n1] = co_await asio::async_read(*client, asio::buffer(bytes.data(), 1), use);
    if (e1) co_return;
    auto [e2, n2] = co_await asio::async_read(*client, asio::buffer(bytes.data(), bytes[0]), use);
    if (e2) co_return;
    std::array<unsigned char, 2> const no_authentication = {5, 0};
    auto [e3, n3] = co_await asio::async_write(*client, asio::buffer(no_authentication), use);
    if (e3) co_return;
    // VER CMD RSV ATYP
    auto [e4, n4] = co_await asio::async_read(*client, asio::buffer(bytes.data(), 4), use);
    if (e4 || bytes[1] != 1) co_return;
    std::string host;
    if (bytes[3] == 1) {
      auto [e, n] = co_await asio::async_read(*client, asio::buffer(bytes.data(), 4), use);
      if (e) co_return;
      host = fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    } else if (bytes[3] == 3) {
      auto [e, n] = co_await asio::async_read(*client, asio::buffer(bytes.data(), 1), use);
      if (e) co_return;
      auto const length = bytes[0];
      auto [e5, n5] = co_await asio::async_read(*client, asio::buffer(bytes.data(), length), use);
      if (e5) co_return;
      host.assign(reinterpret_cast<char const*>(bytes.data()), length);
    } else {
      co_return;
    }
    auto [e6, n6] = co_await asio::async_read(*client, asio::buffer(bytes.data(), 2), use);
    if (e6) co_return;
    auto const authority = fmt::format("{}:{}", host, bytes[0] * 256 + bytes[1]);
    record("SOCKS5 " + authority);
    auto const target = route_of(authority);
    std::shared_ptr<tcp::socket> upstream;
    if (target) upstream = co_await connect_to(*target);
    std::array<unsigned char, 10> reply = {
        5, static_cast<unsigned char>(upstream ? 0 : 4), 0, 1, 0, 0, 0, 0, 0, 0};
    auto [e7, n7] = co_await asio::async_write(*client, asio::buffer(reply), use);
    if (e7 || !upstream) co_return;
    co_await pipe(client, upstream, {}, {});
  }

  asio::awaitable<void> refuse(std::shared_ptr<tcp::socket> client) {
    std::string const answer =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(answer), use);
  }

  asio::awaitable<void> serve_http(std::shared_ptr<tcp::socket> client, std::string buffer) {
    auto [error, n] =
        co_await asio::async_read_until(*client, asio::dynamic_buffer(buffer), "\r\n\r\n", use);
    if (error) co_return;
    std::string head = buffer.substr(0, n);
    std::string rest = buffer.substr(n);
    auto const line = head.substr(0, head.find("\r\n"));
    auto const first_space = line.find(' ');
    auto const second_space = line.rfind(' ');
    if (first_space == std::string::npos || second_space == first_space) co_return;
    auto const method = line.substr(0, first_space);
    auto const target = line.substr(first_space + 1, second_space - first_space - 1);
    if (method == "CONNECT") {
      record(line);
      auto const port = route_of(target);
      std::shared_ptr<tcp::socket> upstream;
      if (port) upstream = co_await connect_to(*port);
      if (!upstream) {
        co_await refuse(client);
        co_return;
      }
      co_await pipe(client, upstream, std::move(rest),
                    "HTTP/1.1 200 Connection established\r\n\r\n");
      co_return;
    }
    record(line, head);
    std::string origin_form;
    auto const authority = authority_of_absolute(target, origin_form);
    auto const port = authority ? route_of(*authority) : std::nullopt;
    std::shared_ptr<tcp::socket> upstream;
    if (port) upstream = co_await connect_to(*port);
    if (!upstream) {
      co_await refuse(client);
      co_return;
    }
    // The origin sees the origin form, as it would behind a real proxy.
    std::string forwarded =
        method + " " + origin_form + line.substr(second_space) + head.substr(line.size());
    co_await pipe(client, upstream, forwarded + rest, {});
  }
};

FakeProxy::FakeProxy() : impl_(std::make_shared<Impl>()) {
  asio::co_spawn(impl_->listener.io, impl_->accept_loop(), asio::detached);
  impl_->listener.start();
}

FakeProxy::~FakeProxy() {
  impl_->listener.stop();
}

uint16_t FakeProxy::port() const {
  return impl_->listener.port();
}

std::string FakeProxy::url(std::string const& scheme) const {
  return fmt::format("{}://127.0.0.1:{}", scheme, port());
}

void FakeProxy::route(std::string const& authority, uint16_t port) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[authority] = port;
}

std::vector<std::string> FakeProxy::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<std::string> FakeProxy::heads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heads;
}

struct CannedServer::Impl {
  Listener listener;
  std::string response;
  mutable std::mutex mutex;
  std::vector<Seen> requests;  // guarded by mutex

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await listener.acceptor.async_accept(use);
      if (error) co_return;
      asio::co_spawn(listener.io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    auto [error, n] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", use);
    if (error) co_return;
    Seen seen{buffer.substr(0, n), {}};
    buffer.erase(0, n);
    std::size_t length = 0;
    for (std::string_view name : {"Content-Length: ", "content-length: "})
      if (auto at = seen.head.find(name); at != std::string::npos)
        length = std::stoul(seen.head.substr(at + name.size()));
    if (buffer.size() < length) {
      auto [read_error, more] =
          co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                    asio::transfer_exactly(length - buffer.size()), use);
      if (read_error) co_return;
    }
    seen.body = buffer.substr(0, length);
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(seen));
    }
    co_await asio::async_write(socket, asio::buffer(response), use);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

CannedServer::CannedServer(std::string response) : impl_(std::make_shared<Impl>()) {
  impl_->response = std::move(response);
  asio::co_spawn(impl_->listener.io, impl_->accept_loop(), asio::detached);
  impl_->listener.start();
}

std::string CannedServer::status_response(unsigned status, std::string const& reason) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                     reason);
}

CannedServer::~CannedServer() {
  impl_->listener.stop();
}

uint16_t CannedServer::port() const {
  return impl_->listener.port();
}

std::vector<CannedServer::Seen> CannedServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace quillop::test_support

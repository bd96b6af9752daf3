#include "device_link/relay_socket.hpp"

#include <optional>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace quillop::device_link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto as_values = asio::as_tuple(asio::use_awaitable);

// Where to connect for `endpoint`: the first connect-to entry naming its host and port, else
// the endpoint itself.
std::pair<std::string, std::string> connect_target(RelayEndpoint const& endpoint,
                                                   std::vector<std::string> const& connect_to) {
  for (auto const& entry : connect_to) {
    // HOST:PORT:CONNECT-HOST:CONNECT-PORT; a host may be bracketed IPv6.
    std::vector<std::string> parts;
    std::string current;
    int depth = 0;
    for (char c : entry) {
      if (c == '[') ++depth;
      if (c == ']') --depth;
      if (c == ':' && depth == 0) {
        parts.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    parts.push_back(current);
    if (parts.size() != 4) continue;
    auto unbracket = [](std::string text) {
      if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        return text.substr(1, text.size() - 2);
      return text;
    };
    if (unbracket(parts[0]) != endpoint.host || parts[1] != endpoint.port) continue;
    return {parts[2].empty() ? endpoint.host : unbracket(parts[2]),
            parts[3].empty() ? endpoint.port : parts[3]};
  }
  return {endpoint.host, endpoint.port};
}

std::string host_header(RelayEndpoint const& endpoint) {
  bool const ipv6 = endpoint.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + endpoint.port;
}

OwnerEvent read_error_event(beast::error_code const& ec, websocket::close_reason const& reason) {
  if (ec == websocket::error::closed)
    return {.kind = OwnerEvent::Kind::closed, .close_code = reason.code};
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated)
    return {.kind = OwnerEvent::Kind::ended};
  return {.kind = OwnerEvent::Kind::read_failed, .text = ec.message()};
}

template <class Next>
class WebSocket final : public RelaySocket {
 public:
  template <class... Args>
  WebSocket(RelayEndpoint endpoint, Settings settings, Args&&... args)
      : endpoint_(std::move(endpoint)),
        settings_(std::move(settings)),
        ws_(std::forward<Args>(args)...) {
    // Pieces are bounded by the read loop; the whole message is not.
    ws_.read_message_max(0);
    // The upgrade carries no header of ours, not even the library's name: the token travels
    // in the query alone.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  }

  asio::awaitable<std::string> dial() override {
    auto [host, port] = connect_target(endpoint_, settings_.connect_to);
    tcp::resolver resolver(ws_.get_executor());
    auto [resolve_error, results] = co_await resolver.async_resolve(host, port, as_values);
    if (resolve_error) co_return resolve_error.message();
    auto [connect_error, connected] =
        co_await beast::get_lowest_layer(ws_).async_connect(results, as_values);
    (void)connected;
    if (connect_error) co_return connect_error.message();
    // Frames are small and answered one by one; none should wait for the previous one's ACK.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), endpoint_.host.c_str()))
        co_return std::string("TLS server name refused");
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(endpoint_.host));
      auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_values);
      if (tls_error) co_return tls_error.message();
    }
    auto [upgrade_error] =
        co_await ws_.async_handshake(host_header(endpoint_), endpoint_.target, as_values);
    if (upgrade_error) co_return upgrade_error.message();
    ws_.text(true);
    co_return std::string();
  }

  asio::awaitable<bool> write_text(std::string text) override {
    if (write_bound_) beast::get_lowest_layer(ws_).expires_after(*write_bound_);
    auto [ec, written] = co_await ws_.async_write(asio::buffer(text), as_values);
    (void)written;
    co_return !ec;
  }

  asio::awaitable<OwnerEvent> read_message(std::size_t max_bytes) override {
    beast::flat_buffer buffer;
    std::string text;
    bool oversized = false;
    do {
      auto [ec, got] = co_await ws_.async_read_some(buffer, kPiece, as_values);
      if (ec) co_return read_error_event(ec, ws_.reason());
      if (!oversized) {
        if (text.size() + got > max_bytes) {
          oversized = true;
          std::string().swap(text);
        } else {
          auto const data = buffer.data();
          text.append(static_cast<char const*>(data.data()), got);
        }
      }
      buffer.consume(got);
    } while (!ws_.is_message_done());
    if (!ws_.got_text()) co_return OwnerEvent{.kind = OwnerEvent::Kind::other};
    co_return OwnerEvent{
        .kind = OwnerEvent::Kind::text, .text = std::move(text), .oversized = oversized};
  }

  void bound_writes(std::chrono::milliseconds bound) override { write_bound_ = bound; }

  void cut() override { beast::get_lowest_layer(ws_).close(); }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;

  RelayEndpoint const endpoint_;
  Settings const settings_;
  websocket::stream<Next> ws_;
  std::optional<std::chrono::milliseconds> write_bound_;
};

// Holds the TLS context for as long as the stream that uses it.
class TlsWebSocket final : public RelaySocket {
 public:
  TlsWebSocket(asio::any_io_executor executor, RelayEndpoint endpoint, Settings settings,
               std::unique_ptr<asio::ssl::context> context)
      : context_(std::move(context)),
        socket_(std::move(endpoint), std::move(settings), beast::tcp_stream(executor), *context_) {}

  asio::awaitable<std::string> dial() override { return socket_.dial(); }
  asio::awaitable<bool> write_text(std::string text) override {
    return socket_.write_text(std::move(text));
  }
  asio::awaitable<OwnerEvent> read_message(std::size_t max_bytes) override {
    return socket_.read_message(max_bytes);
  }
  void bound_writes(std::chrono::milliseconds bound) override { socket_.bound_writes(bound); }
  void cut() override { socket_.cut(); }

 private:
  std::unique_ptr<asio::ssl::context> context_;
  WebSocket<beast::ssl_stream<beast::tcp_stream>> socket_;
};

// A socket whose dial fails at once with `reason` (the TLS context could not be made).
class RefusedSocket final : public RelaySocket {
 public:
  explicit RefusedSocket(std::string reason) : reason_(std::move(reason)) {}
  asio::awaitable<std::string> dial() override { co_return reason_; }
  asio::awaitable<bool> write_text(std::string) override { co_return false; }
  asio::awaitable<OwnerEvent> read_message(std::size_t) override {
    co_return OwnerEvent{.kind = OwnerEvent::Kind::ended};
  }
  void bound_writes(std::chrono::milliseconds) override {}
  void cut() override {}

 private:
  std::string reason_;
};

}  // namespace

std::expected<RelayEndpoint, std::string> parse_relay_address(std::string const& address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::unexpected(std::string("relay address is not a URL"));
  RelayEndpoint endpoint;
  auto const scheme = parsed->scheme();
  if (scheme == "wss")
    endpoint.tls = true;
  else if (scheme != "ws")
    return std::unexpected(std::string("relay address is not ws or wss"));
  endpoint.host = parsed->host_address();
  if (endpoint.host.empty()) return std::unexpected(std::string("relay address has no host"));
  endpoint.port = parsed->has_port() ? std::string(parsed->port()) : (endpoint.tls ? "443" : "80");
  endpoint.target = std::string(parsed->encoded_path());
  if (endpoint.target.empty()) endpoint.target = "/";
  if (parsed->has_query()) endpoint.target += "?" + std::string(parsed->encoded_query());
  return endpoint;
}

std::shared_ptr<RelaySocket> RelaySocket::create(asio::any_io_executor executor,
                                                 RelayEndpoint endpoint, Settings settings) {
  if (!endpoint.tls)
    return std::make_shared<WebSocket<beast::tcp_stream>>(std::move(endpoint), std::move(settings),
                                                          beast::tcp_stream(executor));
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (!settings.ca_file.empty())
    context->load_verify_file(settings.ca_file, ec);
  else
    context->set_default_verify_paths(ec);
  if (ec) return std::make_shared<RefusedSocket>("certificate store unusable: " + ec.message());
  return std::make_shared<TlsWebSocket>(std::move(executor), std::move(endpoint),
                                        std::move(settings), std::move(context));
}

}  // namespace quillop::device_link

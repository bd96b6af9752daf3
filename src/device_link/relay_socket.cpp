#include "device_link/relay_socket.hpp"

#include <array>
#include <optional>

#include <openssl/ssl.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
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

// A completion handler with its type erased. It keeps the original's executor and
// cancellation slot, so what runs under it runs and is cancelled as it would be. (Asio's own
// any_completion_handler cannot be posted in this Boost: its executor lacks blocking.never.)
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  template <class Handler>
  ErasedHandler(Handler handler, asio::any_io_executor const& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        call_(std::make_unique<Call<Handler>>(std::move(handler))) {}

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(Args... args) { call_.release()->invoke(std::move(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    // Frees itself before the handler runs, as Asio does with an operation's memory.
    virtual void invoke(Args... args) = 0;
  };
  template <class Handler>
  struct Call final : Base {
    explicit Call(Handler h) : handler(std::move(h)) {}
    void invoke(Args... args) override {
      Handler local(std::move(handler));
      delete this;
      std::move(local)(std::move(args)...);
    }
    Handler handler;
  };

  executor_type executor_;
  cancellation_slot_type slot_;
  std::unique_ptr<Base> call_;
};

// The bytes under the WebSocket: TCP, or TLS over TCP. The WebSocket stack is one template
// instance over this stream, whichever carries it; only the two byte streams' own reads,
// writes and teardowns are built per kind, each once, behind a type-erased handler. (Built
// once per kind over every handler the stack passes, it cost the compiler more than any
// other file of the library.)
class Transport {
 public:
  using ReadHandler = ErasedHandler<beast::error_code, std::size_t>;
  using WriteHandler = ReadHandler;
  using TeardownHandler = ErasedHandler<beast::error_code>;

  // A buffer sequence of at most kMost pieces, copied from the stack's own: a longer one is
  // cut short, which a read_some or write_some may do (the callers loop for the rest).
  template <class Buffer>
  struct Pieces {
    static constexpr std::size_t kMost = 16;
    template <class Sequence>
    explicit Pieces(Sequence const& sequence) {
      for (auto it = asio::buffer_sequence_begin(sequence);
           it != asio::buffer_sequence_end(sequence) && count < kMost; ++it)
        items[count++] = Buffer(*it);
    }
    Buffer const* begin() const { return items.data(); }
    Buffer const* end() const { return items.data() + count; }
    std::array<Buffer, kMost> items{};
    std::size_t count = 0;
  };

  virtual ~Transport() = default;
  virtual beast::tcp_stream& tcp() = 0;
  // The TLS handshake for `host` (nothing for plain TCP); an empty text on success.
  virtual asio::awaitable<std::string> secure(std::string const& host) = 0;
  virtual void read_some(Pieces<asio::mutable_buffer> buffers, ReadHandler handler) = 0;
  virtual void write_some(Pieces<asio::const_buffer> buffers, WriteHandler handler) = 0;
  virtual void teardown(beast::role_type role, TeardownHandler handler) = 0;
};

// The reads, writes and teardown both transports forward to their stream as it is.
template <class Stream>
class StreamTransport : public Transport {
 public:
  void read_some(Pieces<asio::mutable_buffer> buffers, ReadHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void write_some(Pieces<asio::const_buffer> buffers, WriteHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void teardown(beast::role_type role, TeardownHandler handler) override {
    using websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }

 protected:
  template <class... Args>
  explicit StreamTransport(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  Stream stream_;
};

class PlainTransport final : public StreamTransport<beast::tcp_stream> {
 public:
  explicit PlainTransport(asio::any_io_executor executor) : StreamTransport(std::move(executor)) {}
  beast::tcp_stream& tcp() override { return stream_; }
  asio::awaitable<std::string> secure(std::string const&) override { co_return std::string(); }
};

// Made before the TLS stream that refers to it, and destroyed after it.
struct TlsContextHolder {
  std::unique_ptr<asio::ssl::context> context;
};

class TlsTransport final : private TlsContextHolder,
                           public StreamTransport<beast::ssl_stream<beast::tcp_stream>> {
 public:
  TlsTransport(asio::any_io_executor executor, std::unique_ptr<asio::ssl::context> context)
      : TlsContextHolder{std::move(context)},
        StreamTransport(beast::tcp_stream(std::move(executor)), *TlsContextHolder::context) {}
  beast::tcp_stream& tcp() override { return stream_.next_layer(); }
  asio::awaitable<std::string> secure(std::string const& host) override {
    if (!SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str()))
      co_return std::string("TLS server name refused");
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [tls_error] = co_await stream_.async_handshake(asio::ssl::stream_base::client, as_values);
    if (tls_error) co_return tls_error.message();
    co_return std::string();
  }
};

// The stream the WebSocket stack runs on: forwards to its transport.
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit ByteStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  executor_type get_executor() noexcept { return transport_->tcp().get_executor(); }
  Transport& transport() { return *transport_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(MutableBuffers const& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, Transport::Pieces<asio::mutable_buffer> pieces) {
          transport_->read_some(pieces, Transport::ReadHandler(std::move(handler), get_executor()));
        },
        token, Transport::Pieces<asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(ConstBuffers const& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, Transport::Pieces<asio::const_buffer> pieces) {
          transport_->write_some(pieces,
                                 Transport::WriteHandler(std::move(handler), get_executor()));
        },
        token, Transport::Pieces<asio::const_buffer>(buffers));
  }

  // Found by the WebSocket stack through argument-dependent lookup: the closing handshake's
  // end, and a connection dropped on a time-out.
  template <class Handler>
  friend void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
    stream.transport_->teardown(
        role, Transport::TeardownHandler(std::forward<Handler>(handler), stream.get_executor()));
  }
  friend void beast_close_socket(ByteStream& stream) {
    beast::close_socket(stream.transport_->tcp());
  }

 private:
  std::unique_ptr<Transport> transport_;
};

class WebSocket final : public RelaySocket {
 public:
  WebSocket(RelayEndpoint endpoint, Settings settings, std::unique_ptr<Transport> transport)
      : endpoint_(std::move(endpoint)),
        settings_(std::move(settings)),
        ws_(ByteStream(std::move(transport))) {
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
    auto& stream = transport().tcp();
    auto [connect_error, connected] = co_await stream.async_connect(results, as_values);
    (void)connected;
    if (connect_error) co_return connect_error.message();
    // Frames are small and answered one by one; none should wait for the previous one's ACK.
    boost::system::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    if (auto failure = co_await transport().secure(endpoint_.host); !failure.empty())
      co_return failure;
    auto [upgrade_error] =
        co_await ws_.async_handshake(host_header(endpoint_), endpoint_.target, as_values);
    if (upgrade_error) co_return upgrade_error.message();
    ws_.text(true);
    co_return std::string();
  }

  asio::awaitable<bool> write_text(std::string text) override {
    if (write_bound_) transport().tcp().expires_after(*write_bound_);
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

  void cut() override { transport().tcp().close(); }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;

  Transport& transport() { return ws_.next_layer().transport(); }

  RelayEndpoint const endpoint_;
  Settings const settings_;
  websocket::stream<ByteStream> ws_;
  std::optional<std::chrono::milliseconds> write_bound_;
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
    return std::make_shared<WebSocket>(std::move(endpoint), std::move(settings),
                                       std::make_unique<PlainTransport>(std::move(executor)));
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (!settings.ca_file.empty())
    context->load_verify_file(settings.ca_file, ec);
  else
    context->set_default_verify_paths(ec);
  if (ec) return std::make_shared<RefusedSocket>("certificate store unusable: " + ec.message());
  return std::make_shared<WebSocket>(
      std::move(endpoint), std::move(settings),
      std::make_unique<TlsTransport>(std::move(executor), std::move(context)));
}

}  // namespace quillop::device_link

#include "device_link/relay_socket.hpp"

#include <array>
#include <deque>
#include <optional>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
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

// Completes `handler` with `args` as if by post: never inside the call that hands it over.
template <class Handler, class... Args>
void complete_later(Handler handler, Args... args) {
  auto const executor = handler.get_executor();
  asio::post(executor,
             [handler = std::move(handler), args...]() mutable { std::move(handler)(args...); });
}

// What the WebSocket stack writes, kept in order and handed to the transport one write at a
// time: bytes queued while a write is out leave together in the next one, and so do bytes
// queued while more are known to follow (see `gather`), so a burst of small frames costs a few
// system calls and segments rather than one each. A write of the stack completes once its bytes
// are queued while the queue holds at most kHighWater bytes, else once the queue has drained to
// that, so a peer that stops reading still holds the writers up. The first failed transport
// write fails every write after it.
//
// Its transport writes hold it (and the transport) until they complete, which may be after the
// socket object has gone. Runs on the stream's strand, as everything here.
class WriteQueue : public std::enable_shared_from_this<WriteQueue> {
 public:
  explicit WriteQueue(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // Queues the bytes at once: their size, or nothing and the failure of an earlier write.
  std::size_t append(Transport::Pieces<asio::const_buffer> const& pieces, beast::error_code& ec) {
    ec = failure_;
    if (failure_) return 0;
    std::size_t size = 0;
    for (auto const& piece : pieces) {
      queued_.append(static_cast<char const*>(piece.data()), piece.size());
      size += piece.size();
    }
    if (!writing_ && should_send()) start();
    return size;
  }

  // The asynchronous form, for the stack's own writes.
  void write(Transport::Pieces<asio::const_buffer> const& pieces, Transport::WriteHandler handler) {
    beast::error_code ec;
    auto const size = append(pieces, ec);
    if (ec || backlog() <= kHighWater) return complete_later(std::move(handler), ec, size);
    held_.push_back({std::move(handler), size});
  }

  // Whether a writer should wait (`when_room`) before it queues more.
  bool full() const { return !failure_ && backlog() > kHighWater; }
  bool failed() const { return static_cast<bool>(failure_); }
  // Completes `handler` once the queue is no longer full.
  void when_room(Transport::TeardownHandler handler) {
    if (!full()) return complete_later(std::move(handler), failure_);
    room_.push_back(std::move(handler));
  }

  // While the writer gathers, or while the stack still parses bytes it has received (whose
  // messages' answers are likely to follow at once), queued bytes wait before a transport write
  // starts, up to kGatherMost of them: frames written one after another leave together.
  void gather() { gathering_ = true; }
  void release() {
    gathering_ = false;
    if (!writing_ && should_send()) start();
  }
  // The stack asks the transport for more: what it had received is parsed.
  void reading() {
    parsing_ = false;
    if (!writing_ && should_send()) start();
  }
  // Bytes came in.
  void received() { parsing_ = true; }

  // Completes `handler` once every byte queued so far has been handed to the transport, or with
  // the failure that stopped it; the queue holds nothing back meanwhile.
  void when_drained(Transport::TeardownHandler handler) {
    if (failure_ || (!writing_ && queued_.empty()))
      return complete_later(std::move(handler), failure_);
    drained_.push_back(std::move(handler));
    if (!writing_) start();
  }

  // Bounds every transport write from now on, and the one out now: a write that outlasts its
  // bound closes the connection, which fails it.
  void bound_writes(std::chrono::milliseconds bound) {
    bound_ = bound;
    if (!writing_) return;
    // The stream's own time-out cannot reach a write already started.
    auto timer = std::make_shared<asio::steady_timer>(transport_->tcp().get_executor(), bound);
    timer->async_wait(
        [self = shared_from_this(), timer, write = writes_started_](beast::error_code ec) {
          if (!ec && self->writing_ && self->writes_started_ == write)
            beast::close_socket(self->transport_->tcp());
        });
  }

 private:
  static constexpr std::size_t kHighWater = 256 * 1024;
  // About one loopback segment; the wait a gathering adds stays short.
  static constexpr std::size_t kGatherMost = 16 * 1024;

  struct Held {
    Transport::WriteHandler handler;
    std::size_t size;
  };

  std::size_t backlog() const { return queued_.size() + (sending_.size() - sent_); }
  bool should_send() const {
    return !queued_.empty() &&
           (!drained_.empty() || queued_.size() >= kGatherMost || (!gathering_ && !parsing_));
  }

  void start() {
    writing_ = true;
    sending_.swap(queued_);
    queued_.clear();
    sent_ = 0;
    send_rest();
  }

  void send_rest() {
    // The stream's time-out applies to operations started after it is set, so it is set before
    // each write, when none is out.
    if (bound_) transport_->tcp().expires_after(*bound_);
    ++writes_started_;
    auto const rest = asio::const_buffer(sending_.data() + sent_, sending_.size() - sent_);
    transport_->write_some(
        Transport::Pieces<asio::const_buffer>(rest),
        Transport::WriteHandler(
            [self = shared_from_this()](beast::error_code ec, std::size_t written) {
              self->on_written(ec, written);
            },
            transport_->tcp().get_executor()));
  }

  void on_written(beast::error_code ec, std::size_t written) {
    if (ec) return fail(ec);
    sent_ += written;
    if (sent_ < sending_.size()) return send_rest();
    sending_.clear();
    sent_ = 0;
    if (should_send())
      start();
    else
      writing_ = false;
    while (!held_.empty() && backlog() <= kHighWater) {
      auto held = std::move(held_.front());
      held_.pop_front();
      complete_later(std::move(held.handler), beast::error_code{}, held.size);
    }
    if (!full()) finish_room_waits();
    if (!writing_ && queued_.empty()) finish_drains();
  }

  void fail(beast::error_code ec) {
    failure_ = ec;
    writing_ = false;
    queued_.clear();
    sending_.clear();
    sent_ = 0;
    for (auto& held : held_) complete_later(std::move(held.handler), ec, std::size_t{0});
    held_.clear();
    finish_room_waits();
    finish_drains();
  }

  void finish_room_waits() {
    auto waiting = std::move(room_);
    room_.clear();
    for (auto& handler : waiting) complete_later(std::move(handler), failure_);
  }

  void finish_drains() {
    auto drained = std::move(drained_);
    drained_.clear();
    for (auto& handler : drained) complete_later(std::move(handler), failure_);
  }

  std::shared_ptr<Transport> const transport_;
  std::optional<std::chrono::milliseconds> bound_;
  std::string queued_;   // bytes taken from the stack, not yet handed to the transport
  std::string sending_;  // bytes of the transport write that is out, `sent_` of them done
  std::size_t sent_ = 0;
  bool writing_ = false;  // a transport write is out
  bool gathering_ = false;
  bool parsing_ = false;  // the stack has bytes it received and has not finished with
  std::uint64_t writes_started_ = 0;
  beast::error_code failure_;
  std::deque<Held> held_;  // writes of the stack waiting for the queue to drain
  std::vector<Transport::TeardownHandler> room_;     // writers waiting for the queue to shrink
  std::vector<Transport::TeardownHandler> drained_;  // waiting for the queue to empty
};

// A read's handler that tells the write queue when bytes came in; runs and is cancelled as the
// handler it wraps.
struct NoteReceived {
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  executor_type get_executor() const noexcept { return handler.get_executor(); }
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return handler.get_cancellation_slot();
  }
  void operator()(beast::error_code ec, std::size_t got) {
    if (!ec && got > 0) writes->received();
    std::move(handler)(ec, got);
  }

  std::shared_ptr<WriteQueue> writes;
  Transport::ReadHandler handler;
};

// The stream the WebSocket stack runs on: reads from its transport, writes through its write
// queue.
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit ByteStream(std::shared_ptr<Transport> transport)
      : transport_(std::move(transport)), writes_(std::make_shared<WriteQueue>(transport_)) {}

  executor_type get_executor() noexcept { return transport_->tcp().get_executor(); }
  Transport& transport() { return *transport_; }
  WriteQueue& writes() { return *writes_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(MutableBuffers const& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, Transport::Pieces<asio::mutable_buffer> pieces) {
          writes_->reading();
          transport_->read_some(
              pieces,
              Transport::ReadHandler(
                  NoteReceived{writes_, Transport::ReadHandler(std::move(handler), get_executor())},
                  get_executor()));
        },
        token, Transport::Pieces<asio::mutable_buffer>(buffers));
  }

  // The stack's synchronous writer writes here: into the queue, never waiting, so it may run on
  // the strand between the stack's asynchronous operations.
  template <class ConstBuffers>
  std::size_t write_some(ConstBuffers const& buffers, beast::error_code& ec) {
    return writes_->append(Transport::Pieces<asio::const_buffer>(buffers), ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(ConstBuffers const& buffers) {
    beast::error_code ec;
    auto const written = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return written;
  }
  // Never called: the stack reads only asynchronously here, but its synchronous writer asks
  // for a stream that can also be read synchronously.
  template <class MutableBuffers>
  std::size_t read_some(MutableBuffers const&, beast::error_code& ec) {
    ec = asio::error::operation_not_supported;
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(MutableBuffers const&) {
    throw beast::system_error(asio::error::operation_not_supported);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(ConstBuffers const& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, Transport::Pieces<asio::const_buffer> pieces) {
          writes_->write(pieces, Transport::WriteHandler(std::move(handler), get_executor()));
        },
        token, Transport::Pieces<asio::const_buffer>(buffers));
  }

  // Found by the WebSocket stack through argument-dependent lookup: the closing handshake's
  // end, and a connection dropped on a time-out. The close frame may still be queued: the
  // teardown waits for it.
  template <class Handler>
  friend void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
    stream.writes_->when_drained(Transport::TeardownHandler(
        [transport = stream.transport_, role,
         handler =
             Transport::TeardownHandler(std::forward<Handler>(handler), stream.get_executor())](
            beast::error_code) mutable { transport->teardown(role, std::move(handler)); },
        stream.get_executor()));
  }
  friend void beast_close_socket(ByteStream& stream) {
    beast::close_socket(stream.transport_->tcp());
  }

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<WriteQueue> writes_;
};

class WebSocket final : public RelaySocket {
 public:
  WebSocket(RelayEndpoint endpoint, Settings settings, std::shared_ptr<Transport> transport)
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
    // A cut while the name was looked up closed no socket: the connect below would open one,
    // and a dial its owner had given up would reach the relay after all.
    if (cut_) co_return std::string(kCut);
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

  // Written synchronously into the write queue, so a burst of answers costs no round through
  // the strand per message; the wait for room is the only one.
  // (Each co_await stands in a statement of its own: g++ 12 miscompiles one inside `&&`.)
  asio::awaitable<bool> write_text(std::string text) override {
    bool const room = co_await wait_for_room();
    if (!room) co_return false;
    co_return write_queued(text);
  }

  asio::awaitable<bool> wait_for_room() override {
    if (ws_.next_layer().writes().full()) {
      bool const room_made = co_await queue_wait(&WriteQueue::when_room);
      if (!room_made) co_return false;
    }
    co_return ws_.is_open() && !ws_.next_layer().writes().failed();
  }

  bool write_text_now(std::string const& text) override {
    return !ws_.next_layer().writes().full() && write_queued(text);
  }

  asio::awaitable<bool> finish_writes() override {
    co_return co_await queue_wait(&WriteQueue::when_drained);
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

  void bound_writes(std::chrono::milliseconds bound) override {
    ws_.next_layer().writes().bound_writes(bound);
  }

  void gather_writes() override { ws_.next_layer().writes().gather(); }
  void release_writes() override { ws_.next_layer().writes().release(); }

  void cut() override {
    cut_ = true;
    transport().tcp().close();
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  static constexpr std::string_view kCut = "the connection was cut";

  Transport& transport() { return ws_.next_layer().transport(); }

  // Until the write queue calls back through `when` (once it has room, or once it has drained):
  // false when it failed meanwhile.
  asio::awaitable<bool> queue_wait(void (WriteQueue::*when)(Transport::TeardownHandler)) {
    auto wait = [this, when](auto handler) {
      (ws_.next_layer().writes().*when)(
          Transport::TeardownHandler(std::move(handler), ws_.get_executor()));
    };
    auto [ec] = co_await asio::async_initiate<decltype(as_values), void(beast::error_code)>(
        std::move(wait), as_values);
    co_return !ec;
  }

  // Into the write queue, full or not.
  bool write_queued(std::string const& text) {
    // Once the closing handshake has begun nothing more may be sent; the stack's asynchronous
    // writer would refuse the message likewise.
    if (!ws_.is_open()) return false;
    beast::error_code ec;
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }

  RelayEndpoint const endpoint_;
  Settings const settings_;
  websocket::stream<ByteStream> ws_;
  bool cut_ = false;
};

// A socket whose dial fails at once with `reason` (the TLS context could not be made).
class RefusedSocket final : public RelaySocket {
 public:
  explicit RefusedSocket(std::string reason) : reason_(std::move(reason)) {}
  asio::awaitable<std::string> dial() override { co_return reason_; }
  asio::awaitable<bool> write_text(std::string) override { co_return false; }
  bool write_text_now(std::string const&) override { return false; }
  asio::awaitable<bool> wait_for_room() override { co_return false; }
  asio::awaitable<bool> finish_writes() override { co_return false; }
  asio::awaitable<OwnerEvent> read_message(std::size_t) override {
    co_return OwnerEvent{.kind = OwnerEvent::Kind::ended};
  }
  void bound_writes(std::chrono::milliseconds) override {}
  void gather_writes() override {}
  void release_writes() override {}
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
                                       std::make_shared<PlainTransport>(std::move(executor)));
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (!settings.ca_file.empty())
    context->load_verify_file(settings.ca_file, ec);
  else
    context->set_default_verify_paths(ec);
  if (ec) return std::make_shared<RefusedSocket>("certificate store unusable: " + ec.message());
  return std::make_shared<WebSocket>(
      std::move(endpoint), std::move(settings),
      std::make_shared<TlsTransport>(std::move(executor), std::move(context)));
}

}  // namespace quillop::device_link

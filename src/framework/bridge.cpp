#include "framework/bridge.hpp"

#include "base/send_now.hpp"
#include "framework/outflow.hpp"
#include "framework/unix_socket.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::framework {
namespace asio = boost::asio;
using Stream = asio::local::stream_protocol;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// A read buffer that grew past this for one long line is given back once it is empty.
constexpr std::size_t kKeptReadCapacity = 1024 * 1024;
// Frames handed to one gathered write.
constexpr std::size_t kFramesPerWrite = 64;

// The bridge's sockets have a reactor thread of their own. On the runtime's pool a request
// woke one worker to read the socket and often another to run the connection's strand; here
// the thread that reads a line answers it, as a plain socket server would. Made on first use
// and never torn down: answers are delivered from any thread, at any time (after a bridge has
// closed too), and a partly written one posts to this context.
}  // namespace

asio::io_context& bridge_reactor() {
  static asio::io_context* const context = [] {
    auto* made = new asio::io_context(1);
    std::thread([made] {
      pthread_setname_np(pthread_self(), "quillop-bridge");
      auto const keep_running = asio::make_work_guard(*made);
      for (;;) {
        try {
          made->run();
          return;
        } catch (std::exception const& failure) {
          std::fprintf(stderr, "[bridge] a handler failed: %s\n", failure.what());
        } catch (...) {
          std::fprintf(stderr, "[bridge] a handler failed\n");
        }
      }
    }).detach();
    return made;
  }();
  return *context;
}

std::string answer_frame(std::string_view id_text, Answer const& answer) {
  std::string frame;
  if (answer.ok && answer.bytes) {
    auto const& bytes = *answer.bytes;
    frame = fmt::format(R"({{"id":{},"ok":true,"bytes":"{}"}})", id_text,
                        text::base64_encode(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size())));
  } else if (answer.ok && answer.text) {
    // Our writer's text is one whole JSON value: it goes in unread.
    constexpr std::string_view head = R"({"id":)";
    constexpr std::string_view middle = R"(,"ok":true,"result":)";
    auto const text = answer.text->text();
    // Room for the line end too, which a frame queued whole gets.
    frame.reserve(head.size() + id_text.size() + middle.size() + text.size() + 2);
    frame.append(head).append(id_text).append(middle).append(text).push_back('}');
  } else {
    frame = fmt::format(R"({{"id":{},"ok":{},"{}":{}}})", id_text, answer.ok, answer.ok ? "result" : "error",
                        boost::json::serialize(answer.value));
  }
  return frame;
}

namespace {

// Live connections, so that shutting the bridge down can wait for them to be gone.
struct ConnectionCount {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t live = 0;
};

// Why `id` cannot be echoed exactly, or nothing. Integers beyond 64 bits, fractions and
// exponents arrive as doubles, whose written form is not the one sent (1e400 is infinite).
std::optional<std::string> id_fault(boost::json::value const& id) {
  switch (id.kind()) {
    case boost::json::kind::string:
      // Only a line refused for its bytes is read leniently enough to give such an id; sent
      // back, it would make the refusal a line that is not UTF-8 either.
      if (!text::is_valid_utf8(id.get_string())) return "`id` must be UTF-8 text";
      return std::nullopt;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::null:
      return std::nullopt;
    case boost::json::kind::double_:
      return "`id` must be a string or an integer of at most 64 bits (a fraction, an exponent or a "
             "larger integer cannot be echoed exactly)";
    default:
      return "`id` must be a string or an integer";
  }
}

// A request line read as JSON; `fault` names why it is refused (empty when it is not),
// `value` holds what could be read (a line refused for its bytes is still read leniently, so
// its answer can carry its id).
struct ReadLine {
  boost::json::value value;
  std::string fault;
};

ReadLine read_request(boost::json::parser& parser, std::string_view line) {
  boost::system::error_code ec;
  parser.reset();
  auto const consumed = parser.write(line.data(), line.size(), ec);
  if (!ec) return {parser.release(), {}};
  ReadLine read;
  auto lenient = [&](std::string_view text) {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    boost::system::error_code ignored;
    read.value = boost::json::parse(text, ignored, {}, options);
  };
  if (line.starts_with(kByteOrderMark)) {
    read.fault = "the line begins with a byte-order mark";
    lenient(line.substr(kByteOrderMark.size()));
  } else if (auto utf8 = text::utf8_fault_text(line)) {
    read.fault = "the line is not UTF-8: " + *utf8;
    lenient(line);
  } else {
    read.fault = fmt::format("{} at byte {}", ec.message(), consumed);
  }
  return read;
}

// A client. Its socket's executor is the bridge's reactor thread, which serialises the
// reader, the gathered writes and the close (the comments below call it the strand). A frame may also be written straight from the sending thread when
// nothing else waits to go out (the usual answer then takes no hop to the strand).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Stream::socket socket, AppHandle app, std::shared_ptr<Outflow> outflow,
             std::shared_ptr<ConnectionCount> count, runtime::Clock& clock)
      : socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        app_(std::move(app)),
        outflow_(std::move(outflow)),
        count_(std::move(count)),
        clock_(clock) {
    std::lock_guard lock(count_->mutex);
    ++count_->live;
  }
  ~Connection() {
    {
      std::lock_guard lock(count_->mutex);
      --count_->live;
    }
    count_->changed.notify_all();
    // A client's queue and read buffer may have been large; give the pages back.
    ::malloc_trim(0);
  }

  void start() {
    asio::co_spawn(socket_.get_executor(), read_loop(shared_from_this()), [](std::exception_ptr failure) {
      if (failure) std::fprintf(stderr, "[bridge] a connection's reader failed\n");
    });
  }

  // Thread-safe: one frame (a line without its end) for this client.
  void send(std::string_view frame) { deliver(frame, false, nullptr); }

  // Closes once the frames already queued are written, so an answer sent just before the
  // bridge shuts down (the reply to a quit, say) still reaches its client. On the strand.
  void close_when_written() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (writing_) {
        closing_ = true;
        return;
      }
    }
    close();
  }

  Stream::socket::executor_type executor() { return socket_.get_executor(); }

 private:
  // Queues or writes `frame`; `answer` marks the answer of a request this client sent. When
  // `owned` holds the frame, what the socket does not take at once is queued by moving it
  // rather than copying (a long answer would otherwise be copied whole).
  void deliver(std::string_view frame, bool answer, std::string* owned) {
    bool start_writer = false;
    bool finished = false;
    bool failed = false;
    bool newly_congested = false;
    std::size_t overflow = 0;
    {
      std::lock_guard lock(mutex_);
      if (answer) --in_flight_;
      if (closed_ || dropping_) return;
      std::size_t sent = 0;
      if (outgoing_.empty()) {
        auto const written = write_now(frame);
        if (written < 0) {
          failed = dropping_ = true;
        } else {
          sent = static_cast<std::size_t>(written);
          written_total_ += sent;
          finished = sent == frame.size() + 1 && request_side_done();
        }
      }
      if (!failed && sent < frame.size() + 1) {
        std::size_t const left = frame.size() + 1 - sent;
        if (pending_bytes_ > 0 && pending_bytes_ + left > bridge_max_pending_bytes) {
          overflow = pending_bytes_;
          dropping_ = true;
        } else {
          std::string rest;
          if (owned != nullptr && sent < frame.size()) {
            // Only a frame that meets an empty queue is written in part; it becomes the
            // queue's front, its written part skipped through `front_written_`.
            if (outgoing_.empty()) front_written_ = sent;
            rest = std::move(*owned);
          } else if (sent < frame.size()) {
            rest.assign(frame.substr(sent));
          }
          rest.push_back('\n');
          pending_bytes_ += left;
          outgoing_.push_back(std::move(rest));
          if (!congested_ && pending_bytes_ > bridge_outbound_limit) {
            congested_ = true;
            outflow_->congest();
            newly_congested = !watching_;
            watching_ = true;
          }
          if (!writing_) writing_ = start_writer = true;
        }
      }
    }
    if (overflow) {
      log::unified_log(log::LogLevel::warn,
                       fmt::format("[bridge] a client left {} bytes unread; disconnected", overflow));
    }
    if (failed || finished || overflow) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
      return;
    }
    if (newly_congested) watch_stuck();
    if (start_writer) asio::post(socket_.get_executor(), [self = shared_from_this()] { self->write_next(); });
  }

  // Writes what the socket takes now of `frame` and its line end: the bytes written, or -1
  // when the socket has failed. Under `mutex_`, which keeps the descriptor open meanwhile.
  ssize_t write_now(std::string_view frame) {
    char end = '\n';
    iovec const parts[2] = {{const_cast<char*>(frame.data()), frame.size()}, {&end, 1}};
    auto const sent = base::send_now(fd_, parts);
    if (sent) return static_cast<ssize_t>(*sent);
    return sent.error() == EAGAIN ? 0 : -1;
  }

  // Under `mutex_`: nothing more will be asked and nothing is left to answer or send.
  bool request_side_done() const { return read_closed_ && in_flight_ == 0 && outgoing_.empty(); }

  // On the strand.
  void write_next() {
    std::vector<asio::const_buffer> buffers;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      // The queue only grows at its back meanwhile, which leaves its front elements in place.
      for (std::size_t i = 0; i < outgoing_.size() && i < kFramesPerWrite; ++i)
        buffers.emplace_back(asio::buffer(outgoing_[i]) + (i == 0 ? front_written_ : 0));
    }
    socket_.async_write_some(buffers, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      self->written(ec, n);
    });
  }

  // On the strand: the socket took `n` bytes from the queue's front.
  void written(boost::system::error_code ec, std::size_t n) {
    bool more = false;
    bool finish = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (!ec) {
        pending_bytes_ -= n;
        written_total_ += n;
        n += front_written_;
        while (!outgoing_.empty() && n >= outgoing_.front().size()) {
          n -= outgoing_.front().size();
          outgoing_.pop_front();
        }
        front_written_ = n;
        if (congested_ && pending_bytes_ <= bridge_outbound_limit / 2) {
          congested_ = false;
          outflow_->relieve();
        }
        more = !outgoing_.empty();
        if (!more) {
          writing_ = false;
          finish = closing_ || request_side_done();
        }
      }
    }
    if (ec || finish) return close();
    if (more) write_next();
  }

  // On the strand.
  void close() {
    std::shared_ptr<Connection> held;
    std::deque<std::string> dropped;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      if (congested_) {
        congested_ = false;
        outflow_->relieve();
      }
      boost::system::error_code ignored;
      socket_.shutdown(Stream::socket::shutdown_both, ignored);
      socket_.close(ignored);
      dropped.swap(outgoing_);
      pending_bytes_ = front_written_ = 0;
      held = std::move(keep_alive_);
    }
    stop_watch_->emit(asio::cancellation_type::terminal);
  }

  // Drops the client when it takes nothing for a whole patience while it stays congested.
  // One watch at a time; the close cancels its sleep, so none outlives the connection.
  void watch_stuck() {
    auto watch = [](std::weak_ptr<Connection> weak, runtime::Clock& clock) -> asio::awaitable<void> {
      std::optional<std::uint64_t> seen;
      for (;;) {
        std::size_t waiting = 0;
        {
          auto self = weak.lock();
          if (!self) co_return;
          std::lock_guard lock(self->mutex_);
          if (self->closed_ || !self->congested_) {
            self->watching_ = false;
            co_return;
          }
          if (self->written_total_ == seen) waiting = self->pending_bytes_;
          seen = self->written_total_;
        }
        if (waiting) {
          log::unified_log(log::LogLevel::warn,
                           fmt::format("[bridge] a client took nothing for {} s with {} bytes waiting; disconnected",
                                       bridge_stuck_patience.count(), waiting));
          if (auto self = weak.lock()) self->close();
          co_return;
        }
        co_await clock.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(bridge_stuck_patience));
      }
    };
    // Started on the strand, where the close emits the cancellation.
    asio::post(socket_.get_executor(), [self = shared_from_this(), watch] {
      // The completion handler holds the signal: the watch's frame clears its slot when it
      // ends, which may be after the connection itself is gone.
      asio::co_spawn(self->socket_.get_executor(), watch(self->weak_from_this(), self->clock_),
                     asio::bind_cancellation_slot(self->stop_watch_->slot(),
                                                  [signal = self->stop_watch_](std::exception_ptr) {}));
    });
  }

  // On the strand: the client sent its last request. The connection stays until the requests
  // in flight are answered and everything queued is written.
  void end_of_requests() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      read_closed_ = true;
      if (!request_side_done() || writing_) {
        keep_alive_ = shared_from_this();
        return;
      }
    }
    close();
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    std::string buffer;
    // The limit is the line's without its end: the buffer has room for a CR LF beyond it.
    constexpr std::size_t kLineEndRoom = 2;
    for (;;) {
      auto [ec, length] = co_await asio::async_read_until(self->socket_,
                                                          asio::dynamic_buffer(buffer, bridge_max_line_bytes + kLineEndRoom),
                                                          '\n', asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        // A last line without its end is a request too.
        if (buffer.size() > bridge_max_line_bytes) break;
        if (!buffer.empty()) self->handle_line(buffer);
        self->end_of_requests();
        co_return;
      }
      if (ec) break;
      std::string_view line(buffer.data(), length - 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > bridge_max_line_bytes) break;
      if (!line.empty()) self->handle_line(line);
      buffer.erase(0, length);
      if (buffer.empty() && buffer.capacity() > kKeptReadCapacity) std::string().swap(buffer);
    }
    self->close();
  }

  // On the strand.
  void handle_line(std::string_view line) {
    auto read = read_request(parser_, line);
    std::string id_text = "null";
    auto refuse = [&](std::string_view reason) {
      send(fmt::format(R"({{"id":{},"ok":false,"error":{}}})", id_text,
                       boost::json::serialize(boost::json::string_view(fmt::format("invalid request: {}", reason)))));
    };
    auto* object = read.value.if_object();
    boost::json::value* given_id = object ? object->if_contains("id") : nullptr;
    std::optional<std::string> bad_id = given_id ? id_fault(*given_id) : std::nullopt;
    if (given_id && !bad_id) id_text = boost::json::serialize(*given_id);
    if (!read.fault.empty()) return refuse(read.fault);
    if (!object) return refuse("a request is a JSON object");
    if (bad_id) return refuse(*bad_id);
    auto* command = object->if_contains("cmd");
    if (!command || !command->is_string()) return refuse("`cmd` must be a string");
    boost::json::value args = boost::json::object();
    if (auto* given = object->if_contains("args")) args = std::move(*given);
    // A script may speak for another window (a popup's own calls); the interface's main
    // window otherwise.
    std::string window_label = "main";
    if (auto* given = object->if_contains("window")) {
      if (!given->is_string()) return refuse("`window` must be a string");
      window_label = std::string(given->as_string());
    }

    {
      std::lock_guard lock(mutex_);
      ++in_flight_;
    }
    std::weak_ptr<Connection> weak = shared_from_this();
    Resolver resolver([weak, id_text = std::move(id_text)](Answer answer) {
      auto self = weak.lock();
      if (!self) return;
      std::string frame = answer_frame(id_text, answer);
      self->deliver(frame, true, &frame);
    });
    app_.invoke(Invocation{std::string(command->as_string()), std::move(args), std::move(resolver), std::move(window_label)});
  }

  Stream::socket socket_;
  int const fd_;
  AppHandle app_;
  std::shared_ptr<Outflow> const outflow_;
  std::shared_ptr<ConnectionCount> count_;
  runtime::Clock& clock_;
  boost::json::parser parser_;  // the reader's, on the strand

  // Lock order: the bridge's connection list, then this, then the outflow.
  std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<std::string> outgoing_;
  std::size_t pending_bytes_ = 0;   // queued and not yet taken by the socket
  std::size_t front_written_ = 0;   // bytes of the queue's front already taken
  std::uint64_t written_total_ = 0;
  std::size_t in_flight_ = 0;  // requests read and not yet answered
  bool watching_ = false;  // a stuck watch runs
  bool writing_ = false;  // the strand owns the queue's front (a gathered write is on its way)
  bool congested_ = false;
  bool read_closed_ = false;
  bool closed_ = false;
  bool dropping_ = false;  // a close is on its way to the strand; nothing more is taken
  bool closing_ = false;
  std::shared_ptr<Connection> keep_alive_;  // set while a half-closed client waits for answers
  // On the strand; shared with the running watch, whose frame outlives a dropped connection.
  std::shared_ptr<asio::cancellation_signal> stop_watch_ = std::make_shared<asio::cancellation_signal>();
};

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  Impl(AppHandle app, std::filesystem::path socket_path, runtime::Clock& clock)
      : app(std::move(app)),
        socket_path(std::move(socket_path)),
        clock(clock),
        outflow(this->app.try_state<Outflow>()),
        acceptor(bridge_reactor().get_executor()) {
    // An application built without one still bounds its clients; nobody then waits on it.
    if (!outflow) outflow = std::make_shared<Outflow>();
  }

  // Accepts with close-on-exec set by the accepting call itself, so no child started meanwhile
  // inherits a client's connection.
  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec] = co_await self->acceptor.async_wait(Stream::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
      if (ec) continue;
      int fd = ::accept4(self->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      if (!unix_socket::peer_is_same_user(fd)) {
        ::close(fd);
        continue;
      }
      Stream::socket socket(bridge_reactor().get_executor());
      socket.assign(Stream(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      auto connection = std::make_shared<Connection>(std::move(socket), self->app, self->outflow, self->count, self->clock);
      {
        std::lock_guard lock(self->mutex);
        if (self->closed) co_return;
        std::erase_if(self->connections, [](auto const& weak) { return weak.expired(); });
        self->connections.push_back(connection);
      }
      connection->start();
    }
  }

  void broadcast(EmittedEvent const& event) {
    boost::json::object frame;
    frame["event"] = event.name;
    frame["payload"] = event.payload;
    if (!event.target.empty()) frame["target"] = event.target;
    auto text = boost::json::serialize(frame);
    std::lock_guard lock(mutex);
    if (closed) return;
    for (auto const& weak : connections)
      if (auto connection = weak.lock()) connection->send(text);
  }

  // Closes the acceptor and every client, then waits (boundedly) until the last connection
  // is gone. Requires: not on the bridge's own thread.
  void shut_down() {
    std::vector<std::weak_ptr<Connection>> clients;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      clients.swap(connections);
    }
    // The wait below may give up before the strand runs this: the work then outlives this
    // frame, so it owns its promise and keeps the bridge's state alive.
    auto acceptor_closed = std::make_shared<std::promise<void>>();
    auto closed_future = acceptor_closed->get_future();
    asio::post(acceptor.get_executor(), [self = shared_from_this(), acceptor_closed] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
      acceptor_closed->set_value();
    });
    closed_future.wait_for(bridge_shutdown_patience);
    for (auto const& weak : clients)
      if (auto connection = weak.lock()) asio::post(connection->executor(), [connection] { connection->close_when_written(); });
    clients.clear();
    std::unique_lock lock(count->mutex);
    count->changed.wait_for(lock, bridge_shutdown_patience, [&] { return count->live == 0; });
    struct stat now {};
    if (::stat(socket_path.c_str(), &now) == 0 && now.st_ino == inode) ::unlink(socket_path.c_str());
  }

  AppHandle app;
  std::filesystem::path socket_path;
  runtime::Clock& clock;
  std::shared_ptr<Outflow> outflow;
  Stream::acceptor acceptor;
  std::shared_ptr<ConnectionCount> count = std::make_shared<ConnectionCount>();
  ino_t inode = 0;
  std::mutex mutex;
  std::vector<std::weak_ptr<Connection>> connections;
  bool closed = false;
};

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::open(AppHandle app, std::filesystem::path socket_path,
                                                                 runtime::Clock& clock) {
  auto impl = std::make_shared<Impl>(app, socket_path, clock);
  auto bound = unix_socket::bind_private(socket_path);
  if (!bound) return std::unexpected(bound.error());
  struct stat placed {};
  if (::stat(socket_path.c_str(), &placed) == 0) impl->inode = placed.st_ino;
  if (::listen(*bound, 64) != 0) {
    ::close(*bound);
    return std::unexpected(fmt::format("cannot listen on {}", socket_path.string()));
  }
  boost::system::error_code ec;
  impl->acceptor.assign(Stream(), *bound, ec);
  if (!ec) impl->acceptor.non_blocking(true, ec);
  if (ec) {
    ::close(*bound);
    return std::unexpected(ec.message());
  }
  std::weak_ptr<Impl> weak = impl;
  app.events().add_sink([weak](EmittedEvent const& event) {
    if (auto alive = weak.lock()) alive->broadcast(event);
  });
  asio::co_spawn(impl->acceptor.get_executor(), Impl::accept_loop(impl), [](std::exception_ptr failure) {
    if (failure) std::fprintf(stderr, "[bridge] the acceptor failed\n");
  });
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::~Bridge() { impl_->shut_down(); }

}  // namespace quillop::framework

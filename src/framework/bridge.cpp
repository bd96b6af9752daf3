#include "framework/bridge.hpp"

#include "framework/unix_socket.hpp"
#include "runtime/runtime.hpp"
#include "text/base64.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::framework {
namespace asio = boost::asio;
using Stream = asio::local::stream_protocol;

namespace {

// Live connections, so that shutting the bridge down can wait for them to be gone.
struct ConnectionCount {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t live = 0;
};

// A client. Its socket's executor is a strand of its own: the reader, the writes and every
// posted frame run there, one at a time.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Stream::socket socket, AppHandle app, std::shared_ptr<ConnectionCount> count)
      : socket_(std::move(socket)), app_(std::move(app)), count_(std::move(count)) {
    std::lock_guard lock(count_->mutex);
    ++count_->live;
  }
  ~Connection() {
    {
      std::lock_guard lock(count_->mutex);
      --count_->live;
    }
    count_->changed.notify_all();
  }

  void start() {
    asio::co_spawn(socket_.get_executor(), read_loop(shared_from_this()), [](std::exception_ptr failure) {
      if (failure) std::fprintf(stderr, "[bridge] a connection's reader failed\n");
    });
  }

  // Thread-safe: queues one frame (a line without its end) for this client.
  void send(std::string frame) {
    frame.push_back('\n');
    asio::post(socket_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      if (self->closed_) return;
      self->pending_bytes_ += frame.size();
      if (self->pending_bytes_ > bridge_max_pending_bytes) return self->close();
      self->outgoing_.push_back(std::move(frame));
      if (self->outgoing_.size() == 1) self->write_next();
    });
  }

  // Closes once the frames already queued are written, so an answer sent just before the
  // bridge shuts down (the reply to a quit, say) still reaches its client.
  void close_when_written() {
    if (closed_) return;
    if (outgoing_.empty()) return close();
    closing_ = true;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(Stream::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Stream::socket::executor_type executor() { return socket_.get_executor(); }

 private:
  void write_next() {
    asio::async_write(socket_, asio::buffer(outgoing_.front()), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->pending_bytes_ -= self->outgoing_.front().size();
      self->outgoing_.pop_front();
      if (!self->outgoing_.empty()) return self->write_next();
      if (self->closing_) self->close();
    });
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    std::string buffer;
    for (;;) {
      auto [ec, length] = co_await asio::async_read_until(
          self->socket_, asio::dynamic_buffer(buffer, bridge_max_line_bytes), '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string line = buffer.substr(0, length - 1);
      buffer.erase(0, length);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) self->handle_line(line);
    }
    self->close();
  }

  void handle_line(std::string const& line) {
    boost::system::error_code ec;
    auto request = boost::json::parse(line, ec);
    boost::json::value id = nullptr;
    auto refuse = [&](std::string reason) {
      boost::json::object frame;
      frame["id"] = id;
      frame["ok"] = false;
      frame["error"] = fmt::format("invalid request: {}", reason);
      send(boost::json::serialize(frame));
    };
    if (ec) return refuse(ec.message());
    if (!request.is_object()) return refuse("a request is a JSON object");
    auto& object = request.as_object();
    if (auto* given = object.if_contains("id")) id = *given;
    auto* command = object.if_contains("cmd");
    if (!command || !command->is_string()) return refuse("`cmd` must be a string");
    boost::json::value args = boost::json::object();
    if (auto* given = object.if_contains("args")) args = *given;

    std::weak_ptr<Connection> weak = shared_from_this();
    Resolver resolver([weak, id](Answer answer) {
      auto self = weak.lock();
      if (!self) return;
      boost::json::object frame;
      frame["id"] = id;
      frame["ok"] = answer.ok;
      if (answer.ok && answer.bytes) {
        auto const& bytes = *answer.bytes;
        frame["bytes"] = text::base64_encode(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
      } else {
        frame[answer.ok ? "result" : "error"] = std::move(answer.value);
      }
      self->send(boost::json::serialize(frame));
    });
    app_.invoke(Invocation{std::string(command->as_string()), std::move(args), std::move(resolver), "main"});
  }

  Stream::socket socket_;
  AppHandle app_;
  std::shared_ptr<ConnectionCount> count_;
  // Guarded by the strand.
  std::deque<std::string> outgoing_;
  std::size_t pending_bytes_ = 0;
  bool closed_ = false;
  bool closing_ = false;
};

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  Impl(AppHandle app, std::filesystem::path socket_path, runtime::Runtime& runtime)
      : app(std::move(app)), socket_path(std::move(socket_path)), runtime(runtime), acceptor(runtime.make_strand()) {}

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(self->runtime.make_strand(), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
      if (ec) continue;
      if (!unix_socket::peer_is_same_user(socket.native_handle())) continue;
      auto connection = std::make_shared<Connection>(std::move(socket), self->app, self->count);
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
  // is gone. Requires: not on a runtime thread.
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
  runtime::Runtime& runtime;
  Stream::acceptor acceptor;
  std::shared_ptr<ConnectionCount> count = std::make_shared<ConnectionCount>();
  ino_t inode = 0;
  std::mutex mutex;
  std::vector<std::weak_ptr<Connection>> connections;
  bool closed = false;
};

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::open(AppHandle app, std::filesystem::path socket_path,
                                                                 runtime::Runtime& runtime) {
  auto impl = std::make_shared<Impl>(app, socket_path, runtime);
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

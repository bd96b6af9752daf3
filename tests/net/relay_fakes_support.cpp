/*
 * Plays an HTTP/1.1 server on one background thread that runs all its coroutines, while test
 * threads steer and observe it. For each connection serve reads a request, asks the handler for a
 * reply, records the request and has send_reply write the answer, then repeats or keeps the
 * connection as an open stream. The streams are touched only on that thread, so push and
 * end_streams post their work there; the records and counters sit behind mutex_ and change through
 * note, which wakes waiting tests.
 */
#include "net/relay_fakes_support.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>

namespace quillop::net::test_fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Tries two spellings of the name; stoul stops at the carriage return, so "Content-Length: 12"
// gives 12. On nullopt serve reads no body.
std::optional<std::size_t> content_length(std::string const& head) {
  for (auto const* name : {"Content-Length: ", "content-length: "}) {
    auto at = head.find(name);
    if (at != std::string::npos) return std::stoul(head.substr(at + std::string_view(name).size()));
  }
  return std::nullopt;
}

}  // namespace

char pattern_byte(std::uint64_t index) {
  // A 64-bit mix of the index: no short period, cheap to compute.
  std::uint64_t x = (index / 8) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  // Eight neighbouring indexes share one mixed word and take its bytes from the lowest up: index
  // 13 lies in block 1 and takes byte 5, a shift by 40.
  return static_cast<char>(x >> ((index % 8) * 8));
}

std::string pattern_bytes(std::uint64_t offset, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = pattern_byte(offset + i);
  return out;
}

struct FakeOrigin::Stream {
  explicit Stream(tcp::socket s)
      : socket(std::move(s)), wake(socket.get_executor(), asio::steady_timer::time_point::max()) {}
  tcp::socket socket;
  // Never expires by itself; cancelling it is the signal that queue or ending has changed.
  asio::steady_timer wake;
  // Needs a container whose push_back leaves references to its elements valid, as a deque does,
  // because push may append while the front is being written.
  std::deque<std::string> queue;  // framed chunks to write
  bool ending = false;
};

FakeOrigin::FakeOrigin(Handler handler) : handler_(std::move(handler)) {
  acceptor_.open(tcp::v4());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the system pick a free port, which can be read back only after the bind.
  acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, since run returns at once when the context has no work.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeOrigin::~FakeOrigin() {
  io_.stop();
  thread_.join();
}

std::string FakeOrigin::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, target);
}

std::vector<SeenRequest> FakeOrigin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeOrigin::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t FakeOrigin::closed_unread() const {
  std::lock_guard lock(mutex_);
  return closed_unread_;
}

bool FakeOrigin::wait_for_requests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return requests_.size() >= count; });
}

// The counter is never lowered, so count includes streams that have already ended.
bool FakeOrigin::wait_for_streams(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return open_streams_ >= count; });
}

bool FakeOrigin::wait_for_closed_unread(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return closed_unread_ >= count; });
}

void FakeOrigin::note(std::function<void()> change) {
  {
    std::lock_guard lock(mutex_);
    change();
  }
  changed_.notify_all();
}

void FakeOrigin::push(std::string bytes) {
  // The length is hexadecimal: "abcd" becomes 4, CRLF, abcd, CRLF. The bytes must not be empty, as
  // a chunk of length 0 marks the end of the body.
  asio::post(io_, [this, framed = fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes)] {
    for (auto& stream : streams_) {
      stream->queue.push_back(framed);
      stream->wake.cancel();
    }
  });
}

void FakeOrigin::end_streams() {
  asio::post(io_, [this] {
    for (auto& stream : streams_) {
      stream->ending = true;
      stream->wake.cancel();
    }
    // Each serve still holds its own pointer, so a stream lives until its last chunk is written;
    // later pushes no longer reach it.
    streams_.clear();
  });
}

asio::awaitable<void> FakeOrigin::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(kTuple);
    if (error) co_return;
    socket.set_option(tcp::no_delay(true));
    note([this] { ++accepted_; });
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<bool> FakeOrigin::send_reply(tcp::socket& socket, FakeReply const& reply) {
  std::string head = reply.status_line + "\r\n";
  for (auto const& line : reply.headers) head += line + "\r\n";
  bool const chunked = reply.stream || reply.framing == FakeReply::Framing::chunked;
  if (chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += fmt::format("Content-Length: {}\r\n",
                        reply.announce.value_or(reply.body.size() + reply.generated));
  head += "\r\n";
  auto [head_error, _] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
  if (head_error) co_return false;
  if (reply.hold_body) {
    // The client sends nothing more while it waits: a readable socket is its close.
    co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    note([this] { ++closed_unread_; });
    co_return false;
  }
  auto send = [&](std::string const& bytes) -> asio::awaitable<bool> {
    // With chunked framing an empty piece would be written as the last chunk and end the body
    // early.
    if (bytes.empty()) co_return true;
    std::string framed = chunked ? fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes) : bytes;
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(framed), kTuple);
    co_return !error;
  };
  if (!co_await send(reply.body)) co_return false;
  constexpr std::size_t kPiece = 256 * 1024;
  for (std::uint64_t sent = 0; sent < reply.generated;) {
    // The count already sent is also the pattern offset, so the pieces join without a seam: 600000
    // bytes go out as 262144, 262144 and 75712.
    auto const count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, reply.generated - sent));
    if (!co_await send(pattern_bytes(sent, count))) co_return false;
    sent += count;
  }
  if (reply.stream) co_return true;
  if (chunked) {
    auto [error, n] =
        co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), kTuple);
    if (error) co_return false;
  }
  co_return true;
}

asio::awaitable<void> FakeOrigin::serve(tcp::socket socket) {
  std::string buffer;
  for (;;) {
    auto [error, n] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kTuple);
    if (error) co_return;
    SeenRequest seen{buffer.substr(0, buffer.find("\r\n")), buffer.substr(0, n), {}};
    // The read may have gone past the blank line; what remains is the start of the body or of the
    // next request.
    buffer.erase(0, n);
    if (auto length = content_length(seen.head)) {
      if (buffer.size() < *length) {
        auto [body_error, m] =
            co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                      asio::transfer_exactly(*length - buffer.size()), kTuple);
        if (body_error) co_return;
      }
      seen.body = buffer.substr(0, *length);
      buffer.erase(0, *length);
    }
    auto reply = handler_(seen);
    // Recorded before the reply is sent, so a test that has its answer also finds the request.
    note([&] { requests_.push_back(seen); });
    if (!co_await send_reply(socket, reply)) co_return;
    if (!reply.stream) continue;

    auto stream = std::make_shared<Stream>(std::move(socket));
    streams_.push_back(stream);
    note([this] { ++open_streams_; });
    for (;;) {
      while (!stream->queue.empty()) {
        auto [write_error, m] =
            co_await asio::async_write(stream->socket, asio::buffer(stream->queue.front()), kTuple);
        stream->queue.pop_front();
        if (write_error) co_return;
      }
      // Tested only once the queue is empty, so chunks pushed before end_streams still go out
      // ahead of the last one.
      if (stream->ending) break;
      stream->wake.expires_at(asio::steady_timer::time_point::max());
      // Nothing suspends between the checks above and this wait, so on the single thread no push
      // can slip in unnoticed. The cancellation arrives as an error value, which is ignored, and
      // the loop looks at the queue again.
      co_await stream->wake.async_wait(kTuple);
    }
    co_await asio::async_write(stream->socket, asio::buffer(std::string_view("0\r\n\r\n")), kTuple);
    co_return;
  }
}

}  // namespace quillop::net::test_fakes

#pragma once
// A scripted HTTP/1.1 peer on an ephemeral 127.0.0.1 port, with its own thread, for the relay
// tests: an origin (fixed or generated bodies, announced or chunked, repeated headers, open
// event streams the test writes to) and, answering absolute-form request lines, a logging
// proxy. It records every request it reads.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillop::net::test_fakes {

// How long a test waits for something that happens at once on a healthy machine; it bounds a
// hang, not a timing.
inline constexpr std::chrono::seconds kPatience{20};

struct SeenRequest {
  std::string line;  // "GET /x HTTP/1.1", or "GET http://outside.test/ HTTP/1.1" at a proxy
  std::string head;  // every line of the head, the request line included
  std::string body;
};

// Byte `index` of the generated bodies: not periodic within a few MiB, so a lost or
// repeated piece changes a digest.
char pattern_byte(std::uint64_t index);
std::string pattern_bytes(std::uint64_t offset, std::size_t count);

struct FakeReply {
  std::string status_line = "HTTP/1.1 200 OK";
  std::vector<std::string> headers{};  // "Name: value", sent as given
  std::string body{};                  // sent first
  std::uint64_t generated = 0;         // then this many bytes of `pattern_byte`
  enum class Framing {
    length,   // Content-Length of the whole body (or `announce`)
    chunked,  // Transfer-Encoding: chunked
  };
  Framing framing = Framing::length;
  std::optional<std::uint64_t> announce{};  // a Content-Length other than the body's
  // Sends the head and then waits for the client to close, sending no body byte.
  bool hold_body = false;
  // A chunked answer left open after `body`: `FakeOrigin::push` writes to it.
  bool stream = false;
};

class FakeOrigin {
 public:
  using Handler = std::function<FakeReply(SeenRequest const&)>;
  explicit FakeOrigin(Handler handler);
  ~FakeOrigin();
  FakeOrigin(FakeOrigin const&) = delete;
  FakeOrigin& operator=(FakeOrigin const&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><target>".
  std::string url(std::string_view target) const;

  std::vector<SeenRequest> requests() const;
  std::size_t accepted() const;
  // Answers held by `hold_body` whose client closed before any body byte was sent.
  std::size_t closed_unread() const;
  bool wait_for_requests(std::size_t count) const;
  bool wait_for_streams(std::size_t count) const;
  bool wait_for_closed_unread(std::size_t count) const;

  // Writes `bytes` as one chunk to every open stream, in call order.
  void push(std::string bytes);
  // Ends every open stream with the last chunk and closes it.
  void end_streams();

 private:
  struct Stream;
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<bool> send_reply(boost::asio::ip::tcp::socket& socket,
                                          FakeReply const& reply);
  void note(std::function<void()> change);

  Handler const handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<Stream>> streams_;  // on io_'s thread

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_.
  std::vector<SeenRequest> requests_;
  std::size_t accepted_ = 0;
  std::size_t open_streams_ = 0;
  std::size_t closed_unread_ = 0;

  std::thread thread_;
};

}  // namespace quillop::net::test_fakes

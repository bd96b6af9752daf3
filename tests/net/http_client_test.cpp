/*
 * Runs HttpClient against small scripted servers on loopback and checks both sides: the bytes that
 * reached the server and the answer or failure the caller got. A FakeServer parses and records a
 * request on its own thread before it acts on it, so a test can read the record as soon as its
 * exchange is over. Tests that need a transfer in mid-flight spawn it, wait for the server's
 * record of it, and then abort, stop, resume or advance a manual clock. The idle-limit tests put
 * that clock in the client's hands, so a minute of silence takes no real minute.
 */
#include "net/http_client.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/refused_port.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quillop::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// How long a test waits for something that happens at once on a healthy machine; it bounds a
// hang, not a timing.
constexpr auto patience = 20s;

// A keep-alive HTTP/1.1 server on an ephemeral 127.0.0.1 port, with its own thread. It records
// every request (head, and the body decoded from its length or its chunks) and then acts as
// its mode says.
class FakeServer {
 public:
  // The mode is fixed for the server's life and applies to all its connections; what differs
  // between requests comes from the per-connection and first-request state kept in serve().
  enum class Mode {
    answer,             // sends `reply`
    hold,               // sends `reply` once `release()` is called; notes a peer that closes first
    close_before_head,  // closes without a word
    stream,             // sends `chunks` as a chunked body, one write each
    answer_once,        // answers a connection's first request, drops it at the second
    // Sends `reply` to the first request it serves; a later request on that connection gets
    // `chunks[0]` and one on any other connection `chunks[1]`.
    first_then_kept,
  };

  // A timer set to the latest possible time does not run out by itself, so the waits on gate_ end
  // through the cancel in release(). The socket listens before the constructor returns: a client
  // may connect at once, even if the thread has not reached its first accept.
  explicit FakeServer(Mode mode, std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                      std::vector<std::string> chunks = {})
      : mode_(mode), reply_(std::move(reply)), chunks_(std::move(chunks)), gate_(io_, asio::steady_timer::time_point::max()) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system choose a free port, so servers in one test or in parallel runs do not
    // collide; the number is read back once the socket is bound.
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return without waiting for held or idle connections. The join has to come
  // before the members go, as the thread uses them until then.
  ~FakeServer() {
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return port_; }
  std::string url(std::string_view target) const { return loopback_url(port_, target); }

  // Posted to the server's thread, which alone touches gate_ and released_. The cancel wakes the
  // connections that wait now, and the flag lets those that come later pass without waiting; it is
  // not set back.
  void release() {
    asio::post(io_, [this] {
      released_ = true;
      gate_.cancel();
    });
  }

  // The head keeps its closing blank line. The body is the payload alone, so a chunked request and
  // one with a length compare alike.
  struct Seen {
    std::string head;
    std::string body;
  };
  // Returns a copy, so a test can look through it while the server goes on recording.
  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts connections, not requests: three requests with a count of 1 were sent over one kept
  // connection.
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // Connections the peer closed while an answer was held.
  bool wait_for_closes(std::size_t count) {
    // The count runs from the server's start, so waiting for 2 means two closes in all. The answer
    // is false once patience has run out.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return closed_while_held_ >= count; });
  }
  // True as soon as the request is recorded, which is before any answer to it. In hold mode this
  // tells a test that its transfer is out and waiting.
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return requests_.size() >= count; });
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      // Each connection is served by a coroutine of its own, so one that is held does not keep
      // others from being accepted. All of them share the server's single thread.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // The name has to include its colon and blank, and it is matched by case. The first match counts
  // and the number ends at the first character that is no digit: "Content-Length: 5, 10" gives 5,
  // while "content-length: 10" gives nothing.
  static std::optional<std::size_t> header_number(std::string const& head, std::string_view name) {
    auto at = head.find(name);
    if (at == std::string::npos) return std::nullopt;
    return std::stoul(head.substr(at + name.size()));
  }

  // Reads exactly `count` more bytes after `buffer`'s first `used`.
  static asio::awaitable<bool> fill(tcp::socket& socket, std::string& buffer, std::size_t count) {
    // An earlier read may have brought part of the body along with the head, so `count` is the
    // size the buffer has to reach: with 3 bytes there and 10 wanted, 7 are read. Waiting for 10
    // more would hang.
    if (buffer.size() < count) {
      auto [error, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                  asio::transfer_exactly(count - buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
      if (error) co_return false;
    }
    co_return true;
  }

  // Takes one line off the front of the buffer and returns it without its line end; n counts the
  // two bytes of that end too. Bytes read beyond it stay for the next call.
  static asio::awaitable<std::optional<std::string>> read_line(tcp::socket& socket, std::string& buffer) {
    auto [error, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    auto line = buffer.substr(0, n - 2);
    buffer.erase(0, n);
    co_return line;
  }

  // Gives nothing when the peer closes or fails before the request is complete, and serve() then
  // ends the connection. A request with neither a length nor chunks has an empty body.
  asio::awaitable<std::optional<Seen>> read_request(tcp::socket& socket, std::string& buffer) {
    auto [error, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    Seen seen{buffer.substr(0, n), {}};
    // async_read_until may read past the blank line. What follows n is the start of the body or of
    // the next request and has to stay in the buffer.
    buffer.erase(0, n);
    if (auto length = header_number(seen.head, "Content-Length: ")) {
      if (!co_await fill(socket, buffer, *length)) co_return std::nullopt;
      seen.body = buffer.substr(0, *length);
      buffer.erase(0, *length);
    } else if (seen.head.find("Transfer-Encoding: chunked") != std::string::npos) {
      for (;;) {
        auto size_line = co_await read_line(socket, buffer);
        if (!size_line) co_return std::nullopt;
        // Chunk sizes are hexadecimal: the line "1388" announces 5000 bytes.
        auto const size = std::stoul(*size_line, nullptr, 16);
        // The 2 is the line end after the chunk's data. For "5\r\nhello\r\n" the size is 5, seven
        // bytes are awaited and erased, and five join the body.
        if (!co_await fill(socket, buffer, size + 2)) co_return std::nullopt;
        seen.body += buffer.substr(0, size);
        buffer.erase(0, size + 2);
        // Tested after the erase, so the line end that closes the last, empty chunk is gone too.
        // Left in the buffer, it would stand before the next request's head.
        if (size == 0) break;
      }
    }
    co_return seen;
  }

  // The coroutine owns the socket, so every co_return in it also closes the connection. The loop
  // takes the connection's requests one after another until the peer closes, a write fails or the
  // mode says to drop it.
  asio::awaitable<void> serve(tcp::socket socket) {
    using namespace asio::experimental::awaitable_operators;
    std::size_t connection = 0;
    {
      std::lock_guard lock(mutex_);
      // Numbers start at 1, so the 0 that first_connection_ holds at first matches no connection.
      connection = ++connections_served_;
    }
    // Lives as long as the connection, since bytes of the next request may arrive with the current
    // one.
    std::string buffer;
    for (std::size_t on_this_connection = 1;; ++on_this_connection) {
      auto seen = co_await read_request(socket, buffer);
      if (!seen) co_return;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the mode acts, so a request that gets dropped without an answer is
        // counted as well, and one that was answered is in the list by the time its client has the
        // answer.
        requests_.push_back(std::move(*seen));
      }
      changed_.notify_all();
      boost::system::error_code error;
      switch (mode_) {
        case Mode::answer:
          std::tie(error, std::ignore) = co_await asio::async_write(socket, asio::buffer(reply_), asio::as_tuple(asio::use_awaitable));
          break;
        case Mode::answer_once:
          // The second request has been recorded by now but gets no answer, which is how a client
          // that sends it again gives itself away.
          if (on_this_connection > 1) co_return;
          std::tie(error, std::ignore) = co_await asio::async_write(socket, asio::buffer(reply_), asio::as_tuple(asio::use_awaitable));
          break;
        case Mode::hold: {
          // Cancelling a timer ends just the waits already begun, so a request that comes after
          // release() has to be let through by the flag.
          if (!released_) {
            // The client sends nothing more while it waits: a readable socket is its close.
            auto released = gate_.async_wait(asio::as_tuple(asio::use_awaitable));
            auto closed = socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            // Whichever wait ends first decides and the other is cancelled; index 0 is the gate,
            // index 1 the socket. as_tuple matters here: the gate ends by cancellation, which
            // would otherwise be thrown, and `||` does not take a wait that threw for the winner.
            auto which = co_await (std::move(released) || std::move(closed));
            if (which.index() == 1) {
              {
                std::lock_guard lock(mutex_);
                ++closed_while_held_;
              }
              changed_.notify_all();
              co_return;
            }
          }
          std::tie(error, std::ignore) = co_await asio::async_write(socket, asio::buffer(reply_), asio::as_tuple(asio::use_awaitable));
          break;
        }
        case Mode::first_then_kept: {
          bool first = false;
          {
            std::lock_guard lock(mutex_);
            // Only one request in the server's life is the first, whichever connection it comes
            // on. That connection's number is kept, so later requests can be told apart by whether
            // they reuse it.
            first = !first_served_;
            first_served_ = true;
            if (first) first_connection_ = connection;
          }
          // With connection 1 served first, a second request on it gets chunks_[0] and a request
          // on connection 2 gets chunks_[1]; a test reads from the answer which connection the
          // client chose. at() throws if a test gave fewer than two chunks.
          auto const& text = first ? reply_ : connection == first_connection_ ? chunks_.at(0) : chunks_.at(1);
          std::tie(error, std::ignore) = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
          break;
        }
        case Mode::close_before_head:
          co_return;
        case Mode::stream: {
          // This mode does not send reply_, so its tests pass an empty one.
          std::string const head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
          std::tie(error, std::ignore) = co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
          for (auto const& chunk : chunks_) {
            // "first," goes out as "6\r\nfirst,\r\n". An empty chunk would be framed with size 0,
            // which ends a chunked body, so `chunks` must not hold one.
            auto const framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
            std::tie(error, std::ignore) = co_await asio::async_write(socket, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
          }
          std::string const end = "0\r\n\r\n";
          std::tie(error, std::ignore) = co_await asio::async_write(socket, asio::buffer(end), asio::as_tuple(asio::use_awaitable));
          break;
        }
      }
      if (error) co_return;
      // An answer that announces more than it sends ends by closing, unless it asks to stay.
      if (auto announced = header_number(reply_, "Content-Length: ");
          announced && mode_ != Mode::stream && reply_.find("X-Stay-Open: 1\r\n") == std::string::npos) {
        // The 4 is the blank line's "\r\n\r\n". A reply announcing 10 bytes with "abc" after its
        // head has 3 < 10, so the connection closes and the client sees the body cut short. With
        // X-Stay-Open it would wait for the other 7 instead.
        auto const body_at = reply_.find("\r\n\r\n");
        if (body_at != std::string::npos && reply_.size() - body_at - 4 < *announced) co_return;
      }
    }
  }

  // These three are set before the thread starts and do not change afterwards, so both threads
  // read them without the mutex.
  Mode const mode_;
  std::string const reply_;
  std::vector<std::string> const chunks_;
  // Declared before the acceptor and the timer, which are built on it and must be destroyed before
  // it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  asio::steady_timer gate_;  // on io_'s thread
  bool released_ = false;    // on io_'s thread
  // Written in the constructor before the thread exists, so port() needs no lock.
  uint16_t port_ = 0;
  std::thread thread_;

  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::vector<Seen> requests_;
  std::size_t accepted_ = 0;
  std::size_t closed_while_held_ = 0;
  bool first_served_ = false;
  std::size_t connections_served_ = 0;
  std::size_t first_connection_ = 0;  // the number of the connection the first request came on
};

uint16_t closed_port() { return test_support::refused_port(); }

// Linux lists each thread of the process as an entry in this directory; the count is that of the
// moment, and threads may come or go while it is taken.
std::size_t thread_count() {
  auto const tasks = std::filesystem::path("/proc/self/task");
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks), std::filesystem::directory_iterator()));
}

// A client on the real clock. The runtime comes first because the client runs on its context and
// has to be destroyed before it.
class HttpClientTest : public ::testing::Test {
 protected:
  runtime::Runtime runtime_;
  HttpClient client_{runtime_.io_context()};

  // Waits for the exchange on the test's thread. Tests that have to act while a request is in
  // flight use runtime_.spawn instead.
  std::expected<Response, Failure> send(Request request) { return runtime_.block_on(client_.request(std::move(request))); }

  // Sends a GET to `url`, gathered or streamed, and checks it fails as an exchange with
  // `message`, before its head counts as arrived and with no body handed over.
  void expect_failure_before_the_head(std::string const& url, bool streamed, std::string_view message) {
    std::string chunks;
    bool head_seen = false;
    Request request{.url = url};
    // The hook accepts any head, so a failure cannot stem from a refusal; it is there to note that
    // it was called.
    request.on_head = [&](Response const&) {
      head_seen = true;
      return true;
    };
    // Without this hook a body would be gathered in the Response. Both paths are checked because
    // the client handles the bytes differently in each.
    if (streamed)
      request.on_body_chunk = [&](std::string_view chunk) {
        chunks.append(chunk);
        return ChunkAnswer::more;
      };
    auto answer = send(std::move(request));
    // Returns here because the checks below read error(), which an expected that holds a value
    // does not have. What arrived is printed, as it shows which reading the client took.
    if (answer.has_value()) {
      ADD_FAILURE() << "answered: status " << answer->status << ", body \"" << answer->body << "\", chunks \""
                    << chunks << "\"";
      return;
    }
    EXPECT_EQ(answer.error().stage, FailureStage::exchange);
    EXPECT_EQ(answer.error().message, message);
    EXPECT_EQ(chunks, "");
    EXPECT_FALSE(head_seen);
  }
};

TEST_F(HttpClientTest, sends_the_request_and_gives_the_answer_over_one_kept_connection) {
  FakeServer server(FakeServer::Mode::answer, "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Answer: yes\r\n\r\nok");
  auto answer = send({.method = "POST", .url = server.url("/api/x"), .headers = {"X-Test: yes"}, .body = R"({"a":1})"});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 201u);
  EXPECT_EQ(answer->body, "ok");
  EXPECT_NE(std::find(answer->headers.begin(), answer->headers.end(), std::pair<std::string, std::string>{"X-Answer", "yes"}),
            answer->headers.end());
  // The POST opened the connection and both GETs have to find it kept, hence three requests and
  // one accept.
  for (int round = 0; round < 2; ++round) {
    auto got = send({.url = server.url("/api/y")});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, 201u);
  }
  auto const seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  auto const& head = seen[0].head;
  EXPECT_EQ(head.rfind("POST /api/x HTTP/1.1\r\n", 0), 0u) << head;
  // The caller gave just X-Test; the content type is the client's own default for a request with a
  // body.
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
  // {"a":1} is 7 bytes long.
  EXPECT_NE(head.find("Content-Length: 7\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Test: yes\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(server.accepted(), 1u) << "the GETs reuse the POST's connection";
}

// A kept connection that the peer drops as the next request arrives would make curl send that
// request again on a new one, unseen by the caller: a turn or a delivery would run twice. A
// request that is not idempotent therefore never goes out on a kept connection.
TEST_F(HttpClientTest, a_request_that_is_not_idempotent_is_never_sent_twice) {
  struct Case {
    char const* method;
    std::size_t expected_sends;
  };
  for (auto const& c : std::vector<Case>{{"POST", 1}, {"PATCH", 1}}) {
    FakeServer server(FakeServer::Mode::answer_once);
    // This GET is the connection's first request, so the server answers it and would drop whatever
    // comes second on the same connection.
    ASSERT_TRUE(send({.url = server.url("/warm")}).has_value()) << c.method;  // leaves a kept connection
    auto answer = send({.method = c.method, .url = server.url("/turn"), .body = "{}"});
    ASSERT_TRUE(answer.has_value()) << c.method << ": " << answer.error().message;
    // Sent on the kept connection, the request would be recorded, dropped and sent again: a count
    // of 2. Sent on a new one, it is that connection's first request and is answered: a count of
    // 1. The path in the prefix keeps the warm-up out of the sum.
    std::size_t sends = 0;
    for (auto const& seen : server.requests())
      if (seen.head.rfind(std::string(c.method) + " /turn ", 0) == 0) ++sends;
    EXPECT_EQ(sends, c.expected_sends) << c.method;
  }
}

TEST_F(HttpClientTest, an_empty_body_is_sent_with_its_length_and_other_methods_keep_their_name) {
  FakeServer server(FakeServer::Mode::answer);
  // A body that is given but empty differs from none at all: the PUT announces a length of 0,
  // while the DELETE below has no length field.
  ASSERT_TRUE(send({.method = "PUT", .url = server.url("/a"), .body = ""}).has_value());
  ASSERT_TRUE(send({.method = "DELETE", .url = server.url("/b")}).has_value());
  auto const seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].head.rfind("PUT /a HTTP/1.1\r\n", 0), 0u) << seen[0].head;
  EXPECT_NE(seen[0].head.find("Content-Length: 0\r\n"), std::string::npos) << seen[0].head;
  EXPECT_EQ(seen[1].head.rfind("DELETE /b HTTP/1.1\r\n", 0), 0u) << seen[1].head;
  EXPECT_EQ(seen[1].head.find("Content-Length"), std::string::npos) << seen[1].head;
}

TEST_F(HttpClientTest, tells_where_an_exchange_failed) {
  struct Case {
    std::string name;
    // With no mode the request goes to a port that refuses connections, which is the one case that
    // ends in stage connect.
    std::optional<FakeServer::Mode> mode;  // none: nothing listens
    std::string reply;
    std::size_t body_limit;
    std::chrono::milliseconds deadline;
    FailureStage stage;
    // The status from the head once one has arrived, 0 before. A failure in stage body therefore
    // still tells the caller how the peer answered.
    unsigned status;
  };
  std::string const ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The two cut bodies end in different ways. After "abc" the server closes, so the client fails
  // at once, well within 5 s. After "ab" X-Stay-Open keeps the connection, and the deadline of 300
  // ms has to end the wait.
  std::vector<Case> const cases = {
      {"nothing listens", std::nullopt, ok, 1024, 5s, FailureStage::connect, 0},
      {"closed before the head", FakeServer::Mode::close_before_head, ok, 1024, 5s, FailureStage::exchange, 0},
      {"no answer before the deadline", FakeServer::Mode::hold, ok, 1024, 200ms, FailureStage::exchange, 0},
      {"closed inside the body", FakeServer::Mode::answer, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 1024, 5s,
       FailureStage::body, 200},
      {"the body stops before the deadline", FakeServer::Mode::answer,
       "HTTP/1.1 202 Accepted\r\nContent-Length: 10\r\nX-Stay-Open: 1\r\n\r\nab", 1024, 300ms, FailureStage::body, 202},
      {"the body is over the limit", FakeServer::Mode::answer, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789",
       10, 5s, FailureStage::body, 200},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeServer> server;
    if (c.mode) server.emplace(*c.mode, c.reply);
    auto const port = server ? server->port() : closed_port();
    auto answer = send({.url = loopback_url(port, "/x"), .deadline = c.deadline, .body_limit = c.body_limit});
    ASSERT_FALSE(answer.has_value()) << answer->status;
    EXPECT_EQ(answer.error().stage, c.stage) << answer.error().message;
    EXPECT_EQ(answer.error().status, c.status);
    EXPECT_FALSE(answer.error().message.empty());
    if (server) server->release();
  }
}

TEST_F(HttpClientTest, a_body_over_the_limit_says_so) {
  FakeServer server(FakeServer::Mode::answer, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  // The answer announces and sends 20 bytes, twice what the caller allows.
  auto answer = send({.url = server.url("/"), .body_limit = 10});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "the answer's body is longer than 10 bytes");
}

TEST_F(HttpClientTest, can_stop_at_the_head_of_an_answer_that_is_not_a_success) {
  struct Case {
    std::string name;
    std::string reply;
    bool answered;
    unsigned status;
    std::string body;
  };
  // Both first cases send 3 of 10 announced bytes and then close. The 503 is answered from its
  // head with an empty body; the 200 has to be read whole and so fails in stage body.
  std::vector<Case> const cases = {
      // The body never completes; the head alone answers.
      {"a refusal", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 10\r\n\r\nabc", true, 503, ""},
      {"a success is still read whole", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 200, ""},
      {"a complete success", "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok", true, 202, "ok"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(FakeServer::Mode::answer, c.reply);
    auto answer = send({.url = server.url("/"), .read_body = Request::BodyReading::only_on_success});
    // Ends the test on a mismatch, because the branches below read the answer or the error
    // according to it.
    ASSERT_EQ(answer.has_value(), c.answered) << (answer ? std::string() : answer.error().message);
    if (answer) {
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.body);
    } else {
      EXPECT_EQ(answer.error().stage, FailureStage::body);
      EXPECT_EQ(answer.error().status, c.status);
    }
  }
}

TEST_F(HttpClientTest, streams_a_body_each_way) {
  std::vector<std::string> const parts = {"first,", "second,", std::string(5000, 'x'), "last"};
  FakeServer server(FakeServer::Mode::stream, "", parts);
  std::string received;
  std::size_t calls = 0;
  // The empty string stands for a moment with nothing to add, not for the end. Sent as a chunk of
  // size 0 it would close the body after "ab"; the server has to see "abcdef".
  std::vector<std::string> outgoing = {"ab", "", "cd", "ef"};
  std::size_t next = 0;
  Request request{.method = "POST", .url = server.url("/stream")};
  request.on_body_chunk = [&](std::string_view chunk) {
    // The pieces are joined because the client need not hand over the chunks as the server wrote
    // them; for the same reason the number of calls is only checked to be at least one.
    received.append(chunk);
    ++calls;
    return ChunkAnswer::more;
  };
  // Called for one piece after another until it gives nullopt. The total is not known when the
  // head goes out, so the request is sent chunked instead of with a length.
  request.next_request_chunk = [&]() -> std::optional<std::string> {
    if (next == outgoing.size()) return std::nullopt;
    return outgoing[next++];
  };
  auto answer = send(std::move(request));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "") << "a streamed body is handed over, not gathered";
  EXPECT_EQ(received, "first,second," + std::string(5000, 'x') + "last");
  EXPECT_GE(calls, 1u);
  auto const seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << seen[0].head;
  EXPECT_EQ(seen[0].body, "abcdef");
}

TEST_F(HttpClientTest, a_receiver_that_stops_reading_ends_the_body) {
  FakeServer server(FakeServer::Mode::stream, "", {"one", "two"});
  Request request{.url = server.url("/")};
  // Stops at the first piece. The head has arrived by then, so the failure carries its status of
  // 200.
  request.on_body_chunk = [](std::string_view) { return ChunkAnswer::stop; };
  auto answer = send(std::move(request));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().stage, FailureStage::body);
  EXPECT_EQ(answer.error().status, 200u);
  EXPECT_EQ(answer.error().message, "the receiver stopped reading the answer's body");
}

TEST_F(HttpClientTest, the_head_hook_sees_status_and_headers_before_any_body_and_can_refuse_it) {
  FakeServer server(FakeServer::Mode::answer,
                    "HTTP/1.1 201 Created\r\nX-One: 1\r\nX-One: 2\r\nContent-Length: 4\r\nX-Stay-Open: 1\r\n\r\nbody");
  // Both rounds use the same server and differ in what on_head returns, so the lost body in the
  // second can come from nothing else.
  for (bool const accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    std::optional<Response> seen;
    std::string body;
    bool body_before_head = false;
    Request request{.url = server.url("/head")};
    request.on_head = [&](Response const& head) {
      seen = head;
      return accept;
    };
    request.on_body_chunk = [&](std::string_view chunk) {
      // Stays true once a piece arrives before the head, whatever comes after.
      body_before_head |= !seen.has_value();
      body.append(chunk);
      return ChunkAnswer::more;
    };
    auto answer = send(std::move(request));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->status, 201u);
    // The full list is compared, so a client that merged the two X-One fields, sorted the lines or
    // kept one of a name would fail here.
    EXPECT_EQ(seen->headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"X-One", "1"}, {"X-One", "2"}, {"Content-Length", "4"}, {"X-Stay-Open", "1"}}))
        << "repeated headers are kept in order";
    EXPECT_FALSE(body_before_head);
    if (accept) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(body, "body");
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().stage, FailureStage::body);
      EXPECT_EQ(answer.error().status, 201u);
      EXPECT_EQ(answer.error().message, "the receiver refused the answer's head");
      EXPECT_EQ(body, "") << "a refused head has its body left unread";
    }
  }
}

// A switch of protocols nobody asked for is no final answer: what follows it is the other
// protocol's bytes, never an answer's body, and the exchange fails without a head.
TEST_F(HttpClientTest, an_unasked_switch_of_protocols_fails_the_exchange_without_a_body) {
  struct Case {
    std::string name;
    // Content-Length says 9 and at most the three bytes of "raw" follow, so the server closes
    // after its reply and the client is not left waiting.
    std::string reply;  // closed by the server after it, as the length is not met
    std::string message;
  };
  std::vector<Case> const cases = {
      {"bytes after the switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nContent-Length: 9\r\n\r\nraw",
       "the peer sent no final answer head"},
      {"nothing after the switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nContent-Length: 9\r\n\r\n",
       "Empty reply from server"},
  };
  for (auto const& c : cases) {
    // A new server for each way of reading, so nothing left over from one exchange can reach the
    // next.
    for (bool const streamed : {false, true}) {
      SCOPED_TRACE(c.name + (streamed ? ", streamed" : ", gathered"));
      FakeServer server(FakeServer::Mode::answer, c.reply);
      expect_failure_before_the_head(server.url("/"), streamed, c.message);
    }
  }
}

// A line that begins with a blank continues the field before it (the obsolete folded form): it
// is read into that value, never as a field of its own.
TEST_F(HttpClientTest, a_folded_header_line_continues_the_value_before_it) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string fields;
    Lines headers;
  };
  // The line end and the blanks that open the next line become a single space: "one", a break and
  // two blanks before "two: three" give "one two: three". After an empty value no space is put in,
  // so the last case gives "two".
  std::vector<Case> const cases = {
      {"a fold with a colon in it", "X-Note: one\r\n  two: three\r\n", {{"X-Note", "one two: three"}}},
      {"a tab and two folds", "X-Note: one\r\n\ttwo\r\n three\r\nX-Next: 4\r\n",
       {{"X-Note", "one two three"}, {"X-Next", "4"}}},
      {"a fold of an empty value", "X-Note:\r\n two\r\n", {{"X-Note", "two"}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(FakeServer::Mode::answer, "HTTP/1.1 200 OK\r\n" + c.fields + "Content-Length: 2\r\n\r\nok");
    std::optional<Lines> at_head;
    Request request{.url = server.url("/")};
    // The head's lines are copied here as well as read from the answer: a fold has to be joined
    // before the hook is called, not at the end of the exchange.
    request.on_head = [&](Response const& head) {
      at_head = head.headers;
      return true;
    };
    auto answer = send(std::move(request));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    // The server adds Content-Length after the case's own fields, so it is expected last. It also
    // shows that a fold does not swallow the field after it.
    auto expected = c.headers;
    expected.emplace_back("Content-Length", "2");
    EXPECT_EQ(answer->headers, expected);
    EXPECT_EQ(at_head, expected);
  }
}

// Fields a chunked body ends with are not the head's: they never join its header lines, where
// one of the same name would stand beside (or, read last, over) the head's own value.
TEST_F(HttpClientTest, trailer_fields_after_a_chunked_body_are_not_header_lines) {
  // One chunk of 2 bytes, "{}", then the empty chunk, followed by two trailer fields and the blank
  // line that ends them. Content-Type is in both places with different values, so a mix-up would
  // show.
  std::string const reply =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n"
      "2\r\n{}\r\n0\r\nContent-Type: text/html\r\nX-Checksum: abc\r\n\r\n";
  std::vector<std::pair<std::string, std::string>> const head_lines = {{"Transfer-Encoding", "chunked"},
                                                                        {"Content-Type", "application/json"}};
  for (bool const streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "gathered");
    FakeServer server(FakeServer::Mode::answer, reply);
    std::string body;
    std::size_t heads = 0;
    Request request{.url = server.url("/")};
    request.on_head = [&](Response const&) {
      ++heads;
      return true;
    };
    if (streamed)
      request.on_body_chunk = [&](std::string_view chunk) {
        body.append(chunk);
        return ChunkAnswer::more;
      };
    auto answer = send(std::move(request));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(streamed ? body : answer->body, "{}");
    EXPECT_EQ(answer->headers, head_lines);
    // The trailer's lines must not make the client take them for a second head and call the hook
    // again.
    EXPECT_EQ(heads, 1u);
  }
}

// An answer whose body is given two different lengths has no one reading: whichever the
// client chose, a peer or a box between that chose the other sees a different body and a
// different start of the next answer. Such an answer fails, and its connection is not kept.
TEST_F(HttpClientTest, an_answer_given_two_different_lengths_fails_and_its_connection_is_not_kept) {
  struct Case {
    std::string name;
    std::string lengths;  // the answer's length fields, each with its line end
  };
  // The field name counts in any case, and a list inside one field is held to the same rule as
  // repeated fields. The last value of the final case ends in the letter O, not a zero, so it is
  // no number and cannot agree with 10.
  std::vector<Case> const cases = {
      {"the second field shorter", "Content-Length: 10\r\nContent-Length: 5\r\n"},
      {"the second field longer", "Content-Length: 5\r\nContent-Length: 10\r\n"},
      {"one field listing two lengths", "Content-Length: 5, 10\r\n"},
      {"one field listing a length and something else", "content-length: 10\r\nCONTENT-LENGTH: 10, 1O\r\n"},
  };
  for (auto const& c : cases) {
    for (bool const streamed : {false, true}) {
      SCOPED_TRACE(c.name + (streamed ? ", streamed" : ", gathered"));
      // Ten bytes follow the head, enough for any length the cases name. X-Stay-Open keeps the
      // server from closing, so if the connection is not used again, that is the client's doing.
      FakeServer server(FakeServer::Mode::answer, "HTTP/1.1 200 OK\r\n" + c.lengths + "X-Stay-Open: 1\r\n\r\nhelloworld");
      for (int round = 0; round < 2; ++round)
        expect_failure_before_the_head(server.url("/"), streamed, "the answer gives its body two different lengths");
      // Each round fails on its own connection; a client that kept the first would leave the count
      // at 1.
      EXPECT_EQ(server.accepted(), 2u) << "the second request goes out on a connection of its own";
    }
  }
}

// The same length given twice, or a chunked body beside a length (the chunks frame it), has
// one reading and is answered as before.
TEST_F(HttpClientTest, an_answer_whose_lengths_agree_or_that_is_chunked_is_read_as_one) {
  // The values are compared as numbers, so a blank after the 5, a missing one before it and a name
  // in small letters make no difference.
  std::vector<std::string> const heads = {
      "Content-Length: 5\r\nContent-Length: 5\r\n",
      "Content-Length: 5, 5\r\n",
      "Content-Length: 5 \r\ncontent-length:5\r\n",
  };
  for (auto const& head : heads) {
    SCOPED_TRACE(head);
    FakeServer server(FakeServer::Mode::answer, "HTTP/1.1 200 OK\r\n" + head + "\r\nhello");
    auto answer = send({.url = server.url("/")});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->body, "hello");
  }
  // Neither 3 nor 9 is the size of "hello", so a client that followed a length field instead of
  // the chunks would cut the body or wait for more.
  FakeServer chunked(FakeServer::Mode::answer,
                     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n"
                     "5\r\nhello\r\n0\r\n\r\n");
  auto answer = send({.url = chunked.url("/")});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->body, "hello");
}

// Read by its first length, the answer below goes on past "hello" into bytes that look like an
// answer of their own; read by its second, it ends there. Those bytes must never reach the
// next request on the connection as its answer.
TEST_F(HttpClientTest, the_next_request_never_reads_the_rest_of_an_answer_given_two_lengths) {
  // A complete answer of 46 bytes in itself, with a body of its own that marks it if it reaches
  // the wrong request.
  std::string const rest = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";
  std::string const ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The first length is 5 + 46 = 51, the second 5, and just "hello" is sent. X-Stay-Open stops the
  // server from closing over the 46 bytes that are still due, so the connection stays open for a
  // second request.
  std::string const first = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Length: 5\r\nX-Stay-Open: 1\r\n\r\nhello", 5 + rest.size());
  // On the first connection the next request would be met by `rest` and then `ok`, and a client
  // reusing it would read "smuggled". On any other connection it gets `ok` alone.
  FakeServer server(FakeServer::Mode::first_then_kept, first, {rest + ok, ok});
  auto earlier = send({.url = server.url("/first")});
  // The text after << is evaluated only if the check fails, and in that case there is an answer to
  // read the body from.
  EXPECT_FALSE(earlier.has_value()) << "answered with \"" << earlier->body << "\"";
  auto next = send({.url = server.url("/next")});
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->body, "ok");
}

TEST_F(HttpClientTest, only_http_and_https_are_spoken_and_redirects_are_left_to_the_caller) {
  // The refusal has to come from the scheme, before anything is sent, which is why it counts as
  // stage connect.
  for (std::string const url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/"}) {
    SCOPED_TRACE(url);
    auto answer = send({.url = url});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, FailureStage::connect);
  }
  // The redirect points at a file on this machine. Were it followed, the client would read that
  // file for the peer, past the check on schemes above.
  FakeServer server(FakeServer::Mode::answer,
                    "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n");
  auto answer = send({.url = server.url("/moved")});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 302u) << "the redirect comes back as an answer";
  EXPECT_EQ(server.requests().size(), 1u);
}

// A request curl refuses at once is answered inside the call that starts it, and a caller that
// goes straight on to its next request starts that one from inside the first one's answer.
// One task sending many such requests in a row must not nest them all on one thread's stack
// (a series of quick exchanges with a fast local peer does the same).
TEST_F(HttpClientTest, a_long_series_of_requests_answered_at_once_does_not_exhaust_the_stack) {
  // Enough rounds to overflow a thread's stack if each answer were delivered from inside the one
  // before.
  constexpr int count = 20'000;
  // The client is passed as a parameter, not captured: a coroutine's frame holds its parameters,
  // whereas captures stay in the lambda object, which here is a temporary.
  auto refused = runtime_.block_on([](HttpClient& client) -> boost::asio::awaitable<int> {
    int refused = 0;
    for (int index = 0; index < count; ++index) {
      Request request{.url = "gopher://127.0.0.1:1/"};
      auto answer = co_await client.request(std::move(request));
      if (!answer && answer.error().stage == FailureStage::connect) ++refused;
    }
    co_return refused;
  }(client_));
  EXPECT_EQ(refused, count);
  // Requests refused at once must leave nothing behind in the client's books either.
  EXPECT_EQ(client_.in_flight(), 0u);
}

// A receiver that pauses on its first chunk and counts what it is handed while paused.
struct PausingReceiver {
  // Guards the fields below it, as chunks arrive on the client's thread while the test waits and
  // reads on its own.
  std::mutex mutex;
  std::condition_variable changed;
  std::string received;
  bool paused = false;
  std::size_t handed_while_paused = 0;
  std::shared_ptr<BodyValve> valve = BodyValve::make();

  // The hook keeps a pointer to this receiver, so the receiver has to stay alive and in place
  // until the transfer is over. The valve goes into the request, because a pause is refused
  // without one.
  void attach(Request& request) {
    request.body_valve = valve;
    request.on_body_chunk = [this](std::string_view chunk) {
      std::lock_guard lock(mutex);
      // Looked at before the flag is set further down, so the chunk that causes the pause is not
      // counted against the client.
      if (paused) ++handed_while_paused;
      // Taken before the append; afterwards the buffer is no longer empty and no chunk would look
      // like the first.
      bool const first = received.empty();
      received.append(chunk);
      changed.notify_all();
      if (!first) return ChunkAnswer::more;
      paused = true;
      return ChunkAnswer::pause;
    };
  }
  bool wait_for_first_chunk() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, [&] { return !received.empty(); });
  }
  // The flag is cleared before the valve opens, or chunks that come at once would be counted as
  // handed over during the pause. The lock is given up first, because the chunk hook takes the
  // same mutex.
  void resume() {
    {
      std::lock_guard lock(mutex);
      paused = false;
    }
    valve->resume();
  }
};

TEST_F(HttpClientTest, a_paused_receiver_is_handed_nothing_until_it_resumes) {
  // The middle part is big enough that the peer still has plenty to deliver when the first piece
  // has been handed over.
  std::vector<std::string> const parts = {"first,", std::string(70000, 'y'), "last"};
  FakeServer server(FakeServer::Mode::stream, "", parts);
  FakeServer other(FakeServer::Mode::answer);
  PausingReceiver receiver;
  Request request{.url = server.url("/slow")};
  receiver.attach(request);
  // Spawned, because block_on would keep the test's thread until the end and nobody would be left
  // to resume.
  auto handle = runtime_.spawn(client_.request(std::move(request)));
  ASSERT_TRUE(receiver.wait_for_first_chunk());
  // A whole exchange on the same client runs its event loop while the rest of the body is
  // ready on the paused socket.
  auto const meanwhile = send({.url = other.url("/meanwhile")});
  ASSERT_TRUE(meanwhile.has_value()) << meanwhile.error().message;
  EXPECT_EQ(client_.in_flight(), 1u) << "the paused transfer is still there";
  receiver.resume();
  auto joined = runtime_.block_on(handle.join());
  // Two results lie inside each other: the outer says whether the task ran to its end or was
  // aborted, the inner whether the exchange got an answer.
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->has_value()) << (*joined).error().message;
  EXPECT_EQ((*joined)->status, 200u);
  std::lock_guard lock(receiver.mutex);
  EXPECT_EQ(receiver.handed_while_paused, 0u);
  EXPECT_EQ(receiver.received, "first," + std::string(70000, 'y') + "last") << "nothing is lost across the pause";
}

TEST_F(HttpClientTest, a_pause_without_a_valve_ends_the_body) {
  FakeServer server(FakeServer::Mode::stream, "", {"one", "two"});
  Request request{.url = server.url("/")};
  // With no valve in the request nothing could wake the transfer again, so the client fails it
  // instead of leaving it paused for good.
  request.on_body_chunk = [](std::string_view) { return ChunkAnswer::pause; };
  auto answer = send(std::move(request));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().stage, FailureStage::body);
  EXPECT_EQ(answer.error().message, "the receiver asked for a pause without a valve to resume it");
}

// Waits until exactly `count` coroutines sleep on `clock`: the idle watch has looked again.
bool wait_for_sleepers(runtime::ManualClock& clock, std::size_t count) {
  // Measured on the real clock, since the manual one stands still unless a test moves it. Looks
  // again and again, giving up the processor in between, and returns false if the count is not met
  // within patience.
  auto const until = std::chrono::steady_clock::now() + patience;
  while (clock.sleeper_count() != count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class IdleLimitTest : public ::testing::Test {
 protected:
  // The client gets a clock that moves only when a test advances it. Both the runtime and the
  // clock come before the client, which uses them until it is destroyed.
  runtime::Runtime runtime_;
  runtime::ManualClock clock_;
  HttpClient client_{runtime_.io_context(), clock_};
};

TEST_F(IdleLimitTest, a_silent_peer_ends_the_exchange_at_the_limit_and_not_before) {
  FakeServer server(FakeServer::Mode::hold);
  // The deadline is off, so the idle limit is the one thing that can end this exchange.
  auto handle = runtime_.spawn(client_.request({.url = server.url("/silent"), .deadline = Request::no_deadline, .idle_limit = 60s}));
  ASSERT_TRUE(server.wait_for_requests(1));
  // The watch must be asleep before the clock moves; a sleep begun after advance() would count its
  // 60 s from the later time and not wake where the test expects it.
  ASSERT_TRUE(wait_for_sleepers(clock_, 1));
  // 59,999 ms leaves the limit one millisecond away; the single millisecond further down completes
  // the 60,000 that the message names.
  clock_.advance(59'999ms);
  EXPECT_EQ(clock_.sleeper_count(), 1u) << "the watch is not woken before its time";
  EXPECT_EQ(client_.in_flight(), 1u);
  clock_.advance(1ms);
  auto joined = runtime_.block_on(handle.join());
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->has_value());
  EXPECT_EQ((*joined).error().stage, FailureStage::exchange) << "the request went out, no head came";
  EXPECT_EQ((*joined).error().message, "no data from the peer for 60000 ms");
  EXPECT_TRUE(server.wait_for_closes(1)) << "the connection is closed, not kept";
  // The watch must not go on sleeping once its exchange is over.
  EXPECT_EQ(clock_.sleeper_count(), 0u);
  server.release();
}

TEST_F(IdleLimitTest, a_pause_is_not_counted_as_the_peers_silence) {
  FakeServer server(FakeServer::Mode::stream, "", {"first,", "second"});
  PausingReceiver receiver;
  Request request{.url = server.url("/paused"), .deadline = Request::no_deadline, .idle_limit = 60s};
  receiver.attach(request);
  auto handle = runtime_.spawn(client_.request(std::move(request)));
  ASSERT_TRUE(receiver.wait_for_first_chunk());
  ASSERT_TRUE(wait_for_sleepers(clock_, 1));
  // Twice the limit passes while the receiver is paused. The peer had no chance to be heard in
  // that time, so the transfer has to survive it.
  clock_.advance(120s);
  ASSERT_TRUE(wait_for_sleepers(clock_, 1)) << "the watch looked and sleeps again";
  EXPECT_EQ(client_.in_flight(), 1u);
  receiver.resume();
  auto joined = runtime_.block_on(handle.join());
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->has_value()) << (*joined).error().message;
  std::lock_guard lock(receiver.mutex);
  EXPECT_EQ(receiver.received, "first,second");
  EXPECT_EQ(clock_.sleeper_count(), 0u) << "the watch ends with its transfer";
}

TEST_F(HttpClientTest, aborting_the_awaiting_task_removes_the_transfer_at_once) {
  FakeServer server(FakeServer::Mode::hold);
  // The long deadline makes sure that the abort, and not a timeout, ends the transfer.
  auto handle = runtime_.spawn(client_.request({.url = server.url("/held"), .deadline = 1h}));
  // Without this the abort could come before the request is out, and there would be no connection
  // for the server to see closing.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(client_.in_flight(), 1u);
  handle.abort();
  auto joined = runtime_.block_on(handle.join());
  // An aborted task has no exchange result at all, so the outer layer holds the error; a request
  // that fails in the ordinary way is reported in the inner one.
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_aborted()) << joined.error().message;
  EXPECT_EQ(client_.in_flight(), 0u);
  EXPECT_TRUE(server.wait_for_closes(1)) << "the server sees the connection close";
  server.release();
}

TEST_F(HttpClientTest, stop_ends_every_transfer_and_refuses_later_requests) {
  FakeServer server(FakeServer::Mode::hold);
  auto first = runtime_.spawn(client_.request({.url = server.url("/1"), .deadline = 1h}));
  auto second = runtime_.spawn(client_.request({.url = server.url("/2"), .deadline = 1h}));
  ASSERT_TRUE(server.wait_for_requests(2));
  // The count is read directly after the call: stop() has to have ended the transfers by the time
  // it returns, not some time later.
  client_.stop();
  EXPECT_EQ(client_.in_flight(), 0u);
  for (auto* handle : {&first, &second}) {
    auto joined = runtime_.block_on(handle->join());
    // Unlike an abort, a stop lets the waiting tasks run to their end with a failure they can
    // handle.
    ASSERT_TRUE(joined.has_value());
    ASSERT_FALSE(joined->has_value());
    EXPECT_EQ(joined->error().stage, FailureStage::exchange);
    EXPECT_EQ(joined->error().message, "the HTTP client stopped");
  }
  EXPECT_TRUE(server.wait_for_closes(2));
  auto later = send({.url = server.url("/3")});
  ASSERT_FALSE(later.has_value());
  // Requests that were under way failed in stage exchange; this one was refused before any
  // connection, which the stage tells the caller.
  EXPECT_EQ(later.error().stage, FailureStage::connect);
  EXPECT_EQ(later.error().message, "the HTTP client stopped");
  server.release();
}

TEST_F(HttpClientTest, many_exchanges_in_flight_hold_no_thread_of_their_own) {
  FakeServer server(FakeServer::Mode::hold);
  // Released before its first request, so the warm-up is answered at once. Threads that are
  // started on first use then exist before the count is taken.
  server.release();
  ASSERT_TRUE(send({.url = server.url("/warm")}).has_value());
  auto const threads_before = thread_count();

  FakeServer held(FakeServer::Mode::hold);
  constexpr std::size_t count = 64;
  std::vector<runtime::JoinHandle<std::expected<Response, Failure>>> handles;
  for (std::size_t index = 0; index < count; ++index)
    handles.push_back(runtime_.spawn(client_.request({.url = held.url(fmt::format("/{}", index)), .deadline = 1min})));
  // Counting threads makes sense once all 64 requests have arrived and are held open together.
  ASSERT_TRUE(held.wait_for_requests(count));
  EXPECT_EQ(client_.in_flight(), count);
  auto const threads_during = thread_count();
  // The `held` server was built after the first count and brings one thread of its own, which
  // leaves room for one more. A client with a thread per exchange would exceed this by far.
  EXPECT_LE(threads_during, threads_before + 2);
  // Written as a sum because the counts are unsigned; subtracting 2 from a small count would wrap
  // round.
  EXPECT_GE(threads_during + 2, threads_before);
  held.release();
  for (auto& handle : handles) {
    auto joined = runtime_.block_on(handle.join());
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(joined->has_value()) << joined->error().message;
    EXPECT_EQ((*joined)->body, "ok");
  }
  EXPECT_EQ(client_.in_flight(), 0u);
}

// Sets the proxy variables for the test's length and puts the old values back.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(std::string const& proxy) {
    // Both spellings are cleared, and the exemption lists with them, so that nothing but the two
    // variables set below can steer a request.
    for (auto const* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"}) {
      auto const* value = std::getenv(name);
      // Copied into a string at once, since the pointer from getenv may not outlive the change of
      // the variable. A variable that was not set is kept as nullopt, which differs from one set
      // to nothing.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("ALL_PROXY", proxy.c_str(), 1);
  }
  // A variable that did not exist before is removed again, not left empty.
  ~ProxyEnvironment() {
    for (auto const& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HttpClientTest, a_loopback_target_never_goes_through_a_proxy) {
  // The two servers give different bodies, so the answer itself shows which of them the request
  // reached.
  FakeServer proxy(FakeServer::Mode::answer, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia proxy");
  FakeServer target(FakeServer::Mode::answer);
  ProxyEnvironment environment(proxy.url(""));
  struct Case {
    std::string name;
    ProxyMode mode;
    std::string url;
  };
  // The name localhost is tested beside the address because it has to be recognised as loopback
  // too, without an exemption list to say so.
  std::vector<Case> const cases = {
      {"environment, 127.0.0.1", ProxyMode::environment, target.url("/a")},
      {"explicit, 127.0.0.1", ProxyMode::explicit_url, target.url("/b")},
      {"explicit, localhost", ProxyMode::explicit_url, fmt::format("http://localhost:{}/c", target.port())},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send({.url = c.url, .proxy = c.mode, .proxy_url = proxy.url("")});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->body, "ok");
  }
  EXPECT_EQ(target.requests().size(), cases.size());
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HttpClientTest, another_target_goes_through_the_chosen_proxy) {
  FakeServer proxy(FakeServer::Mode::answer, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia proxy");
  ProxyEnvironment environment(proxy.url(""));
  for (auto mode : {ProxyMode::explicit_url, ProxyMode::environment}) {
    // Names under .invalid are reserved and do not resolve, so an answer can only come through the
    // proxy, and the client must leave the name for the proxy to look up.
    auto answer = send({.url = "http://example.invalid/x", .proxy = mode, .proxy_url = proxy.url("")});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->body, "via proxy");
  }
  auto const seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  // A proxy is asked for the full address instead of the path alone, since that is how it learns
  // where the request is meant to go.
  for (auto const& request : seen) EXPECT_EQ(request.head.rfind("GET http://example.invalid/x HTTP/1.1\r\n", 0), 0u) << request.head;
}

TEST(StatusText, gives_the_number_and_the_standard_reason) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(404), "404 Not Found");
  // 290 has no standard reason, so the number stands by itself, without a blank after it.
  EXPECT_EQ(status_text(290), "290");
}

TEST(TcpProbe, tells_an_open_port_from_a_closed_one) {
  runtime::Runtime runtime;
  FakeServer server(FakeServer::Mode::answer);
  // Being able to connect is enough: the probe reports success although no HTTP exchange is asked
  // of it.
  EXPECT_TRUE(runtime.block_on(tcp_probe(server.port(), 5s)).has_value());
  auto refused = runtime.block_on(tcp_probe(closed_port(), 5s));
  ASSERT_FALSE(refused.has_value());
  // The system's own text for a refused connection; a probe that ran into its 5 s limit would have
  // to say something else.
  EXPECT_EQ(refused.error(), "Connection refused");
}

TEST(LoopbackUrl, names_the_loopback_address_and_port) {
  EXPECT_EQ(loopback_url(4000, "/health"), "http://127.0.0.1:4000/health");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
}

}  // namespace
}  // namespace quillop::net

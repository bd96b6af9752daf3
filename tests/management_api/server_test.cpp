/*
 * Starts real management API servers on loopback ports inside the test process and checks what
 * callers receive, down to exact bytes, time-outs and connection ends. `request_text` and its
 * relatives build raw requests, a blocking `Connection` sends them from the test's thread, and
 * handlers run on the fixture's `Runtime`. Fixtures start their server in `SetUp`, except
 * `TimeoutTest`, whose tests call `start` with their own timings. Tests that steer a handler share
 * notifiers and promises with it, which are declared ahead of the runtime so that they outlive it.
 * The router and answer helpers are also tested directly, with no server.
 */
#include "net/management_api/server.hpp"

#include "management_api/server_support.hpp"

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_test_support.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillop::net::management_api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using test_routes::test_router;

// The parts of an answer that tests compare. A header the server did not send reads as an empty
// string, and status 0 stands for no answer at all, as `exchange` returns it.
struct ServerReply {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string cache_control;
  bool keep_alive = false;
};

// A blocking HTTP/1.1 client on one connection, for byte-exact requests.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // Bounds a hang of the server under test; nothing here waits on time to pass.
    timeval patience{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }

  void send(std::string const& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // For bytes the server may refuse to take: a write it cut off ends without an exception.
  void send_until_closed(std::string const& bytes) {
    boost::system::error_code ignored;
    asio::write(socket_, asio::buffer(bytes), ignored);
  }

  // Parses one answer and gives none on any error, a close before the first byte included. Tests
  // that expect two answers call it twice on the same object.
  std::optional<ServerReply> receive() {
    http::response_parser<http::string_body> parser;
    // Beast stops a response body at 8 MB by default, and `large_body` is 32 MiB.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    // One read may take in more than one answer. The surplus stays in `buffer_`, where the next
    // `receive` or `receive_bytes` starts.
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    auto& message = parser.get();
    return ServerReply{.status = message.result_int(),
                       .body = message.body(),
                       .content_type = std::string(message[http::field::content_type]),
                       .cache_control = std::string(message[http::field::cache_control]),
                       .keep_alive = message.keep_alive()};
  }

  // One answer exactly as it came on the wire: its head, then as many bytes of body as its
  // Content-Length says. None when the connection ends first.
  std::optional<std::string> receive_bytes() {
    std::string text;
    // Moves what is at hand into `text`: first the bytes left over from an earlier answer, and
    // only when there are none a fresh read of up to 4096 bytes. False means the connection ended
    // or failed.
    auto take = [&]() {
      if (buffer_.size() == 0) {
        boost::system::error_code ec;
        auto n = socket_.read_some(buffer_.prepare(4096), ec);
        if (ec) return false;
        buffer_.commit(n);
      }
      text += beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      return true;
    };
    while (text.find("\r\n\r\n") == std::string::npos)
      if (!take()) return std::nullopt;
    auto const end = text.find("\r\n\r\n") + 4;
    // Without the field the length stays 0 and the answer ends with its head. The search is held
    // to the head (`at < end`), so the same words inside a body are not taken for it; 18 is the
    // length of the searched text, and `stoul` stops at the line's end.
    std::size_t length = 0;
    if (auto at = text.find("\r\nContent-Length: "); at != std::string::npos && at < end)
      length = std::stoul(text.substr(at + 18));
    while (text.size() < end + length)
      if (!take()) return std::nullopt;
    // What came after this answer belongs to the next one.
    auto const rest = std::string_view(text).substr(end + length);
    // `take` emptied `buffer_` into `text`, so the surplus goes back in whole. With a head of 80
    // bytes, a body of 20 and 130 bytes read, 30 return to the buffer for the next call.
    buffer_.commit(asio::buffer_copy(buffer_.prepare(rest.size()), asio::buffer(rest)));
    return text.substr(0, end + length);
  }

  // Reads straight from the socket, past anything in `buffer_`, and throws the bytes away. It
  // belongs on a connection where `receive` has not run yet. False when the connection ends before
  // `size` bytes came.
  bool receive_exactly(std::size_t size) {
    std::vector<char> scratch(size);
    boost::system::error_code ec;
    asio::read(socket_, asio::buffer(scratch), ec);
    return !ec;
  }

  // How many bytes the server still sends before it closes the connection; none when it
  // keeps it open.
  std::optional<std::size_t> bytes_until_closed() {
    std::vector<char> scratch(1u << 16);
    std::size_t total = 0;
    for (;;) {
      boost::system::error_code ec;
      total += socket_.read_some(asio::buffer(scratch), ec);
      // A reset ends the count like an orderly end: the server may close with some of the request
      // unread. The total covers head and body bytes alike.
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return total;
      if (ec) return std::nullopt;
    }
  }

  // Takes in `size` bytes of what the server sends and then leaves, with the rest unread.
  bool receive_some_and_leave(std::size_t size) {
    bool const received = receive_exactly(size);
    // Closing with received bytes unread makes the kernel send a reset, so the server's pending
    // write fails instead of waiting for room.
    socket_.close();
    return received;
  }

  // Whether the server has closed the connection, sending nothing more: an end of file, or a
  // reset when it closed with some of what was sent unread.
  bool closed() {
    // A single read decides: data makes `n` positive and the result false. Only the socket is
    // asked, so bytes that `receive` already put in `buffer_` do not show here.
    std::array<char, 64> scratch{};
    boost::system::error_code ec;
    auto n = socket_.read_some(asio::buffer(scratch), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  // Whether the server closes the connection, whatever it sends before.
  bool closed_after_what_it_sent() {
    std::array<char, 4096> scratch{};
    for (;;) {
      boost::system::error_code ec;
      socket_.read_some(asio::buffer(scratch), ec);
      if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  }

  // Whether the server closed the connection without sending anything more.
  bool closed_silently() {
    std::array<char, 64> scratch{};
    boost::system::error_code ec;
    auto n = socket_.read_some(asio::buffer(scratch), ec);
    // Stricter than `closed`: a reset is not accepted, so the server must also have read what it
    // was sent.
    return n == 0 && ec == asio::error::eof;
  }

 private:
  // `socket_` is built on `io_` and has to be destroyed before it, so their order here matters.
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Writes the headers exactly as given, repeats and contradictions included, since several tests
// depend on sending a bad head. A POST gets a Content-Length even for an empty body
// (`Content-Length: 0`), so its caller must not pass another; a GET without a body gets none.
std::string request_text(std::string const& method, std::string const& target,
                         std::vector<std::string> headers, std::string const& body = {}) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (auto const& header : headers) text += header + "\r\n";
  if (!body.empty() || method == "POST")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  return text;
}

// Gives each test a server of its own on a fresh runtime. Members are destroyed in reverse order:
// the server first, then the runtime it runs on, and the log capture last, so the capture covers
// startup and shutdown alike.
class ServerTest : public ::testing::Test {
 protected:
  // The routes the server starts with; a fixture with routes of its own gives them here.
  virtual Router router() const { return test_router(); }

  void SetUp() override {
    // `router()` is virtual and resolves to the derived fixture's override here; called from a
    // constructor it would not.
    auto started = start_management_api(runtime_, router());
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  // The port is part of the name the server accepts: `Host: localhost` alone is refused with 403,
  // and with the port it passes.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server_->port()); }
  std::string auth() const { return "Authorization: Bearer " + server_->token(); }
  std::vector<std::string> caller() const { return {host(), auth()}; }
  std::vector<std::string> json_caller() const {
    return {host(), auth(), "Content-Type: application/json"};
  }

  // Opens a new connection per call, so one request cannot disturb the next. Without an answer it
  // records a failure and returns status 0, which lets the calling loop finish its other cases.
  ServerReply exchange(std::string const& bytes) {
    Connection connection(server_->port());
    connection.send(bytes);
    auto reply = connection.receive();
    EXPECT_TRUE(reply) << "no answer to " << bytes.substr(0, 200);
    return reply.value_or(ServerReply{});
  }

  // How a refusal ends a connection: `bytes` sent on one of its own (all of them when
  // `until_closed`, though the server may stop taking them), one answer of `status` (with
  // `body` when given) that does not keep the connection, and then the server's close.
  enum class Sending { at_once, until_closed };
  // An ASSERT inside leaves only this function, so a failing case does not stop the caller's loop.
  // Leaving out `body` checks the status alone.
  void expect_refused_and_closed(std::string const& bytes, unsigned status,
                                 std::optional<std::string> body = std::nullopt,
                                 Sending sending = Sending::at_once) {
    Connection connection(server_->port());
    // A server that refuses from the head may close while the rest is still being written, and a
    // plain `send` would turn that into an exception before the answer is read.
    if (sending == Sending::until_closed)
      connection.send_until_closed(bytes);
    else
      connection.send(bytes);
    auto reply = connection.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    if (body) {
      EXPECT_EQ(reply->body, *body);
    }
    EXPECT_FALSE(reply->keep_alive);
    EXPECT_TRUE(connection.closed());
  }

  test_support::LogCapture log_;
  runtime::Runtime runtime_;
  std::unique_ptr<ManagementApi> server_;
};

TEST_F(ServerTest, logs_its_address_and_makes_a_token_of_64_hex_digits) {
  EXPECT_TRUE(log_.contains("[management-api] Started on http://127.0.0.1:" +
                            std::to_string(server_->port())));
  ASSERT_EQ(server_->token().size(), 64u);
  EXPECT_EQ(server_->token().find_first_not_of("0123456789abcdef"), std::string::npos);

  auto other = start_management_api(runtime_, Router{});
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE((*other)->port(), server_->port());
  EXPECT_NE((*other)->token(), server_->token()) << "each launch has a token of its own";
}

// The order checked is host, origin, token, then path and method. Cases with two faults show it:
// an origin without a host is told about the host, and an unknown path without the token gets 401,
// not 404, so a caller without the token learns nothing about the routes.
TEST_F(ServerTest, checks_the_caller_before_routing) {
  auto port = std::to_string(server_->port());
  struct Case {
    char const* name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    unsigned status;
    std::string body;
  };
  // Even the server's own address is refused when it comes as an origin.
  std::string const origin = "Origin: http://127.0.0.1:" + port;
  std::vector<Case> const cases = {
      {"no host", "POST", "/test/ping", {auth()}, 403, "Host not allowed"},
      {"another port",
       "POST",
       "/test/ping",
       {"Host: 127.0.0.1:1", auth()},
       403,
       "Host not allowed"},
      {"a name that resolves here",
       "POST",
       "/test/ping",
       {"Host: attacker.example:" + port, auth()},
       403,
       "Host not allowed"},
      {"no port", "POST", "/test/ping", {"Host: localhost", auth()}, 403, "Host not allowed"},
      {"two hosts", "POST", "/test/ping", {host(), host(), auth()}, 403, "Host not allowed"},
      {"an origin",
       "POST",
       "/test/ping",
       {host(), origin, auth()},
       403,
       "Cross-origin requests are not allowed"},
      {"an empty origin",
       "POST",
       "/test/ping",
       {host(), "Origin: null", auth()},
       403,
       "Cross-origin requests are not allowed"},
      {"the host before the origin", "POST", "/test/ping", {origin}, 403, "Host not allowed"},
      {"the origin before the token",
       "POST",
       "/test/ping",
       {host(), origin},
       403,
       "Cross-origin requests are not allowed"},
      {"no token", "POST", "/test/ping", {host()}, 401, "Missing or invalid management API token"},
      {"a wrong token",
       "POST",
       "/test/ping",
       {host(), "Authorization: Bearer " + std::string(64, '0')},
       401,
       "Missing or invalid management API token"},
      {"the token with more after it",
       "POST",
       "/test/ping",
       {host(), auth() + "0"},
       401,
       "Missing or invalid management API token"},
      {"the token without its scheme",
       "POST",
       "/test/ping",
       {host(), "Authorization: " + server_->token()},
       401,
       "Missing or invalid management API token"},
      {"another scheme",
       "POST",
       "/test/ping",
       {host(), "Authorization: Basic " + server_->token()},
       401,
       "Missing or invalid management API token"},
      {"an unknown path without the token",
       "GET",
       "/api/nowhere",
       {host()},
       401,
       "Missing or invalid management API token"},
      {"a known path with another method, without the token",
       "GET",
       "/test/ping",
       {host()},
       401,
       "Missing or invalid management API token"},
      {"an unknown path", "GET", "/api/nowhere", caller(), 404, ""},
      {"a known path with another method", "GET", "/test/ping", caller(), 405, ""},
      {"a known path with a query", "POST", "/test/ping?x=1", caller(), 200,
       R"({"code":"pong","ok":true})"},
      {"the named host",
       "POST",
       "/test/ping",
       {"Host: localhost:" + port, auth()},
       200,
       R"({"code":"pong","ok":true})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = exchange(request_text(c.method, c.target, c.headers));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

// The status tells how far the request got: 415 for the content type, 400 for text that does not
// parse as JSON, 422 for JSON that does not fit `TaskIdRequest`. The last two carry the position
// where reading stopped.
TEST_F(ServerTest, reads_a_json_body_with_the_fixed_refusals) {
  struct Case {
    char const* name;
    std::string content_type;  // empty: none sent
    std::string body;
    unsigned status;
    std::string answer;
  };
  // 200 arrays inside one object. The text before the first bracket is 18 characters long, so the
  // refusal at column 145 falls on the 127th bracket; with the object around it, that is level
  // 128.
  std::string const deep =
      R"({"taskId":"t","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // Columns count from 1: in `{"taskId": 5}` the 5 is column 12, and in the duplicate case column
  // 22 is the closing quote of the second key. The array form fills fields by position, so
  // `["t1"]` is the same as naming `taskId`.
  std::vector<Case> const cases = {
      {"no content type", "", R"({"taskId":"t1"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"another content type", "text/plain", R"({"taskId":"t1"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"json as a prefix only", "application/jsonx", R"({"taskId":"t1"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"json with a charset", "application/json; charset=utf-8", R"({"taskId":"t1"})", 200,
       R"({"ok":true,"taskId":"t1"})"},
      {"a +json subtype", "application/problem+json", R"({"taskId":"t1"})", 200,
       R"({"ok":true,"taskId":"t1"})"},
      {"the array form", "application/json", R"(["t1"])", 200, R"({"ok":true,"taskId":"t1"})"},
      {"an unknown key is dropped", "application/json", R"({"other":1,"taskId":"t2"})", 200,
       R"({"ok":true,"taskId":"t2"})"},
      {"white space after the value", "application/json", "{\"taskId\":\"t3\"} \r\n\t", 200,
       R"({"ok":true,"taskId":"t3"})"},
      {"a field of the wrong type", "application/json", R"({"taskId": 5})", 422,
       "Failed to deserialize the JSON body into the target type: taskId: invalid type: integer "
       "`5`, expected a "
       "string at line 1 column 12"},
      {"a missing field", "application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `taskId` at line 1 "
       "column 2"},
      {"a duplicate field", "application/json", R"({"taskId":"a","taskId":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `taskId` at line "
       "1 column 22"},
      {"an empty array", "application/json", "[]", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected "
       "struct TaskIdRequest "
       "with 1 element at line 1 column 2"},
      {"trailing characters", "application/json", R"({"taskId": "t1"}x)", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 17"},
      {"truncated text", "application/json", R"({"taskId": "t1")", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 15"},
      {"nesting past the allowance", "application/json", deep, 400,
       "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 145"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = caller();
    if (!c.content_type.empty()) headers.push_back("Content-Type: " + c.content_type);
    auto reply = exchange(request_text("POST", "/test/echo", headers, c.body));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
    if (c.status == 200) {
      EXPECT_EQ(reply.content_type, "application/json");
    }
  }
}

// Bad encoding is answered with this JSON object, while a query that decodes but does not fit the
// record gets plain text; both are 400.
constexpr char const* kNotUtf8 =
    R"({"code":"invalid_request","error":"The query string's names and values must be valid UTF-8","ok":false})";

TEST_F(ServerTest, reads_a_query_into_its_record) {
  struct Case {
    char const* name;
    std::string target;
    unsigned status;
    std::string answer;
  };
  // Both `%20` and `+` decode to a blank, so `b%20c+d` becomes `b c d`. UTF-8 is checked on the
  // decoded bytes: `%C3%A9` is one character, `%C0%AF` an overlong slash, `%E2%82` the first two
  // bytes of a three-byte character. Names are checked too, even `%ff`, which is no field of the
  // record.
  std::vector<Case> const cases = {
      {"both fields, decoded", "/test/query?name=a&tag=b%20c+d", 200,
       R"({"ok":true,"error":"b c d"})"},
      {"the optional one left out", "/test/query?name=a", 200, R"({"ok":true})"},
      {"a trailing separator", "/test/query?name=a&", 200, R"({"ok":true})"},
      {"no query", "/test/query", 400, "Failed to deserialize query string: missing field `name`"},
      {"a name given twice", "/test/query?name=a&name=b", 400,
       "Failed to deserialize query string: duplicate field `name`"},
      {"a value in UTF-8", "/test/query?name=a&tag=%C3%A9", 200,
       "{\"ok\":true,\"error\":\"\xC3\xA9\"}"},
      {"a value that is not UTF-8", "/test/query?name=%ff%fe", 400, kNotUtf8},
      {"an overlong form", "/test/query?name=a&tag=%C0%AF", 400, kNotUtf8},
      {"a cut-off character", "/test/query?name=%E2%82", 400, kNotUtf8},
      {"a name that is not UTF-8", "/test/query?name=a&%ff=1", 400, kNotUtf8},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = exchange(request_text("GET", c.target, caller()));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
}

// `/test/ping` puts `ok` in before `code`, yet `code` comes out first: these objects are written
// in key order, where a record such as `ApiResponse` keeps its declared order.
TEST_F(ServerTest, answers_no_store_json_with_sorted_keys) {
  auto reply = exchange(request_text("POST", "/test/ping", caller()));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"code":"pong","ok":true})");
  EXPECT_EQ(reply.cache_control, "no-store");
  EXPECT_EQ(reply.content_type, "application/json");

  auto plain = exchange(request_text("POST", "/test/echo", json_caller(), R"({"taskId":"t"})"));
  EXPECT_EQ(plain.cache_control, "") << "only no_store_json adds the header";
}

// An answer as the server writes it: the status line and the given fields in order, then the
// body's length as the last field, then the body.
std::string answer_text(std::string const& status_line, std::vector<std::string> const& fields,
                        std::string const& body) {
  std::string text = status_line + "\r\n";
  for (auto const& field : fields) text += field + "\r\n";
  // An empty body still gets `Content-Length: 0`, so the caller can find the end of a 404 on a
  // kept connection.
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Every byte of an answer, for each kind of answer and refusal and each way a connection goes
// on, and whether the server then keeps the connection.
TEST_F(ServerTest, writes_each_kind_of_answer_byte_for_byte) {
  std::string const json = "Content-Type: application/json";
  std::string const text = "Content-Type: text/plain; charset=utf-8";
  std::string const no_store = "cache-control: no-store";
  std::string const pong = R"({"code":"pong","ok":true})";
  // Built by hand because `request_text` writes HTTP/1.1. It sends no Content-Length, so the
  // request has no body.
  auto http10 = [&](std::vector<std::string> headers) {
    std::string request = "POST /test/ping HTTP/1.0\r\n";
    for (auto const& header : headers) request += header + "\r\n";
    return request + "\r\n";
  };
  enum class Then { kept, closed };
  struct Case {
    char const* name;
    std::string request;
    std::string answer;
    Then then;
  };
  auto with_close = caller();
  with_close.push_back("Connection: close");
  auto keep_alive_10 = caller();
  keep_alive_10.push_back("Connection: keep-alive");
  // The `Connection` field appears only where the outcome departs from the protocol version's
  // default: HTTP/1.1 names a close, HTTP/1.0 names keep-alive, and the other cases carry no such
  // field. The 413 case announces one byte over `kBodyLimit` and sends no body at all; in the 431
  // case the padding alone is as long as `kHeadLimit`, so the remaining text takes the head over
  // it.
  std::vector<Case> const cases = {
      {"no-store JSON", request_text("POST", "/test/ping", caller()),
       answer_text("HTTP/1.1 200 OK", {json, no_store}, pong), Then::kept},
      {"JSON", request_text("POST", "/test/echo", json_caller(), R"({"taskId":"a"})"),
       answer_text("HTTP/1.1 200 OK", {json}, R"({"ok":true,"taskId":"a"})"), Then::kept},
      {"a record", request_text("GET", "/test/query?name=n&tag=t", caller()),
       answer_text("HTTP/1.1 200 OK", {json}, R"({"ok":true,"error":"t"})"), Then::kept},
      {"an unknown path", request_text("GET", "/api/nowhere", caller()),
       answer_text("HTTP/1.1 404 Not Found", {}, ""), Then::kept},
      {"another method", request_text("GET", "/test/ping", caller()),
       answer_text("HTTP/1.1 405 Method Not Allowed", {}, ""), Then::kept},
      {"no JSON content type", request_text("POST", "/test/echo", caller(), "{}"),
       answer_text("HTTP/1.1 415 Unsupported Media Type", {text},
                   "Expected request with `Content-Type: application/json`"),
       Then::kept},
      {"a query that is not UTF-8", request_text("GET", "/test/query?name=%ff", caller()),
       answer_text(
           "HTTP/1.1 400 Bad Request", {json},
           R"({"code":"invalid_request","error":"The query string's names and values must be valid UTF-8","ok":false})"),
       Then::kept},
      {"a handler that throws", request_text("POST", "/test/throws", caller()),
       answer_text("HTTP/1.1 500 Internal Server Error", {text}, "Internal Server Error"),
       Then::kept},
      {"no token", request_text("POST", "/test/ping", {host()}),
       answer_text("HTTP/1.1 401 Unauthorized", {text, "Connection: close"},
                   "Missing or invalid management API token"),
       Then::closed},
      {"an origin", request_text("POST", "/test/ping", {host(), "Origin: null", auth()}),
       answer_text("HTTP/1.1 403 Forbidden", {text, "Connection: close"},
                   "Cross-origin requests are not allowed"),
       Then::closed},
      {"a caller that asks for the close", request_text("POST", "/test/ping", with_close),
       answer_text("HTTP/1.1 200 OK", {json, no_store, "Connection: close"}, pong), Then::closed},
      {"HTTP/1.0", http10(caller()), answer_text("HTTP/1.0 200 OK", {json, no_store}, pong),
       Then::closed},
      {"HTTP/1.0 kept alive", http10(keep_alive_10),
       answer_text("HTTP/1.0 200 OK", {json, no_store, "Connection: keep-alive"}, pong),
       Then::kept},
      {"a length over the limit",
       "POST /test/echo HTTP/1.1\r\n" + host() + "\r\n" + auth() +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(kBodyLimit + 1) + "\r\n\r\n",
       answer_text("HTTP/1.1 413 Payload Too Large", {text, "Connection: close"},
                   "Failed to buffer the request body: length limit exceeded"),
       Then::closed},
      {"a head over its limit",
       request_text("POST", "/test/ping",
                    {host(), auth(), "X-Padding: " + std::string(kHeadLimit, 'p')}),
       answer_text("HTTP/1.1 431 Request Header Fields Too Large", {text, "Connection: close"},
                   "Request header fields too large"),
       Then::closed},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(server_->port());
    connection.send_until_closed(c.request);
    auto answer = connection.receive_bytes();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
    if (c.then == Then::closed) {
      EXPECT_TRUE(connection.closed());
    } else {
      // Kept: the same connection answers the next request.
      connection.send(request_text("POST", "/test/ping", caller()));
      // Compares an optional with a string: no answer counts as a mismatch, not a crash. A byte
      // too many after the first answer would also show up here, at the front of the second.
      EXPECT_EQ(connection.receive_bytes(), answer_text("HTTP/1.1 200 OK", {json, no_store}, pong));
    }
  }
}

// The caller gets a fixed text, as the byte-for-byte test shows, so the exception's own message
// has to be found in the log, together with the method and path.
TEST_F(ServerTest, a_handler_that_throws_is_answered_500_and_logged) {
  auto reply = exchange(request_text("POST", "/test/throws", caller()));
  EXPECT_EQ(reply.status, 500u);
  EXPECT_TRUE(log_.contains("[management-api] Route POST /test/throws failed: route broke"));
}

TEST_F(ServerTest, keeps_a_connection_alive_across_requests_and_refusals) {
  Connection connection(server_->port());
  // A known caller's refused body is drained, so the connection goes on where the next
  // request begins.
  std::vector<std::string> const requests = {
      request_text("POST", "/test/echo", json_caller(), R"({"taskId":"one"})"),
      request_text("GET", "/test/query?name=%ff", caller()),
      request_text("POST", "/test/echo", caller(), R"({"taskId":"wrong type"})"),
      request_text("POST", "/test/nowhere", caller(), "a body of no route"),
      request_text("POST", "/test/ping", caller(), std::string(1 << 20, 'x')),
      request_text("POST", "/test/echo", json_caller(), R"({"taskId":"two"})"),
  };
  // Paired with `requests` by index. The list starts and ends with an accepted echo, so the last
  // one proves the bodies between them were consumed to the byte; one left over would be read as
  // the start of the next head. The megabyte goes to a route that takes no body and is still
  // answered 200.
  std::vector<unsigned> const statuses = {200, 400, 415, 404, 200, 200};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    connection.send(requests[i]);
    auto reply = connection.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, statuses[i]);
    EXPECT_TRUE(reply->keep_alive);
  }
}

TEST_F(ServerTest, sends_several_requests_in_one_write_and_answers_them_in_order) {
  Connection connection(server_->port());
  // A server that dropped what it read past the first request would never answer the second.
  connection.send(request_text("POST", "/test/echo", json_caller(), R"({"taskId":"a"})") +
                  request_text("POST", "/test/echo", json_caller(), R"({"taskId":"b"})"));
  auto first = connection.receive();
  auto second = connection.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, R"({"ok":true,"taskId":"a"})");
  EXPECT_EQ(second->body, R"({"ok":true,"taskId":"b"})");
}

TEST_F(ServerTest, invites_a_waiting_body_only_once_the_request_is_accepted) {
  std::string const body = R"({"taskId":"later"})";
  auto head = [&](std::vector<std::string> headers) {
    headers.push_back("Expect: 100-continue");
    headers.push_back("Content-Length: " + std::to_string(body.size()));
    std::string text = "POST /test/echo HTTP/1.1\r\n";
    for (auto const& header : headers) text += header + "\r\n";
    return text + "\r\n";
  };

  Connection accepted(server_->port());
  accepted.send(head(json_caller()));
  // A 100 has no body, so `receive` returns it as an answer of its own, and the real one follows
  // on the same connection.
  auto invitation = accepted.receive();
  ASSERT_TRUE(invitation);
  EXPECT_EQ(invitation->status, 100u);
  accepted.send(body);
  auto reply = accepted.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, R"({"ok":true,"taskId":"later"})");

  Connection refused(server_->port());
  refused.send(head({host(), "Content-Type: application/json"}));
  // The first thing received must already be the 401, with no 100 before it.
  auto refusal = refused.receive();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 401u);
  EXPECT_FALSE(refusal->keep_alive) << "the body it never sent cannot be drained";
}

// `size` must be at least 25, the length of `head` and `tail` together, because the subtraction is
// unsigned and would wrap below that. A size of 30 gives five letters of padding. The `pad` key is
// unknown to `TaskIdRequest` and is dropped, so the padding does not change the answer.
std::string body_of_size(std::size_t size) {
  std::string const head = R"({"taskId":"big","pad":")";
  std::string const tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(ServerTest, reads_a_body_of_the_limit_and_refuses_one_byte_more) {
  auto at_limit = body_of_size(kBodyLimit);
  // Pins the limit to 50 MiB (50 * 1024 * 1024), so a changed constant fails here and does not
  // merely move both cases.
  ASSERT_EQ(at_limit.size(), 52'428'800u);
  auto read = exchange(request_text("POST", "/test/echo", json_caller(), at_limit));
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.body, R"({"ok":true,"taskId":"big"})");

  auto over =
      exchange(request_text("POST", "/test/echo", json_caller(), body_of_size(kBodyLimit + 1)));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_FALSE(over.keep_alive);
}

TEST_F(ServerTest, refuses_a_chunked_body_that_grows_past_the_limit) {
  ServerOptions options;
  // A chunked body announces no total, so the limit can only be applied while it arrives. With 64
  // as the limit, `fits` has 14 bytes and `grows` 83 (21 before the padding, 60 of it, 2 after).
  options.body_limit = 64;
  auto small = start_management_api(runtime_, test_router(), options);
  ASSERT_TRUE(small) << small.error();
  // This server has its own port and token, so the fixture's `host()` and `auth()` would be
  // refused.
  auto port = std::to_string((*small)->port());
  std::string const headers =
      "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
      (*small)->token() +
      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string const fits = R"({"taskId":"c"})";
  std::string const grows = R"({"taskId":"c","pad":")" + std::string(60, 'p') + R"("})";
  // One chunk, its size in hexadecimal, then the closing empty chunk: the 14 bytes of `fits` are
  // announced as `e`, the 83 of `grows` as `53`.
  auto chunked = [](std::string const& body) {
    return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
  };

  Connection ok((*small)->port());
  ok.send(headers + chunked(fits));
  auto read = ok.receive();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200u);

  Connection refused((*small)->port());
  refused.send(headers + chunked(grows));
  auto over = refused.receive();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413u);
  EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");
}

// Each head announces a body and sends at most a part of it: a server that read the body
// before it answered would wait for the rest.
std::string announcing(std::string const& method, std::string const& target,
                       std::vector<std::string> const& headers, std::size_t length,
                       std::size_t sent = 0) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (auto const& header : headers) text += header + "\r\n";
  text += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  return text + std::string(sent, 'b');
}

TEST_F(ServerTest, refuses_a_caller_from_the_head_and_closes_without_reading_its_body) {
  auto port = std::to_string(server_->port());
  struct Case {
    char const* name;
    std::vector<std::string> headers;
    std::size_t sent;
    unsigned status;
    std::string text;
  };
  std::string const no_token = "Missing or invalid management API token";
  // The cases announce exactly `kBodyLimit`, which is allowed, so it is the caller and not the
  // length that gets refused.
  std::vector<Case> const cases = {
      {"no token", {host(), "Content-Type: application/json"}, 0, 401, no_token},
      {"a wrong token",
       {host(), "Authorization: Bearer " + std::string(64, '0')},
       0,
       401,
       no_token},
      {"a foreign host", {"Host: attacker.example:" + port, auth()}, 0, 403, "Host not allowed"},
      {"an origin",
       {host(), "Origin: http://attacker.example", auth()},
       0,
       403,
       "Cross-origin requests are not allowed"},
      {"no token, a megabyte of the body sent", {host()}, 1 << 20, 401, no_token},
      {"no token, waiting to be invited", {host(), "Expect: 100-continue"}, 0, 401, no_token},
  };
  // A JSON route, a route without a body and an unknown path: the refusal has to be the same on
  // all three, because the caller is judged before the path.
  for (auto const* path : {"/test/echo", "/test/ping", "/api/nowhere"}) {
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      expect_refused_and_closed(announcing("POST", path, c.headers, kBodyLimit, c.sent), c.status,
                                c.text, Sending::until_closed);
    }
  }
}

TEST_F(ServerTest, answers_an_announced_length_over_the_limit_from_the_head_on_every_path) {
  struct Case {
    char const* name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    unsigned status;
  };
  // The other refusals win over the length: path, method, content type and query encoding are
  // reported first, and 413 is left for a request that is otherwise in order. The connection ends
  // in every case, unlike in the keep-alive test, where the refused bodies were short enough to
  // drain. `/test/ping` reads no query, yet its bad encoding is refused.
  std::vector<Case> const cases = {
      {"an unknown path", "POST", "/api/nowhere", caller(), 404},
      {"another method", "GET", "/test/ping", caller(), 405},
      {"no content type", "POST", "/test/echo", caller(), 415},
      {"a query that is not UTF-8", "POST", "/test/ping?x=%ff", caller(), 400},
      {"a JSON route", "POST", "/test/echo", json_caller(), 413},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused_and_closed(announcing(c.method, c.target, c.headers, kBodyLimit + 1), c.status);
  }
}

TEST_F(ServerTest, answers_a_head_over_its_limit_431) {
  struct Case {
    char const* name;
    std::vector<std::string> headers;
    std::size_t padding;
    unsigned status;
  };
  // `kHeadLimit - 1024` leaves 1024 bytes for the request line and the other fields. The fixed 16
  // KiB cases do not move with the constant. Without the token the answer is still 431, so the
  // size is judged before the caller.
  std::vector<Case> const cases = {
      {"well within", caller(), kHeadLimit - 1024, 200},
      {"16 KiB", caller(), 16 * 1024, 431},
      {"just over", caller(), kHeadLimit, 431},
      {"16 KiB without a token", {host()}, 16 * 1024, 431},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    headers.push_back("X-Padding: " + std::string(c.padding, 'p'));
    if (c.status == 431) {
      expect_refused_and_closed(request_text("POST", "/test/ping", headers), c.status,
                                "Request header fields too large", Sending::until_closed);
    } else {
      EXPECT_EQ(exchange(request_text("POST", "/test/ping", headers)).status, c.status);
    }
  }
}

TEST_F(ServerTest, answers_malformed_framing_400) {
  struct Case {
    char const* name;
    std::string sent;
    unsigned status;
  };
  // None of these carries a valid host or token, and all get 400: framing is judged before the
  // caller. HTTP/2 starts with its own preface, so naming that version in an ordinary request line
  // is malformed here.
  std::vector<Case> const cases = {
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"a blank before the colon", "GET /test/query HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"two lengths", "POST /test/ping HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       400},
      {"a length that is no number", "POST /test/ping HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"a bare line feed in the request line", "GET /test/query HTTP/1.1\n\r\n", 400},
      {"HTTP/2.0 in a request line", "GET /test/query HTTP/2.0\r\n\r\n", 400},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused_and_closed(c.sent, c.status);
  }
}

// The server runs in this process: its sockets are among this process's descriptors.
TEST_F(ServerTest, keeps_its_listener_and_connections_from_children) {
  Connection connection(server_->port());
  connection.send(request_text("POST", "/test/ping", caller()));
  // The answer proves the server has accepted the connection; without waiting for it the scan
  // could run too early and count none.
  ASSERT_TRUE(connection.receive());
  std::size_t listeners = 0;
  std::size_t accepted = 0;
  // Linux lists a process's open descriptors here, one entry per number. The scan meets files and
  // its own directory handle as well, and `getsockname` fails on those.
  for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int descriptor = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
    // Compares the local port. The test's own client socket has the server's port only as its
    // peer, so it is skipped.
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != server_->port()) continue;
    sockaddr_in peer{};
    size = sizeof peer;
    // A listening socket has no peer, so `getpeername` fails on it and succeeds on a connection.
    bool const is_connection =
        ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
    ++(is_connection ? accepted : listeners);
    // Without the flag a program started by this process would inherit the socket and could keep
    // the port or a caller's connection open after the server closed it.
    EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0)
        << (is_connection ? "a connection" : "the listener") << " without close-on-exec";
  }
  EXPECT_EQ(listeners, 1u);
  EXPECT_GE(accepted, 1u) << "the connection just served was not found";
}

TEST_F(ServerTest, never_logs_the_token) {
  exchange(request_text("POST", "/test/echo", json_caller(), R"({"taskId":"t"})"));
  exchange(request_text("POST", "/test/throws", caller()));
  // This rejected value contains the real token, so a log line quoting it would be caught as well.
  exchange(request_text("GET", "/api/nowhere",
                        {host(), "Authorization: Bearer " + server_->token() + "0"}));
  // With an empty log the loop below would pass without checking anything.
  ASSERT_GT(log_.lines().size(), 0u);
  for (auto const& [level, line] : log_.lines())
    EXPECT_EQ(line.find(server_->token()), std::string::npos) << line;
}

// An answer far larger than a loopback socket takes at once, in a pattern that shows a byte
// lost, doubled or out of place.
std::string const& large_body() {
  // Built on first use and then shared by handler and test, which run on different threads; C++
  // lets only one of them run the initialisation while the other waits.
  static std::string const body = [] {
    std::string made(32u << 20, '\0');
    // The letters run from a to w and repeat after 23, which does not divide the usual block
    // sizes: a lost block of 4096 bytes shifts what follows by 2 letters (4096 = 178 * 23 + 2).
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>('a' + i % 23);
    return made;
  }();
  return body;
}

Router large_answer_router() {
  Router router = test_router();
  auto added = router.add(Route{.method = "GET",
                                .path = "/test/large",
                                .body = BodyUse::none,
                                .handler = [](Request) -> asio::awaitable<Answer> {
                                  co_return plain_text(200, large_body());
                                }});
  EXPECT_TRUE(added);
  return router;
}

// A bound short enough to pass while a test waits. A probe server whose idle bound is twice
// as long marks that it has passed: the test waits for the probe to close a connection that
// sent nothing, and never sleeps.
constexpr auto kShortBound = std::chrono::milliseconds(20);
// The body and answer bounds of a test whose own requests must stay inside them: long enough
// that a loaded machine does not reach them while reading a body already sent or writing a
// short answer (20 ms it did).
constexpr auto kRequestBound = std::chrono::milliseconds(400);

// Lets each test choose its server's time-outs, and keeps a second server only as a clock. Call
// `start` before `caller`, which needs the running server's port and token.
class TimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto probe = start_management_api(
        runtime_, Router{}, ServerOptions{.timings = Timings{.header_timeout = 2 * kShortBound}});
    ASSERT_TRUE(probe) << probe.error();
    probe_ = std::move(*probe);
  }

  void start(Timings timings, Router router = test_router()) {
    auto started =
        start_management_api(runtime_, std::move(router), ServerOptions{.timings = timings});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  void let_short_bound_pass() {
    Connection idle(probe_->port());
    // The probe's bound is 2 * 20 = 40 ms and runs from this connection's start, so its close
    // shows that the 20 ms bound of the server under test has passed.
    ASSERT_TRUE(idle.closed_silently());
  }

  std::vector<std::string> caller() const {
    return {"Host: 127.0.0.1:" + std::to_string(server_->port()),
            "Authorization: Bearer " + server_->token()};
  }

  // Torn down after the runtime, whose stop ends a handler still waiting on them.
  std::promise<void> handler_entered_;
  runtime::Notify handler_may_answer_;
  runtime::Runtime runtime_;
  std::unique_ptr<ManagementApi> probe_;
  std::unique_ptr<ManagementApi> server_;
};

TEST_F(TimeoutTest, closes_a_connection_whose_request_stalls_past_its_bound) {
  start(Timings{
      .header_timeout = kShortBound, .body_timeout = kShortBound, .write_timeout = kShortBound});
  // A head that promises more body than is sent.
  auto cut_short = [](std::string const& path, std::vector<std::string> headers,
                      std::string const& sent) {
    std::string text = "POST " + path + " HTTP/1.1\r\n";
    for (auto const& header : headers) text += header + "\r\n";
    return text + "Content-Length: 50\r\n\r\n" + sent;
  };
  auto json = caller();
  json.push_back("Content-Type: application/json");
  struct Case {
    char const* name;
    std::string sent;
  };
  // The first two stall in the head, the next two in the body, on a route that drops it and on one
  // that parses it. The last one stops inside the HTTP/2 preface.
  std::vector<Case> const cases = {
      {"idle", ""},
      {"head cut short", "POST /test/ping HTTP/1.1\r\nHost: 127.0.0.1"},
      {"drained body cut short", cut_short("/test/ping", caller(), "abc")},
      {"json body cut short", cut_short("/test/echo", json, "{\"taskId\"")},
      {"the HTTP/2 preface cut short", "PRI * HTTP/2.0\r\n"},
  };
  for (auto const& one : cases) {
    SCOPED_TRACE(one.name);
    Connection connection(server_->port());
    if (!one.sent.empty()) connection.send(one.sent);
    // The server is to say nothing: an error answer would make `closed_silently` false.
    EXPECT_TRUE(connection.closed_silently());
  }

  // An HTTP/2 connection that asks nothing after its preface: the server's SETTINGS come
  // first, then the end.
  Connection idle(server_->port());
  // The length 9 has to be given: the second text starts with a zero byte, and a string made from
  // the pointer alone would be empty.
  idle.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
            std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));
  EXPECT_TRUE(idle.closed_after_what_it_sent());
}

TEST_F(TimeoutTest, keeps_a_busy_connection_past_the_bounds_of_its_earlier_requests) {
  // Only the idle bound is long: every request here outlives the bounds its predecessor
  // set for its body and its answer (the wait between requests passes them).
  start(Timings{.header_timeout = std::chrono::seconds(10),
                .body_timeout = kRequestBound,
                .write_timeout = kRequestBound});
  Connection connection(server_->port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    connection.send(request_text("POST", "/test/ping", caller(), "body"));
    auto reply = connection.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    // 500 ms against bounds of 400 ms: a timer still armed from this request would close the
    // connection now, and the next round would get no answer.
    std::this_thread::sleep_for(kRequestBound + std::chrono::milliseconds(100));
  }
}

TEST_F(TimeoutTest, leaves_a_handler_s_own_work_unbounded) {
  Router router;
  auto entered = handler_entered_.get_future();
  auto added = router.add(Route{.method = "POST",
                                .path = "/test/slow",
                                .body = BodyUse::none,
                                .handler = [this](Request) -> asio::awaitable<Answer> {
                                  // A promise takes one value, and a second request to this route
                                  // would throw here; the test sends one.
                                  handler_entered_.set_value();
                                  co_await handler_may_answer_.notified();
                                  co_return empty_answer(204);
                                }});
  ASSERT_TRUE(added);
  start(Timings{.header_timeout = std::chrono::seconds(10),
                .body_timeout = kRequestBound,
                .write_timeout = kRequestBound},
        std::move(router));
  Connection connection(server_->port());
  connection.send(request_text("POST", "/test/slow", caller(), "a body read before the handler"));
  // The sleep starts only once the handler has been entered, so the whole of it falls into the
  // handler's own time.
  entered.wait();
  // 500 ms, past both 400 ms bounds. Had either covered the handler's wait, the connection would
  // be closed before the answer below.
  std::this_thread::sleep_for(kRequestBound + std::chrono::milliseconds(100));
  handler_may_answer_.notify_one();
  auto reply = connection.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204u);
}

// The part of an answer that waits for room in the caller's socket is bounded by the write
// time-out: a caller that takes in nothing past it gets no more.
TEST_F(TimeoutTest, cuts_off_a_caller_who_takes_in_nothing_of_a_long_answer) {
  // Only the write bound is short. The others, at 10 s, cannot be what closes the connection.
  start(Timings{.header_timeout = std::chrono::seconds(10),
                .body_timeout = std::chrono::seconds(10),
                .write_timeout = kShortBound},
        large_answer_router());
  Connection connection(server_->port());
  connection.send(request_text("GET", "/test/large", caller()));
  // The first bytes show the answer begun: the socket took what it could, the rest waits.
  ASSERT_TRUE(connection.receive_exactly(64));
  // Takes in nothing for about 40 ms, so the server's wait for room passes its 20 ms.
  let_short_bound_pass();
  auto rest = connection.bytes_until_closed();
  ASSERT_TRUE(rest) << "the connection was kept open past the write time-out";
  // Counts head and body together against the body alone, so even with the head included less than
  // 32 MiB may have come.
  EXPECT_LT(64 + *rest, large_body().size());
}

TEST(RouterTest, keeps_routes_in_order_and_refuses_a_second_registration) {
  auto handler = [](Request) -> asio::awaitable<Answer> { co_return empty_answer(200); };
  Router router;
  ASSERT_TRUE(
      router.add(Route{.method = "POST", .path = "/a", .body = BodyUse::none, .handler = handler}));
  ASSERT_TRUE(
      router.add(Route{.method = "GET", .path = "/a", .body = BodyUse::none, .handler = handler}));
  // A route is identified by method and path; another `BodyUse` does not make it new.
  EXPECT_FALSE(
      router.add(Route{.method = "POST", .path = "/a", .body = BodyUse::json, .handler = handler}));
  EXPECT_FALSE(
      router.add(Route{.method = "POST", .path = "b", .body = BodyUse::none, .handler = handler}));

  Router merged;
  ASSERT_TRUE(
      merged.add(Route{.method = "POST", .path = "/b", .body = BodyUse::none, .handler = handler}));
  // Holds the new `/c` ahead of the clashing `/a`, so a merge that added routes until the first
  // clash would leave `/c` behind and show up in `order`.
  Router clash;
  ASSERT_TRUE(
      clash.add(Route{.method = "POST", .path = "/c", .body = BodyUse::none, .handler = handler}));
  ASSERT_TRUE(
      clash.add(Route{.method = "POST", .path = "/a", .body = BodyUse::none, .handler = handler}));
  EXPECT_FALSE(router.merge(std::move(clash)));
  ASSERT_TRUE(router.merge(std::move(merged)));

  std::vector<std::string> order;
  for (auto const& route : router.routes()) order.push_back(route.method + " " + route.path);
  EXPECT_EQ(order, (std::vector<std::string>{"POST /a", "GET /a", "POST /b"}))
      << "a refused merge adds nothing";
  EXPECT_EQ(router.match("GET", "/a").kind, RouteMatch::Kind::found);
  // A known path with another method is told apart from an unknown one; the server tests see these
  // as 405 and 404.
  EXPECT_EQ(router.match("PUT", "/a").kind, RouteMatch::Kind::wrong_method);
  EXPECT_EQ(router.match("GET", "/z").kind, RouteMatch::Kind::unknown_path);
}

TEST(AnswerTest, writes_api_response_in_declared_order_and_leaves_out_an_absent_error) {
  // An absent `error` leaves its key out and is not written as null.
  EXPECT_EQ(record_answer(ApiResponse{.ok = true, .error = std::nullopt}).body, R"({"ok":true})");
  EXPECT_EQ(record_answer(ApiResponse{.ok = false, .error = "no such task"}).body,
            R"({"ok":false,"error":"no such task"})");
}

TEST(AnswerTest, recognises_json_content_types) {
  struct Case {
    std::string_view text;
    bool json;
  };
  // Case is ignored, blanks around the type are trimmed and anything after a semicolon is dropped.
  // A `+json` ending counts only with a name before the plus, and only the `application` type
  // qualifies, so `text/json` fails.
  for (auto const& c : std::vector<Case>{{"application/json", true},
                                         {"Application/JSON", true},
                                         {"application/json;charset=utf-8", true},
                                         {" application/json ; charset=utf-8", true},
                                         {"application/vnd.api+json", true},
                                         {"application/+json", false},
                                         {"application/json-seq", false},
                                         {"text/json", false},
                                         {"application", false},
                                         {"application/", false},
                                         {"", false}}) {
    EXPECT_EQ(is_json_content_type(c.text), c.json) << c.text;
  }
}

}  // namespace
}  // namespace quillop::net::management_api

namespace quillop::net::management_api {
namespace {

// A handler that waits until the test lets it answer or its caller goes, whichever is first,
// and tells which it was.
class DisconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router router;
    auto added = router.add(
        Route{.method = "POST",
              .path = "/test/wait",
              .body = BodyUse::json,
              .handler = [this](Request request) -> asio::awaitable<Answer> {
                // Shared by the handler, the disconnect callback and `release_`, so whichever of
                // them lives longest still has a valid notifier.
                auto woken = std::make_shared<runtime::Notify>();
                // Declared outside the `if` so that the subscription lasts until the handler
                // returns and not just to the end of that statement.
                std::optional<DisconnectNotice::Subscription> gone;
                if (request.disconnect)
                  gone.emplace(request.disconnect->on_disconnect([woken] { woken->notify_one(); }));
                release_ = woken;
                // Comes after `release_` is set, because the test uses it as soon as it is woken.
                entered_.notify_one();
                // The test may notify before this wait begins, so it relies on `Notify` keeping
                // the wake-up.
                co_await woken->notified();
                // Set ahead of the answer, so a test holding the reply can call `get` without
                // waiting.
                told_.set_value(request.disconnect && request.disconnect->disconnected());
                co_return empty_answer(204);
              }});
    ASSERT_TRUE(added);
    auto started = start_management_api(runtime_, std::move(router));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  std::string request() const {
    return request_text(
        "POST", "/test/wait",
        {"Host: 127.0.0.1:" + std::to_string(server_->port()),
         "Authorization: Bearer " + server_->token(), "Content-Type: application/json"},
        "{}");
  }
  // Runs on the test's thread and returns when a handler has set `release_`; call it once per
  // request.
  void wait_until_entered() { runtime_.block_on(entered_.notified()); }

  // Declared before the runtime, and so destroyed after it: a handler still waiting when the test
  // ends may use them until the runtime stops.
  runtime::Notify entered_;
  std::shared_ptr<runtime::Notify> release_;  // set by the handler before it waits
  std::promise<bool> told_;
  runtime::Runtime runtime_;
  std::unique_ptr<ManagementApi> server_;
};

TEST_F(DisconnectTest, a_caller_who_closes_while_its_handler_runs_is_noticed) {
  auto told = told_.get_future();
  {
    // The end of this block destroys the connection and closes its socket. Nothing notifies
    // `release_`, so only the disconnect can wake the handler.
    Connection connection(server_->port());
    connection.send(request());
    wait_until_entered();
  }
  // Waits with a limit, so a missed notice fails the test; `get` alone would block for good.
  ASSERT_EQ(told.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(told.get());
}

TEST_F(DisconnectTest, a_caller_who_stays_is_answered_and_its_connection_kept) {
  auto told = told_.get_future();
  Connection connection(server_->port());
  connection.send(request());
  wait_until_entered();
  release_->notify_one();
  auto reply = connection.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204u);
  EXPECT_FALSE(told.get());
  // The watch read nothing: the next request on the connection is served whole.
  told_ = std::promise<bool>();
  // A promise can be fulfilled once, so the handler's second run needs a new one, in place before
  // the request that will use it is sent.
  auto again = told_.get_future();
  connection.send(request());
  wait_until_entered();
  release_->notify_one();
  reply = connection.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204u);
  EXPECT_FALSE(again.get());
}

// The next request arriving while the handler runs wakes the watch, which reads nothing and
// tells nothing: both requests are answered in order on the kept connection.
TEST_F(DisconnectTest, a_caller_who_sends_its_next_request_while_its_handler_runs_stays) {
  auto told = told_.get_future();
  Connection connection(server_->port());
  connection.send(request());
  wait_until_entered();
  connection.send(request());
  release_->notify_one();
  auto reply = connection.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204u);
  EXPECT_TRUE(reply->keep_alive);
  EXPECT_FALSE(told.get());
  // The second handler may already be running by now. It does not touch `told_` until `release_`
  // or a disconnect wakes it, so replacing the promise here comes in time.
  told_ = std::promise<bool>();
  auto again = told_.get_future();
  wait_until_entered();
  release_->notify_one();
  reply = connection.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204u);
  EXPECT_FALSE(again.get());
}

// Swaps the routes only; `SetUp` of the base fixture picks them up through the virtual call.
class LargeAnswerTest : public ServerTest {
 protected:
  Router router() const override { return large_answer_router(); }
};

// The rest of an answer the socket did not take at once waits for room; a request the caller
// sends meanwhile is read beside that wait and answered after it.
TEST_F(LargeAnswerTest, writes_an_answer_the_socket_cannot_take_at_once_whole_and_in_order) {
  enum class Next { after_the_answer, while_it_is_written };
  for (auto next : {Next::after_the_answer, Next::while_it_is_written}) {
    SCOPED_TRACE(next == Next::after_the_answer ? "after the answer" : "while it is written");
    Connection connection(server_->port());
    connection.send(request_text("GET", "/test/large", caller()));
    // Sent before any of the answer is read, so the server meets it while the 32 MiB are still on
    // their way.
    if (next == Next::while_it_is_written)
      connection.send(request_text("POST", "/test/ping", caller()));
    auto large = connection.receive();
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 200u);
    // A plain comparison, as `EXPECT_EQ` would print both 32 MiB texts on a failure.
    EXPECT_TRUE(large->body == large_body()) << "a body of " << large->body.size() << " bytes";
    EXPECT_TRUE(large->keep_alive);
    if (next == Next::after_the_answer)
      connection.send(request_text("POST", "/test/ping", caller()));
    auto ping = connection.receive();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, R"({"code":"pong","ok":true})");
  }
}

// A caller that leaves with most of its answer unsent ends its own connection's task, and
// the server goes on serving others.
TEST_F(LargeAnswerTest, a_caller_who_leaves_mid_answer_ends_only_its_own_connection) {
  {
    // Runs one connection to its end first, so the count of 1 that follows is known to be the
    // listener alone and serves as the base for the second check.
    Connection warm(server_->port());
    warm.send(request_text("POST", "/test/ping", caller()));
    ASSERT_TRUE(warm.receive());
  }
  ASSERT_TRUE(runtime::testing::eventually([&] { return runtime_.live_task_count() == 1; }))
      << runtime_.live_task_count() << " tasks besides the listener's";
  {
    Connection leaving(server_->port());
    leaving.send(request_text("GET", "/test/large", caller()));
    ASSERT_TRUE(leaving.receive_some_and_leave(1u << 20));
  }
  // The server notices the lost caller in its own time, so the count is polled.
  EXPECT_TRUE(runtime::testing::eventually([&] { return runtime_.live_task_count() == 1; }))
      << runtime_.live_task_count() << " tasks: the left connection's is still there";
  Connection next(server_->port());
  next.send(request_text("POST", "/test/ping", caller()));
  auto reply = next.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

}  // namespace
}  // namespace quillop::net::management_api

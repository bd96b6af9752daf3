// The management API over HTTP/2 by prior knowledge, driven by libcurl as a sidecar's HTTP/2
// client would drive it, and by raw frames where a client library would not go.
#include "net/management_api/server.hpp"

#include "management_api/server_support.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::net::management_api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Filled in two stages: collect appends body and headers while the transfer runs, and
// Transfer::reply reads the numbers afterwards. They are long because curl_easy_getinfo writes
// through a pointer to long.
struct Reply {
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_*
  std::string body;
  std::string headers;       // every header line, as received
  long new_connections = 0;  // opened for this exchange
};

// Has the signature libcurl wants for both body and header callbacks. libcurl may call it several
// times per reply with data that has no terminating null, hence the append with a length.
// Returning a count other than the one received would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// One HTTP/2 exchange on a handle of its own: libcurl 7.88 fails to reuse a prior-knowledge
// connection, so several streams on one connection are tested with raw frames.
class Transfer {
 public:
  // Requires: a request with a body names its content type among `headers`.
  Transfer(std::string const& method, std::string const& url,
           std::vector<std::string> const& headers, std::string const* body = nullptr)
      : handle_(curl_easy_init()) {
    // curl_slist_append copies the text and returns the head of the list, which must be stored
    // again each time.
    for (auto const& header : headers) list_ = curl_slist_append(list_, header.c_str());
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    // Speaks HTTP/2 from the first byte over plain TCP, with no upgrade from HTTP/1.1.
    curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    if (body) {
      // The explicit size keeps libcurl from measuring the body with strlen. The bytes are not
      // copied, so the caller's string must live until perform() returns.
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body->data());
    }
    // Replaces just the method word. A POST without a body is therefore sent with no body at all,
    // and one with a body keeps it.
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list_);
    // Ignores proxies set in the environment, which would otherwise receive these loopback
    // requests.
    curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");
    // Bounds a hang of the server under test; nothing here waits on time to pass.
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply_.body);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &collect);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &reply_.headers);
  }
  // libcurl holds pointers into reply_, so a copy would leave its handle writing into the first
  // object.
  Transfer(Transfer const&) = delete;
  Transfer& operator=(Transfer const&) = delete;
  ~Transfer() {
    // The handle goes first, because it still refers to the header list.
    curl_easy_cleanup(handle_);
    curl_slist_free_all(list_);
  }

  CURL* handle() { return handle_; }

  // Fails the test on transport errors alone: a 404 or 500 still counts as CURLE_OK, since libcurl
  // is not told to treat such answers as failures. After a transport error the caller still gets a
  // Reply with whatever had arrived.
  Reply perform() {
    auto const done = curl_easy_perform(handle_);
    EXPECT_EQ(done, CURLE_OK) << curl_easy_strerror(done);
    return reply();
  }

  Reply reply() {
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply_.status);
    curl_easy_getinfo(handle_, CURLINFO_HTTP_VERSION, &reply_.version);
    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &reply_.new_connections);
    return reply_;
  }

 private:
  CURL* handle_;
  curl_slist* list_ = nullptr;
  Reply reply_;
};

// Opens a connection of its own for the call, as the handle and its connection cache end with the
// Transfer.
Reply exchange(std::string const& method, std::string const& url,
               std::vector<std::string> const& headers, std::string const* body = nullptr) {
  Transfer transfer(method, url, headers, body);
  return transfer.perform();
}

class Http2Test : public ::testing::Test {
 protected:
  // Gives every test a server with default limits; a test that needs others calls start again.
  void SetUp() override { start(ServerOptions{}); }

  // A second call replaces the running server, and the assignment destroys the former one. url()
  // and auth() read the current server, so strings built from them earlier must be built again.
  void start(ServerOptions options) {
    auto started = start_management_api(runtime_, test_routes::test_router(), options);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  std::string url(std::string const& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
  }
  // A whole header line for libcurl. Raw requests need the value by itself and cut the first 15
  // characters, "Authorization: ", with substr(15).
  std::string auth() const { return "Authorization: Bearer " + server_->token(); }

  // Declared before server_, so it is destroyed after the server that runs on it.
  runtime::Runtime runtime_;
  std::unique_ptr<ManagementApi> server_;
};

TEST_F(Http2Test, answers_the_same_json_as_over_http1) {
  std::string const json = "Content-Type: application/json";
  std::string const echo_body = R"({"taskId":"t1"})";
  // The space matters to the expected message: counting from the opening brace as 1, the digit 5
  // is column 12.
  std::string const wrong_type = R"({"taskId": 5})";
  struct Case {
    char const* name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    // Null sends no body; otherwise it points at one of the strings above, which outlive the
    // table.
    std::string const* body;
    long status;
    std::string answer;
  };
  // "Content-Type:" with nothing after the colon tells libcurl to leave out the form type it adds
  // to a body by default, so the server sees no content type. Unknown paths and wrong methods are
  // answered with a status and an empty body.
  std::vector<Case> const cases = {
      {"a query",
       "GET",
       "/test/query?name=a&tag=b%20c",
       {auth()},
       nullptr,
       200,
       R"({"ok":true,"error":"b c"})"},
      {"a JSON body",
       "POST",
       "/test/echo",
       {auth(), json},
       &echo_body,
       200,
       R"({"ok":true,"taskId":"t1"})"},
      {"a body that does not fit",
       "POST",
       "/test/echo",
       {auth(), json},
       &wrong_type,
       422,
       "Failed to deserialize the JSON body into the target type: taskId: invalid type: integer "
       "`5`, expected a string at line 1 column 12"},
      {"no content type",
       "POST",
       "/test/echo",
       {auth(), "Content-Type:"},
       &echo_body,
       415,
       "Expected request with `Content-Type: application/json`"},
      {"an unknown path", "GET", "/api/nowhere", {auth()}, nullptr, 404, ""},
      {"another method", "GET", "/test/ping", {auth()}, nullptr, 405, ""},
      {"a query that is not UTF-8",
       "GET",
       "/test/query?name=%ff%fe",
       {auth()},
       nullptr,
       400,
       R"({"code":"invalid_request","error":"The query string's names and values must be valid UTF-8","ok":false})"},
      {"a handler that throws",
       "POST",
       "/test/throws",
       {auth()},
       nullptr,
       500,
       "Internal Server Error"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = exchange(c.method, url(c.target), c.headers, c.body);
    // Without this, a reply over HTTP/1 with the same status and text would pass unnoticed.
    EXPECT_EQ(reply.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }

  auto ping = exchange("POST", url("/test/ping"), {auth()});
  EXPECT_EQ(ping.body, R"({"code":"pong","ok":true})");
  // HTTP/2 field names travel in lower case, so a lower-case search is enough.
  EXPECT_NE(ping.headers.find("cache-control: no-store"), std::string::npos) << ping.headers;
}

TEST_F(Http2Test, refuses_a_caller_as_over_http1) {
  auto port = std::to_string(server_->port());
  struct Case {
    char const* name;
    std::vector<std::string> headers;
    long status;
    std::string answer;
  };
  // The last two cases carry the right token, so the authority or the origin alone explains the
  // 403. The origin sent is the server's own address, and it is refused all the same. libcurl
  // sends a Host header as the :authority field.
  std::vector<Case> const cases = {
      {"no token", {}, 401, "Missing or invalid management API token"},
      {"a wrong token",
       {"Authorization: Bearer " + std::string(64, '0')},
       401,
       "Missing or invalid management API token"},
      {"a foreign authority", {"Host: attacker.example:" + port, auth()}, 403, "Host not allowed"},
      {"an origin",
       {"Origin: http://127.0.0.1:" + port, auth()},
       403,
       "Cross-origin requests are not allowed"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The same request with the right token and nothing else added is answered with 200, as the
    // head limit test shows.
    auto reply = exchange("GET", url("/test/query?name=a"), c.headers);
    EXPECT_EQ(reply.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
}


TEST_F(Http2Test, answers_a_head_over_its_limit_431) {
  // Pads one field; the other fields and the token come on top of the given size.
  auto padded = [&](std::size_t size) {
    return exchange("GET", url("/test/query?name=a"),
                    {auth(), "X-Padding: " + std::string(size, 'p')});
  };
  // Leaves 1024 bytes below the limit for the rest of the head, so this request must still pass.
  EXPECT_EQ(padded(kHeadLimit - 1024).status, 200);
  auto over = padded(16 * 1024);
  EXPECT_EQ(over.status, 431);
  EXPECT_EQ(over.body, "Request header fields too large");
}

// A raw HTTP/2 peer, for what a client library would not send.
class RawPeer {
 public:
  // The calls on the socket block, so io_ is never run. A refused connection throws here and fails
  // the test.
  explicit RawPeer(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval patience{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }

  // Returns once the whole string is written. The length comes from the string, so null bytes
  // inside frames are sent too.
  void send(std::string const& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Builds the nine-byte frame head, big-endian, and appends the payload: three bytes of length,
  // one of type, one of flags, four of stream. A payload of 300 bytes is 0x00012c and starts the
  // frame with 00 01 2c. The length must fit in 24 bits.
  static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                           std::string const& payload) {
    std::string bytes;
    auto size = payload.size();
    // Appended as a list of characters, because a C string would end at the first zero byte.
    bytes += {static_cast<char>(size >> 16), static_cast<char>(size >> 8), static_cast<char>(size)};
    bytes += {static_cast<char>(type), static_cast<char>(flags)};
    bytes += {static_cast<char>(stream >> 24), static_cast<char>(stream >> 16),
              static_cast<char>(stream >> 8), static_cast<char>(stream)};
    return bytes + payload;
  }

  // Header fields as literals that are never indexed, lengths below 127.
  static std::string fields(std::vector<std::pair<std::string, std::string>> const& list) {
    std::string block;
    for (auto const& [name, value] : list) {
      // 0x10 is the never-indexed form with index 0, which means the name follows as text. The
      // field ":path" with value "/a" becomes 10 05 ":path" 02 "/a".
      block += '\x10';
      // The top bit stays clear, meaning no Huffman coding. The value 127 would announce further
      // length bytes, which is why lengths have to stay below it.
      block += static_cast<char>(name.size());
      block += name;
      block += static_cast<char>(value.size());
      block += value;
    }
    return block;
  }

  // The protocol wants a SETTINGS frame straight after the preface, and an empty one keeps every
  // default. Requests may follow in the same write, without waiting for the server's own settings.
  static std::string opening() {
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(0x04, 0, 0, "");
  }

  // Type and flags are int rather than a byte type, so a failed check prints numbers instead of
  // characters.
  struct Frame {
    int type = 0;
    int flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
  };

  // The next frame, or none when the server closed or said nothing within the patience
  // (`closed` tells which).
  std::optional<Frame> next_frame() {
    std::array<unsigned char, 9> head{};
    boost::system::error_code ec;
    asio::read(socket_, asio::buffer(head), ec);
    // Set afresh on each call. A reset counts as closed as well, because a server that closes with
    // unread input may end the connection that way.
    closed_ = ec == asio::error::eof || ec == asio::error::connection_reset;
    if (ec) return std::nullopt;
    // Reverses what frame() writes: 00 01 2c gives 300. The bytes are unsigned, so values from
    // 0x80 up do not turn negative.
    std::size_t size = (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
    // The mask clears the top bit of the stream number, which is reserved and carries no meaning.
    Frame frame{.type = head[3],
                .flags = head[4],
                .stream = (std::uint32_t{head[5]} << 24 | std::uint32_t{head[6]} << 16 |
                           std::uint32_t{head[7]} << 8 | head[8]) &
                          0x7fffffffu,
                .payload = std::string(size, '\0')};
    // An empty payload makes this return at once without touching the socket.
    asio::read(socket_, asio::buffer(frame.payload), ec);
    if (ec) return std::nullopt;
    return frame;
  }
  bool closed() const { return closed_; }

  // The type of each frame until the server closes, or none when it has not closed within
  // the patience.
  std::optional<std::vector<int>> frame_types_until_closed() {
    std::vector<int> types;
    while (auto frame = next_frame()) types.push_back(frame->type);
    // Separates a real close from a read that ended for another reason; in the latter case the
    // types gathered so far are dropped.
    if (!closed_) return std::nullopt;
    return types;
  }

  // Leaves the payload unread, so a later read would start in the middle of this frame. Use it
  // just for the last frame a test looks at.
  std::optional<std::array<unsigned char, 9>> next_frame_head() {
    std::array<unsigned char, 9> head{};
    boost::system::error_code ec;
    asio::read(socket_, asio::buffer(head), ec);
    if (ec) return std::nullopt;
    return head;
  }

 private:
  // Declared before socket_, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  bool closed_ = false;
};

// Frame types as they stand in the fourth byte of a frame head, to pass to RawPeer::frame or
// compare with Frame::type.
constexpr int kSettings = 0x04;
constexpr int kHeaders = 0x01;
constexpr int kData = 0x00;
constexpr int kGoaway = 0x07;
constexpr int kRstStream = 0x03;

// The answer on stream 1 of a raw exchange: its status and body, once the stream ended.
struct RawAnswer {
  // Stays 0 until a HEADERS frame has been decoded, and status_of also gives 0 for a block it
  // cannot read.
  int status = 0;
  std::string body;
};

// The ":status" of a header block, read by a decoder of its own (the block is the first on
// its connection, so no earlier table entries are needed).
int status_of(std::string const& block) {
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return 0;
  auto const* in = reinterpret_cast<std::uint8_t const*>(block.data());
  std::size_t left = block.size();
  int status = 0;
  for (;;) {
    nghttp2_nv field{};
    int flags = 0;
    // The final 1 says the input holds the complete block, so the payload of a single HEADERS
    // frame with END_HEADERS is expected. A call yields at most one field and returns the bytes it
    // used, or a negative error, hence the loop.
    auto const used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, 1);
    if (used < 0) break;
    in += used;
    left -= static_cast<std::size_t>(used);
    // Name and value are pointers with lengths into the decoder's memory and are not used as C
    // strings, so they are copied out before the next call.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 &&
        std::string_view(reinterpret_cast<char const*>(field.name), field.namelen) == ":status")
      status = std::stoi(std::string(reinterpret_cast<char const*>(field.value), field.valuelen));
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater);
      break;
    }
    // Nothing came out and nothing is left to read, so another round could not make progress.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_del(inflater);
  return status;
}

// A body over the limit is refused with 413, whether its length was announced (the answer
// comes at once, and the stream is reset after it) or only seen as it arrives. Sent as raw
// frames: a client library that meets the answer and the reset before it has handed over the
// body reports its own error instead of the answer, which the protocol allows to come first.
TEST_F(Http2Test, refuses_a_body_over_the_limit) {
  ServerOptions options;
  // Small enough for short bodies to fall on both sides of it: the first one below has 14 bytes,
  // the second 83.
  options.body_limit = 64;
  start(options);
  std::string const fits = R"({"taskId":"c"})";
  std::string const grows = R"({"taskId":"c","pad":")" + std::string(60, 'p') + R"("})";
  // Shows that the lowered limit still lets a body under it through, so the 413 answers below come
  // from size.
  EXPECT_EQ(exchange("POST", url("/test/echo"), {auth(), "Content-Type: application/json"}, &fits).status, 200);

  auto const authority = "127.0.0.1:" + std::to_string(server_->port());
  for (bool const announced : {true, false}) {
    SCOPED_TRACE(announced ? "length announced" : "length not announced");
    std::vector<std::pair<std::string, std::string>> list = {{":method", "POST"},
                                                             {":scheme", "http"},
                                                             {":path", "/test/echo"},
                                                             {":authority", authority},
                                                             {"authorization", auth().substr(15)},
                                                             {"content-type", "application/json"}};
    // With the field, the server can refuse from the head alone; without it, the excess shows when
    // the DATA frame arrives.
    if (announced) list.emplace_back("content-length", std::to_string(grows.size()));
    RawPeer peer(server_->port());
    // END_HEADERS without END_STREAM, then the body with END_STREAM.
    peer.send(RawPeer::opening() + RawPeer::frame(kHeaders, 0x04, 1, RawPeer::fields(list)) +
              RawPeer::frame(kData, 0x01, 1, grows));
    RawAnswer answer;
    bool ended = false;
    while (!ended) {
      auto frame = peer.next_frame();
      ASSERT_TRUE(frame) << "the connection ended before the answer did";
      // Skips frames for the connection as a whole, such as SETTINGS, which travel on stream 0.
      if (frame->stream != 1) continue;
      if (frame->type == kHeaders) answer.status = status_of(frame->payload);
      if (frame->type == kData) answer.body += frame->payload;
      // A reset is allowed after the answer, and the loop stops reading at the end of the stream,
      // so one seen here came too early.
      ASSERT_NE(frame->type, kRstStream) << "reset before the answer ended";
      // Bit 0x01 means END_STREAM on HEADERS and DATA only; on a SETTINGS frame the same bit is an
      // acknowledgement.
      ended = (frame->type == kHeaders || frame->type == kData) && (frame->flags & 0x01) != 0;
    }
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
  }
}

// What a client opening with the preface sees first: the server's own SETTINGS frame, not
// the end of the connection.
TEST_F(Http2Test, answers_the_preface_with_its_settings) {
  RawPeer peer(server_->port());
  peer.send(RawPeer::opening());
  // The head is enough, as type and flags are bytes 3 and 4. An acknowledgement of the client's
  // settings would carry flag 0x01.
  auto head = peer.next_frame_head();
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)[3], kSettings);
  EXPECT_EQ((*head)[4], 0x00) << "not an acknowledgement";
}

// The head announces the whole limit and none of the body follows: a server that read the
// body before answering would wait for it.
TEST_F(Http2Test, ends_the_connection_after_a_caller_refusal_without_reading_the_body) {
  auto authority = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    char const* name;
    std::vector<std::pair<std::string, std::string>> extra;
  };
  // Each case has one thing wrong and the rest right, so the refusal can be traced to it.
  // :authority comes first in every list because it is appended after the other pseudo-fields, and
  // HTTP/2 requires those before ordinary fields.
  std::vector<Case> const cases = {
      {"no token", {{":authority", authority}}},
      {"a foreign authority",
       {{":authority", "attacker.example"}, {"authorization", auth().substr(15)}}},
      {"an origin",
       {{":authority", authority}, {"authorization", auth().substr(15)}, {"origin", "null"}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> list = {
        {":method", "POST"}, {":scheme", "http"}, {":path", "/test/echo"}};
    list.insert(list.end(), c.extra.begin(), c.extra.end());
    list.emplace_back("content-type", "application/json");
    // Exactly the limit and not above it, so the refusal cannot be put down to size.
    list.emplace_back("content-length", std::to_string(kBodyLimit));
    RawPeer peer(server_->port());
    // END_HEADERS, and no END_STREAM: the body is still to come.
    peer.send(RawPeer::opening() + RawPeer::frame(kHeaders, 0x04, 1, RawPeer::fields(list)));
    // Reads to the end of the connection, so the list also holds the server's SETTINGS; the checks
    // below ask for presence, not order.
    auto types = peer.frame_types_until_closed();
    ASSERT_TRUE(types) << "the connection stayed open";
    EXPECT_NE(std::ranges::find(*types, kHeaders), types->end()) << "an answer";
    EXPECT_NE(std::ranges::find(*types, kData), types->end()) << "its text";
    // GOAWAY announces the end of the connection, which sets an orderly close apart from a dropped
    // one.
    EXPECT_NE(std::ranges::find(*types, kGoaway), types->end());
  }
}

TEST_F(Http2Test, answers_the_streams_of_one_connection_each_on_its_own) {
  auto authority = "127.0.0.1:" + std::to_string(server_->port());
  auto request = [&](std::uint32_t stream, std::string const& name) {
    // 0x05 joins END_STREAM (0x01) and END_HEADERS (0x04): the request is complete in this one
    // frame.
    return RawPeer::frame(kHeaders, 0x05, stream,
                          RawPeer::fields({{":method", "GET"},
                                           {":scheme", "http"},
                                           {":path", "/test/query?name=a&tag=" + name},
                                           {":authority", authority},
                                           {"authorization", auth().substr(15)}}));
  };
  RawPeer peer(server_->port());
  // Streams opened by a client have odd, rising numbers. One write carries the three requests, so
  // the server has them all before the peer reads an answer.
  peer.send(RawPeer::opening() + request(1, "one") + request(3, "three") + request(5, "five"));
  // Answers may arrive interleaved and in any order, so the text is gathered by stream and the
  // loop counts ended streams instead of expecting a sequence.
  std::map<std::uint32_t, std::string> answers;
  std::size_t ended = 0;
  while (ended < 3) {
    auto frame = peer.next_frame();
    ASSERT_TRUE(frame) << "the connection ended before every stream was answered";
    if (frame->type == kData) answers[frame->stream] += frame->payload;
    if ((frame->type == kData || frame->type == kHeaders) && (frame->flags & 0x01) != 0) ++ended;
  }
  EXPECT_EQ(answers[1], R"({"ok":true,"error":"one"})");
  EXPECT_EQ(answers[3], R"({"ok":true,"error":"three"})");
  EXPECT_EQ(answers[5], R"({"ok":true,"error":"five"})");
}

// A handler that waits until its caller goes and tells that it noticed.
TEST(Http2Disconnect, a_stream_the_caller_resets_or_a_connection_it_closes_is_noticed) {
  struct Case {
    char const* name;
    bool reset_only;  // else the whole connection closes
  };
  for (auto const& c : {Case{"the stream reset", true}, Case{"the connection closed", false}}) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, since a promise can be fulfilled once. The handler and the test
    // share ownership, so neither depends on the other's lifetime.
    auto entered = std::make_shared<runtime::Notify>();
    auto told = std::make_shared<std::promise<bool>>();
    Router router;
    ASSERT_TRUE(router.add(
        Route{.method = "POST",
              .path = "/test/wait",
              .body = BodyUse::none,
              .handler = [entered, told](Request request) -> asio::awaitable<Answer> {
                auto woken = std::make_shared<runtime::Notify>();
                // Held in a local until the coroutine ends, so the registration spans the whole
                // wait. The callback does no more than wake the handler.
                auto gone = request.disconnect->on_disconnect([woken] { woken->notify_one(); });
                // Sent after the callback is registered; the test lets the caller go only once
                // this has arrived.
                entered->notify_one();
                co_await woken->notified();
                // Reports the state as the handler sees it on waking, so being woken is not
                // enough: the request must also say it is disconnected.
                told->set_value(request.disconnect->disconnected());
                co_return empty_answer(204);
              }}));
    // Declared before the server, so the server is destroyed first.
    runtime::Runtime runtime;
    auto server = start_management_api(runtime, std::move(router));
    ASSERT_TRUE(server) << server.error();
    auto authority = "127.0.0.1:" + std::to_string((*server)->port());
    // Taken before a request is sent, while the handler cannot yet be using the promise.
    auto told_future = told->get_future();
    {
      // The peer lives in this inner block, and its destructor closes the socket. That is what
      // ends the connection in the second case.
      RawPeer peer((*server)->port());
      peer.send(
          RawPeer::opening() +
          RawPeer::frame(kHeaders, 0x05, 1,
                         RawPeer::fields({{":method", "POST"},
                                          {":scheme", "http"},
                                          {":path", "/test/wait"},
                                          {":authority", authority},
                                          {"authorization", "Bearer " + (*server)->token()}})));
      // Waits until the handler is running and registered, so the reset or close meets a waiting
      // stream rather than one not yet started.
      runtime.block_on(entered->notified());
      // RST_STREAM with CANCEL.
      if (c.reset_only) peer.send(RawPeer::frame(0x03, 0, 1, std::string("\x00\x00\x00\x08", 4)));
      // Waits while the connection is still open, so the handler must have noticed the reset
      // itself and not the close at the end of the block.
      if (c.reset_only) {
        ASSERT_EQ(told_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      }
    }
    // Returns at once in the reset case, where the result is already there. The time limit turns a
    // missed disconnect into a failure instead of a hang in get().
    ASSERT_EQ(told_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(told_future.get());
  }
}

}  // namespace
}  // namespace quillop::net::management_api

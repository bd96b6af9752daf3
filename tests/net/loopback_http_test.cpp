#include "net/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace quillop::net::loopback_http {
namespace {

using namespace std::chrono_literals;

// One connection on an ephemeral loopback port: reads the request (head and a body of its
// Content-Length), then answers `reply` (possibly nothing) after `pause`, then closes.
class OneShotServer {
 public:
  OneShotServer(std::string reply, std::chrono::milliseconds pause = 0ms) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), pause] {
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      char buffer[4096];
      for (;;) {
        auto head_end = received_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          size_t body_length = 0;
          if (auto at = received_.find("Content-Length: "); at != std::string::npos)
            body_length = std::stoul(received_.substr(at + 16));
          if (received_.size() >= head_end + 4 + body_length) break;
        }
        ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received_.append(buffer, static_cast<size_t>(n));
      }
      std::this_thread::sleep_for(pause);
      if (!reply.empty()) ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  // Valid once the exchange is over.
  std::string const& received() const { return received_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string received_;
  std::thread thread_;
};

uint16_t closed_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

TEST(LoopbackExchange, sends_the_body_with_its_length_type_and_extra_headers) {
  OneShotServer server("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
  RequestOptions options;
  options.body = R"({"a":1})";
  options.extra_headers = "X-Test: yes\r\n";
  auto answer = exchange("POST", server.port(), "/api/x", 5s, options);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 201u);
  EXPECT_EQ(answer->body, "ok");
  auto const& request = server.received();
  EXPECT_EQ(request.rfind("POST /api/x HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_NE(request.find("X-Test: yes\r\n"), std::string::npos);
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"a\":1}"));
}

TEST(LoopbackExchange, tells_where_an_exchange_failed) {
  {
    auto answer = exchange("GET", closed_port(), "/", 2s, {});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, FailureStage::connect);
  }
  {
    OneShotServer server("");  // reads the request, closes without a word
    auto answer = exchange("GET", server.port(), "/", 2s, {});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, FailureStage::exchange);
  }
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    auto answer = exchange("GET", server.port(), "/", 2s, {});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, FailureStage::body);
    EXPECT_EQ(answer.error().status, 200u);
  }
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1500ms);
    auto answer = exchange("GET", server.port(), "/", 200ms, {});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, FailureStage::exchange);
    EXPECT_EQ(answer.error().message, "timed out");
  }
}

TEST(LoopbackExchange, can_stop_at_the_head_of_an_answer_that_is_not_a_success) {
  RequestOptions options;
  options.read_body = RequestOptions::BodyReading::only_on_success;
  {
    // The body never completes; the head alone answers.
    OneShotServer server("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 10\r\n\r\nabc", 0ms);
    auto answer = exchange("GET", server.port(), "/", 2s, options);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 503u);
    EXPECT_EQ(answer->body, "");
  }
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    auto answer = exchange("GET", server.port(), "/", 2s, options);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, FailureStage::body) << "a success is still read whole";
  }
  {
    OneShotServer server("HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok");
    auto answer = exchange("GET", server.port(), "/", 2s, options);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "ok");
  }
}

TEST(LoopbackExchange, the_plain_request_keeps_its_error_texts) {
  auto refused = request("GET", closed_port(), "/health", 2s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "error sending request: Connection refused");
}

TEST(StatusText, gives_the_number_and_the_standard_reason) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(290), "290");
}

}  // namespace
}  // namespace quillop::net::loopback_http

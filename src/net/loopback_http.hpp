#pragma once
// A small blocking HTTP/1.1 client for 127.0.0.1 only: no proxy is ever consulted, one
// request per connection, every step under one deadline. It holds its calling thread for the
// whole exchange; new code uses `net::HttpClient`, and this goes once its last callers have
// moved there.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::net::loopback_http {

// Connects to 127.0.0.1:`port` within `timeout` and closes again. The error is the system's
// text ("Connection refused", "timed out", ...).
std::expected<void, std::string> tcp_connect(uint16_t port, std::chrono::nanoseconds timeout);

struct Response {
  unsigned status = 0;
  std::string body;
};

// Sends `method` `target` and reads the whole answer within `timeout`. A connection closed
// before the answer is complete is an error.
std::expected<Response, std::string> request(std::string_view method, uint16_t port,
                                             std::string_view target,
                                             std::chrono::nanoseconds timeout,
                                             std::string_view extra_headers = {});

struct RequestOptions {
  // Sent with a Content-Length (also when empty, for methods that carry a body).
  std::optional<std::string_view> body;
  std::string_view content_type = "application/json";
  // Complete header lines, each ending in "\r\n".
  std::string_view extra_headers;
  size_t body_limit = 16u << 20;
  // `only_on_success`: an answer outside 200-299 is complete at its head and comes back
  // with an empty body, so a peer that never finishes a refusal costs no time-out.
  enum class BodyReading { always, only_on_success };
  BodyReading read_body = BodyReading::always;
};

// Where an exchange failed. Callers tell "never reached the peer" (`connect`) from "the peer
// may have acted" (`exchange`, before the answer's head) and "answered, body lost" (`body`,
// with the status that arrived).
enum class FailureStage { connect, exchange, body };

struct Failure {
  FailureStage stage = FailureStage::connect;
  std::string message;
  unsigned status = 0;  // set for FailureStage::body
};

// One request with an optional body under one deadline for everything.
std::expected<Response, Failure> exchange(std::string_view method, uint16_t port,
                                          std::string_view target,
                                          std::chrono::nanoseconds timeout,
                                          RequestOptions const& options);

// `net::status_text`, kept under this name for the callers of this client.
std::string status_text(unsigned status);

}  // namespace quillop::net::loopback_http

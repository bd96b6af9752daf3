#pragma once
// A small blocking HTTP/1.1 client for 127.0.0.1 only: no proxy is ever consulted, one
// request per connection, every step under one deadline. The sidecar health checks use it
// from blocking workers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillop::sidecar::loopback_http {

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

}  // namespace quillop::sidecar::loopback_http

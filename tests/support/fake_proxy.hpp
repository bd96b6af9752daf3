#pragma once
// A logging proxy and a canned HTTP server on ephemeral 127.0.0.1 ports, each with a thread of
// its own, for the tests of proxied clients and of pushes to sidecars.
//
// The proxy speaks the three forms a client uses: absolute-form requests
// ("GET http://outside.test/x HTTP/1.1"), CONNECT tunnels, and SOCKS5 (no authentication,
// CONNECT only). It never reaches any outside host: a target is served only when a test has
// routed its authority ("outside.test:80") to a local port; anything else is refused (502, or
// SOCKS5's "host unreachable"). Every request is recorded, as its request line or
// "SOCKS5 host:port".
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillop::test_support {

class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(FakeProxy const&) = delete;
  FakeProxy& operator=(FakeProxy const&) = delete;

  uint16_t port() const;
  // "<scheme>://127.0.0.1:<port>"
  std::string url(std::string const& scheme = "http") const;
  // Sends what asks for `authority` ("host:port", the port always written) to 127.0.0.1:`port`.
  void route(std::string const& authority, uint16_t port);
  // The request lines seen, in order of arrival.
  std::vector<std::string> seen() const;
  // The whole heads of the absolute-form requests, in order.
  std::vector<std::string> heads() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Answers every request with one fixed response (then closes, so one request per
// connection) and records each request's head and body (read by its Content-Length).
class CannedServer {
 public:
  explicit CannedServer(std::string response);
  // "HTTP/1.1 <status>" with an empty body.
  static std::string status_response(unsigned status, std::string const& reason);
  ~CannedServer();
  CannedServer(CannedServer const&) = delete;
  CannedServer& operator=(CannedServer const&) = delete;

  uint16_t port() const;
  struct Seen {
    std::string head;
    std::string body;
  };
  std::vector<Seen> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillop::test_support

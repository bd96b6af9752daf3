#pragma once

// An outside web server for tests, on an ephemeral 127.0.0.1 port with its own thread: each
// request is answered by the test's handler (a status, header lines, a body, or no answer at
// all), every request is recorded, and every connection is closed after its answer. Enough
// for entity tags and 304s, 204 endpoints, redirects, refusals and silent peers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillop::test_support {

class FakeOrigin {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first value of a header, compared without regard to case; empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
  };
  struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // A Content-Length is added unless `headers` has one (or a Transfer-Encoding) or the status
    // carries no body.
    // Never answer; the connection stays open until the origin ends.
    bool silent = false;
  };
  using Handler = std::function<Reply(Seen const&)>;

  explicit FakeOrigin(Handler handler);
  ~FakeOrigin();
  FakeOrigin(FakeOrigin const&) = delete;
  FakeOrigin& operator=(FakeOrigin const&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><target>".
  std::string url(std::string_view target) const;
  std::vector<Seen> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A handler that gives every request the same reply.
FakeOrigin::Handler answering(FakeOrigin::Reply reply);

// A port on 127.0.0.1 that refuses connections while this program runs, a new one each call.
std::uint16_t dead_port();

// A listener whose accept queue is full, so a further connection attempt is neither accepted
// nor refused: the kernel drops its handshake and the attempt waits.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(FullListener const&) = delete;
  FullListener& operator=(FullListener const&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
};

}  // namespace quillop::test_support

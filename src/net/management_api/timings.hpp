#pragma once
// Every bound of the management API server, in one place, as a value: the defaults are the
// production values, and `scaled` shrinks or stretches them for tests. A route handler's own
// work is not bounded here: a handler may wait on a sidecar as long as its route allows.
#include <chrono>

namespace quillop::net::management_api {

struct Timings {
  // How long a connection may take to send a request's head, counted from the end of the
  // previous answer, so it is also how long an idle keep-alive connection is kept.
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(60);
  // How long a request's whole body may take to arrive (a body of the full limit over
  // loopback takes well under a second).
  std::chrono::nanoseconds body_timeout = std::chrono::seconds(120);
  // How long the caller may take to take in an answer.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);

  // Every bound multiplied by `scale`. Requires: `scale` > 0.
  Timings scaled(double scale) const;
};

}  // namespace quillop::net::management_api

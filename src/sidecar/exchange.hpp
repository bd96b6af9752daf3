#pragma once
// How every exchange with a sidecar is sent: to 127.0.0.1 through `net::HttpClient`, one
// exchange per connection ("Connection: close", as the sidecars have always been asked).
//
// The client already starts every request that is not idempotent (a turn) on a connection of
// its own. A sidecar connection is never reused at all: a deletion is idempotent by method,
// yet a kept connection that the peer closes without an answer would have it sent again on a
// fresh one, a second deletion of a session the sidecar may already have removed. On a fresh
// connection the same loss is an `exchange` failure instead.
#include "net/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillop::sidecar {

inline constexpr std::string_view kOneExchangePerConnection = "Connection: close";

// `method` `target` on 127.0.0.1:`port` within `deadline`, without a body; the caller adds
// the body and further header lines.
inline net::Request sidecar_request(std::string method, uint16_t port, std::string_view target,
                                    std::chrono::milliseconds deadline) {
  return net::Request{.method = std::move(method),
                      .url = net::loopback_url(port, target),
                      .headers = {std::string(kOneExchangePerConnection)},
                      .deadline = deadline};
}

}  // namespace quillop::sidecar

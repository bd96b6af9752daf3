#pragma once
// The one shape of every exchange the inbox has with a target session's sidecar: a JSON POST
// to 127.0.0.1 under one deadline, where a refusal's body is never waited for, and the text a
// transport failure is reported with. Shared by delivery and watch registration.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillop::net {
struct Failure;
struct Request;
}  // namespace quillop::net

namespace quillop::inbox {

// POST `body` to 127.0.0.1:`port``target` as application/json within `timeout` (rounded up to
// whole milliseconds, so a scaled limit never becomes none), reading the body of a 2xx answer
// only. Besides the body's own it carries no header of the client's choosing.
net::Request target_post(uint16_t port, std::string_view target, std::string body,
                         std::chrono::nanoseconds timeout);

// The failure's text, naming the sidecar when it was never reached.
std::string transport_cause(net::Failure const& failure);

}  // namespace quillop::inbox

#include "inbox/target_exchange.hpp"

#include "runtime/clock.hpp"

#include "net/http_client.hpp"

namespace quillop::inbox {

net::Request target_post(uint16_t port, std::string_view target, std::string body,
                         std::chrono::nanoseconds timeout) {
  return net::Request{
      .method = "POST",
      .url = net::loopback_url(port, target),
      .body = std::move(body),
      .deadline = runtime::clock_span(timeout),
      .read_body = net::Request::BodyReading::only_on_success,
  };
}

std::string transport_cause(net::Failure const& failure) {
  if (failure.stage == net::FailureStage::connect)
    return "error connecting to the sidecar: " + failure.message;
  return failure.message;
}

}  // namespace quillop::inbox

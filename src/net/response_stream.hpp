#pragma once
// One exchange of the `HttpClient` read as a stream: `open` answers once the answer's head
// has arrived, then `next` hands the body over chunk by chunk, in the order they came.
// FIXME: chunks wait in an unbounded queue until the client can pause a transfer for a slow
// reader; then the queue stops at `kHighWater` bytes.
//
// Thread-safety: one reader; `cancel` may be called from anywhere. Dropping the last handle
// cancels the exchange.
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillop::net {

class ResponseStream {
 public:
  static constexpr std::size_t kHighWater = 256 * 1024;

  // Sends `request` (its `on_body_chunk`, `on_head` and `body_valve` are the stream's own)
  // and waits for the final answer's head. Requires: `client` outlives the stream.
  static boost::asio::awaitable<std::expected<std::shared_ptr<ResponseStream>, Failure>> open(
      HttpClient& client, Request request);

  // Sends `request` and answers at once; `wait_head` then waits for the head. For callers
  // that bound the wait themselves.
  static std::shared_ptr<ResponseStream> start(HttpClient& client, Request request,
                                               boost::asio::any_io_executor executor);
  // Completes once the head has arrived or the exchange has ended; consumes nothing.
  boost::asio::awaitable<void> wait_head();
  // After `wait_head`: how the exchange failed before its head, or nothing when it arrived.
  std::optional<Failure> head_failure() const;
  // Completes once `next` would answer without waiting; consumes nothing.
  boost::asio::awaitable<void> wait_readable();

  unsigned status() const;
  std::vector<std::pair<std::string, std::string>> const& headers() const;

  // The next chunk, nothing at the body's end, or how the exchange failed.
  boost::asio::awaitable<std::expected<std::optional<std::string>, Failure>> next();

  // Ends the exchange at once; `next` then answers its end. Idempotent.
  void cancel();

  struct Shared;
  explicit ResponseStream(std::shared_ptr<Shared> shared);
  ~ResponseStream();

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillop::net

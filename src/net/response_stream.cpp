/*
 * Turns an exchange that reports through hooks into a stream that a coroutine pulls from. `start`
 * spawns the exchange on the given executor; its hooks store the head and the chunks in a block
 * guarded by a mutex and wake the reader. The reader waits for the head first, then takes chunks
 * with `next` until it gets nothing or a failure. The exchange marks itself done last, so chunks
 * already queued are still delivered before the end or the error shows. Cancelling, which
 * destruction does too, drops the queue and stops the transfer.
 */
#include "net/response_stream.hpp"

#include "runtime/notify.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <mutex>

namespace quillop::net {

// Owned jointly by the stream, the running exchange and a posted cancel, so it outlives whichever
// goes first. The request's hooks hold it weakly.
struct ResponseStream::Shared {
  std::mutex mutex;
  // Guarded by mutex.
  bool head_ready = false;
  // Status and headers only; the body stays empty because its bytes travel through `chunks`.
  Response head;
  std::deque<std::string> chunks;
  bool done = false;
  std::optional<Failure> failure;
  bool cancelled = false;

  runtime::Notify notify;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_signal signal;  // emitted on `executor` only
};

namespace {

boost::asio::awaitable<void> run_exchange(HttpClient& client, Request request,
                                          std::shared_ptr<ResponseStream::Shared> shared) {
  std::expected<Response, Failure> outcome =
      std::unexpected(Failure{FailureStage::connect, "cancelled", 0});
  try {
    auto exchange = client.request(std::move(request));
    outcome = co_await std::move(exchange);
  } catch (std::exception const&) {
    // Cancelling the coroutine surfaces as an exception from the await. Caught here, it becomes a
    // failure, so the code below still sets `done` and wakes a reader that would otherwise wait
    // on.
    outcome = std::unexpected(Failure{FailureStage::body, "the exchange was cancelled", 0});
  }
  {
    std::lock_guard lock(shared->mutex);
    shared->done = true;
    // A failure after the head leaves `head_ready` set: with two chunks queued, `next` gives both
    // and then the failure, while `head_failure` reports nothing.
    if (!outcome) {
      shared->failure = std::move(outcome).error();
    } else if (!shared->head_ready) {
      // No body chunk and no head hook call: a head-only answer (an empty body).
      shared->head = std::move(*outcome);
      shared->head.body.clear();
      shared->head_ready = true;
    }
  }
  shared->notify.notify_one();
}

}  // namespace

ResponseStream::ResponseStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ResponseStream::~ResponseStream() {
  cancel();
}

std::shared_ptr<ResponseStream> ResponseStream::start(HttpClient& client, Request request,
                                                      boost::asio::any_io_executor executor) {
  auto shared = std::make_shared<Shared>();
  shared->executor = executor;
  std::weak_ptr<Shared> weak = shared;
  request.on_head = [weak](Response const& head) {
    auto shared = weak.lock();
    if (!shared) return false;
    {
      std::lock_guard lock(shared->mutex);
      shared->head.status = head.status;
      shared->head.headers = head.headers;
      shared->head_ready = true;
    }
    shared->notify.notify_one();
    return true;
  };
  request.on_body_chunk = [weak](std::string_view chunk) {
    auto shared = weak.lock();
    if (!shared) return ChunkAnswer::stop;
    {
      std::lock_guard lock(shared->mutex);
      // Tested under the same lock that `cancel` takes to clear the queue, so no chunk can slip in
      // after the clearing.
      if (shared->cancelled) return ChunkAnswer::stop;
      // Copied into an owned string, since the reader takes it after this hook has returned.
      shared->chunks.emplace_back(chunk);
    }
    shared->notify.notify_one();
    return ChunkAnswer::more;
  };
  auto exchange = run_exchange(client, std::move(request), shared);
  boost::asio::co_spawn(
      executor, std::move(exchange),
      boost::asio::bind_cancellation_slot(shared->signal.slot(), boost::asio::detached));
  return std::make_shared<ResponseStream>(shared);
}

boost::asio::awaitable<void> ResponseStream::wait_head() {
  while (true) {
    {
      // The lock is released before the wait below; held across the suspension, it would block the
      // hooks that are to bring the news. The loop then checks the state afresh after each
      // wake-up.
      std::lock_guard lock(shared_->mutex);
      if (shared_->head_ready || shared_->done) co_return;
    }
    co_await shared_->notify.notified();
  }
}

// Meaningful once `wait_head` has returned: by then either the head is there or the exchange has
// ended without one.
std::optional<Failure> ResponseStream::head_failure() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->head_ready) return std::nullopt;
  return shared_->failure.value_or(Failure{FailureStage::exchange, "no answer", 0});
}

// Takes nothing from the queue. It also returns at the end or after a cancel, where `next` answers
// without waiting.
boost::asio::awaitable<void> ResponseStream::wait_readable() {
  while (true) {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->chunks.empty() || shared_->done || shared_->cancelled) co_return;
    }
    co_await shared_->notify.notified();
  }
}

boost::asio::awaitable<std::expected<std::shared_ptr<ResponseStream>, Failure>>
ResponseStream::open(HttpClient& client, Request request) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto stream = start(client, std::move(request), executor);
  co_await stream->wait_head();
  if (auto failure = stream->head_failure()) co_return std::unexpected(std::move(*failure));
  co_return stream;
}

// Reads without the lock, so call it only after `wait_head` or `open` has succeeded.
unsigned ResponseStream::status() const {
  return shared_->head.status;
}

std::vector<std::pair<std::string, std::string>> const& ResponseStream::headers() const {
  return shared_->head.headers;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, Failure>> ResponseStream::next() {
  while (true) {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->chunks.empty()) {
        std::string chunk = std::move(shared_->chunks.front());
        shared_->chunks.pop_front();
        co_return std::optional<std::string>(std::move(chunk));
      }
      // Tested before `done`, so a cancelled stream reads as a plain end and not as the failure
      // its own cancel caused.
      if (shared_->cancelled) co_return std::optional<std::string>();
      if (shared_->done) {
        if (shared_->failure) co_return std::unexpected(*shared_->failure);
        co_return std::optional<std::string>();
      }
    }
    co_await shared_->notify.notified();
  }
}

void ResponseStream::cancel() {
  {
    std::lock_guard lock(shared_->mutex);
    // A second call, such as the destructor's after an explicit cancel, does nothing.
    if (shared_->cancelled) return;
    shared_->cancelled = true;
    shared_->chunks.clear();
  }
  shared_->notify.notify_one();
  // The signal belongs to the exchange's executor; emitting there removes the transfer.
  boost::asio::post(shared_->executor, [shared = shared_] {
    bool finished;
    {
      std::lock_guard lock(shared->mutex);
      finished = shared->done;
    }
    if (!finished) shared->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

}  // namespace quillop::net

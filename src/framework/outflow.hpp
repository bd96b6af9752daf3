#pragma once

// Whether every consumer of emitted events keeps up. A consumer that queues what it cannot
// pass on yet (a bridge client) marks itself congested while its queue is over its bound; a
// producer that can wait (an event-stream relay) awaits `room` before it reads more, so a slow
// reader holds its source back instead of filling memory.
//
// Thread-safety: every member from any thread at once.

#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace quillop::framework {

class Outflow {
 public:
  Outflow() = default;
  Outflow(Outflow const&) = delete;
  Outflow& operator=(Outflow const&) = delete;

  // One more consumer over its bound, and one fewer. Each `congest` is paired with one
  // `relieve`.
  void congest();
  void relieve();

  std::size_t congested() const { return congested_.load(std::memory_order_acquire); }
  // Completes once no consumer is congested; at once when none is.
  boost::asio::awaitable<void> room();

 private:
  std::atomic<std::size_t> congested_ = 0;
  std::mutex mutex_;  // orders the publications of the count
  runtime::WatchSender<std::size_t> sender_ = runtime::watch<std::size_t>(0).first;
};

}  // namespace quillop::framework

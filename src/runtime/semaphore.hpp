#pragma once

// A counting semaphore for coroutines, FIFO-fair.
//
// `acquire(n)` waits until `n` permits are free and every earlier waiter has been served:
// a large request at the head is not overtaken by smaller ones behind it. `try_acquire(n)`
// never suspends and fails while anyone waits. Permits are returned with `release(n)`;
// there is no upper bound, so `release` may also add permits.
//
// Cancellation: a cancelled `acquire` throws system_error(operation_aborted) and leaves the
// queue (waiters behind it may then be served); permits that reached it at the same moment
// are given back.
//
// Thread-safety: every member may be called from any thread at once. Requires: the
// semaphore outlives every pending `acquire`.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <mutex>

#include "runtime/wait_list.hpp"

namespace quillop::runtime {

class Semaphore final : private detail::WaitOwner {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(Semaphore const&) = delete;
  Semaphore& operator=(Semaphore const&) = delete;
  ~Semaphore();

  boost::asio::awaitable<void> acquire(std::size_t count = 1);
  bool try_acquire(std::size_t count = 1);
  void release(std::size_t count = 1);

  std::size_t available() const;
  std::size_t waiter_count() const;

 private:
  void serve(detail::Wakeups& wakeups);
  void give_back(detail::WaitNode& node, detail::Wakeups& wakeups) override;
  void after_cancel(detail::Wakeups& wakeups) override { serve(wakeups); }

  mutable std::mutex mutex_;
  std::size_t permits_;  // guarded by mutex_
  detail::WaitList waiters_;
};

}  // namespace quillop::runtime

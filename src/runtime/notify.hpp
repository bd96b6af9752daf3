#pragma once

// Wakes waiting coroutines, with at most one stored permit.
//
// `notify_one()` wakes the oldest current waiter; when nobody waits it stores one permit
// (several calls still store one) that the next `notified()` consumes without suspending.
// `notify_waiters()` wakes every coroutine waiting at that moment and stores nothing: a
// `notified()` that starts afterwards waits for the next notification.
//
// Cancellation: a cancelled `notified()` throws system_error(operation_aborted) and leaves
// the queue. If a `notify_one()` reached it at the same moment, the notification is passed
// to the next waiter (or stored), so it is never lost.
//
// Thread-safety: every member may be called from any thread at once. Requires: the Notify
// outlives every pending `notified()`.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>

#include "runtime/wait_list.hpp"

namespace quillop::runtime {

class Notify final : private detail::WaitOwner {
 public:
  Notify();
  Notify(Notify const&) = delete;
  Notify& operator=(Notify const&) = delete;
  ~Notify();

  void notify_one();
  void notify_waiters();
  boost::asio::awaitable<void> notified();
  // The same wait ended by a steady timer after `limit`: true when notified, false when the
  // time ran out first. Cancellation as for `notified()`.
  boost::asio::awaitable<bool> notified_within(std::chrono::steady_clock::duration limit);

  std::size_t waiter_count() const;

 private:
  void notify_one_locked(detail::Wakeups& wakeups);
  void give_back(detail::WaitNode& node, detail::Wakeups& wakeups) override;
  void after_cancel(detail::Wakeups&) override {}

  mutable std::mutex mutex_;
  bool permit_ = false;  // guarded by mutex_
  detail::WaitList waiters_;
};

}  // namespace quillop::runtime

#pragma once

// The one suspension mechanism every primitive in this folder is built on.
//
// A waiting coroutine is a `WaitNode` in its primitive's `WaitList`. A waker, holding the
// primitive's std::mutex, *grants* the node and collects the node's resume function in a
// `Wakeups`; the resume runs after the mutex is released and defers the coroutine's
// completion to the coroutine's own executor, so no waiter ever runs inline under a lock
// or on the waker's stack. Deferred: from one of the runtime's workers it waits on that
// worker's own queue until the waker's handler returns (a hand-off wakes no other thread);
// from any other thread it is a plain post.
//
//   waiting --grant--> granted --the coroutine resumes--> claimed
//      |                  |
//   cancel             cancel, or the frame is destroyed before it resumes
//      v                  v
//   cancelled          revoked: the owner's `give_back` passes on what was granted
//
// Cancellation arrives through Asio's per-operation cancellation slot (terminal, partial and
// total all end the wait), so `JoinHandle::abort`, the awaitable operators and deadline
// helpers all work. A cancelled wait throws `boost::system::system_error` carrying
// `boost::asio::error::operation_aborted`, as Asio's own operations do with `use_awaitable`.

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quillop::runtime::detail {

using Resume = std::move_only_function<void(boost::system::error_code)>;

class WaitList;

// Implemented by a primitive that grants something a waiter may fail to take.
class WaitOwner {
 public:
  // Called with the owner's mutex held when a node granted by this owner is revoked
  // (its wait was cancelled, or its frame destroyed, after the grant but before it
  // resumed). Passes on what the grant gave: a lock, permits, a stored notification.
  virtual void give_back(struct WaitNode& node, class Wakeups& wakeups) = 0;
  // Called with the owner's mutex held after a waiting node left the queue by
  // cancellation; lets waiters queued behind it go on (a semaphore's large head waiter).
  virtual void after_cancel(Wakeups& wakeups) = 0;

 protected:
  ~WaitOwner() = default;
};

// Lives in the waiting coroutine's own frame, so a wait allocates nothing of its own. The
// lists hold it by address: a frame that waits in `suspend` outlives its node's time in a
// list, since it resumes (and ends) only through `resume`, which a waker or a cancel takes
// out of the node first; a frame that queues a node itself takes it out before it ends.
struct WaitNode {
  enum class State : std::uint8_t { idle, waiting, granted, claimed, cancelled, revoked };

  WaitNode() = default;
  WaitNode(WaitNode const&) = delete;
  WaitNode& operator=(WaitNode const&) = delete;

  // Guarded by the owning list's mutex.
  State state = State::idle;
  Resume resume;
  WaitList* list = nullptr;
  // The neighbours while queued.
  WaitNode* previous = nullptr;
  WaitNode* next = nullptr;
  // What the waiter asks for, in the owner's terms: a permit count, a lock kind, a deadline.
  std::int64_t amount = 0;
};

// Resume functions collected under a primitive's mutex and run once it is released.
// Declare it before the lock so that it is destroyed after the unlock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(Wakeups const&) = delete;
  Wakeups& operator=(Wakeups const&) = delete;
  ~Wakeups();

  void add(Resume resume, boost::system::error_code result);

 private:
  boost::container::small_vector<std::pair<Resume, boost::system::error_code>, 2> pending_;
};

// A FIFO of waiting nodes guarded by its owner's mutex. Not thread-safe by itself: every
// member except `cancel` and `abandon` (which take the mutex) and `claim` requires the
// owner's mutex to be held.
class WaitList {
 public:
  WaitList(std::mutex& mutex, WaitOwner* owner) : mutex_(mutex), owner_(owner) {}
  WaitList(WaitList const&) = delete;
  WaitList& operator=(WaitList const&) = delete;
  // Requires: no node waits any more (the owner outlives every wait on it).
  ~WaitList() = default;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  WaitNode& front() { return *head_; }

  // Queues `node` at the back. Requires: the mutex is held and the node is idle.
  void push(WaitNode& node);
  // Grants the node at the front. Requires: the mutex is held and the list is not empty.
  void grant_front(Wakeups& wakeups);
  // Grants `node`, wherever it is in the list. Requires: the mutex is held, node waits here.
  void grant(WaitNode& node, Wakeups& wakeups);
  // Ends `node`'s wait with `result` (an error): it throws in its coroutine. Requires: the
  // mutex is held and node waits here.
  void fail(WaitNode& node, boost::system::error_code result, Wakeups& wakeups);
  // Takes a waiting node out of the queue without waking it, for a waiter that ends its own
  // wait. Requires: the mutex is held and the node waits here.
  void remove(WaitNode& node);
  // Grants every queued node.
  void grant_all(Wakeups& wakeups);
  // Visits the queued nodes in order (the mutex is held).
  template <class Visit>
  void for_each(Visit visit) {
    for (auto* node = head_; node != nullptr;) {
      auto* next = node->next;
      visit(*node);
      node = next;
    }
  }

  // Cancellation: takes the mutex itself.
  void cancel(WaitNode& node);
  // A granted node whose frame is gone or failed before it claimed the grant.
  void abandon(WaitNode& node);
  // After the coroutine resumed successfully, on its executor: claims the grant. Returns false
  // when the grant was revoked meanwhile (the wait counts as cancelled).
  bool claim(WaitNode& node);

  std::mutex& mutex() { return mutex_; }

 private:
  void unlink(WaitNode& node);

  std::mutex& mutex_;
  WaitOwner* owner_;
  // Guarded by mutex_: an intrusive FIFO, so queueing allocates nothing.
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

// What a waiter's `enqueue` is given: the node in its frame, to push to a WaitList.
using Enqueue = std::move_only_function<bool(WaitNode&)>;

// Suspends the calling coroutine on a node of its own frame, whose `amount` is `amount`, until
// it is granted. `enqueue` runs once on the caller's executor; under the owner's mutex it
// either takes what it waits for at once (returns true: the node is never queued) or pushes
// the node to a WaitList (returns false). Returns when the grant is claimed; throws
// system_error(operation_aborted) when the wait was cancelled or the grant revoked. A frame
// destroyed while suspended gives the grant back.
boost::asio::awaitable<void> suspend(Enqueue enqueue, std::int64_t amount = 0);
// The same, answering how the wait ended instead of throwing: success, or the error a
// waker failed it with, or operation_aborted for a cancelled wait or a revoked grant.
boost::asio::awaitable<boost::system::error_code> suspend_for_result(Enqueue enqueue, std::int64_t amount = 0);
// Throws how a `suspend_for_result` wait failed, as `suspend` would have.
[[noreturn]] void throw_error(boost::system::error_code error);

}  // namespace quillop::runtime::detail

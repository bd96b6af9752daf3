#include "runtime/wait_list.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <type_traits>

namespace quillop::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

Wakeups::~Wakeups() {
  for (auto& [resume, result] : pending_) resume(result);
}

void Wakeups::add(Resume resume, error_code result) {
  pending_.emplace_back(std::move(resume), result);
}

void WaitList::push(WaitNode& node) {
  node.list = this;
  node.state = WaitNode::State::waiting;
  node.previous = tail_;
  node.next = nullptr;
  if (tail_)
    tail_->next = &node;
  else
    head_ = &node;
  tail_ = &node;
  ++size_;
}

void WaitList::unlink(WaitNode& node) {
  if (node.previous)
    node.previous->next = node.next;
  else
    head_ = node.next;
  if (node.next)
    node.next->previous = node.previous;
  else
    tail_ = node.previous;
  node.previous = nullptr;
  node.next = nullptr;
  --size_;
}

void WaitList::grant(WaitNode& node, Wakeups& wakeups) {
  node.state = WaitNode::State::granted;
  unlink(node);
  wakeups.add(std::move(node.resume), error_code{});
}

void WaitList::fail(WaitNode& node, error_code result, Wakeups& wakeups) {
  node.state = WaitNode::State::cancelled;
  unlink(node);
  wakeups.add(std::move(node.resume), result);
}

void WaitList::remove(WaitNode& node) {
  node.state = WaitNode::State::cancelled;
  unlink(node);
}

void WaitList::grant_front(Wakeups& wakeups) {
  grant(*head_, wakeups);
}

void WaitList::grant_all(Wakeups& wakeups) {
  while (head_) grant_front(wakeups);
}

void WaitList::cancel(WaitNode& node) {
  Wakeups wakeups;
  std::lock_guard lock(mutex_);
  switch (node.state) {
    case WaitNode::State::waiting:
      node.state = WaitNode::State::cancelled;
      unlink(node);
      wakeups.add(std::move(node.resume), asio::error::operation_aborted);
      if (owner_) owner_->after_cancel(wakeups);
      break;
    case WaitNode::State::granted:
      // The grant and the cancel crossed: the coroutine will resume with success, see the
      // revocation and throw; what it was granted goes to the next in line now.
      node.state = WaitNode::State::revoked;
      if (owner_) owner_->give_back(node, wakeups);
      break;
    default:
      break;
  }
}

void WaitList::abandon(WaitNode& node) {
  Wakeups wakeups;
  std::lock_guard lock(mutex_);
  if (node.state != WaitNode::State::granted) return;
  node.state = WaitNode::State::revoked;
  if (owner_) owner_->give_back(node, wakeups);
}

bool WaitList::claim(WaitNode& node) {
  // No lock: a granted node has left the list, so no waker touches it again, and the only
  // other ones to change its state (a cancel, an abandon) run on the waiter's own executor,
  // as this does. The grant itself is seen through the queue that resumed the waiter.
  if (node.state != WaitNode::State::granted) return false;
  node.state = WaitNode::State::claimed;
  return true;
}

namespace {

// Lives in the waiting operation's cancellation slot while the coroutine waits; the wait
// clears the slot when it resumes, before its node (in its frame) goes. Cancellation comes
// on the waiter's own executor, so it never runs while the wait is resuming.
struct CancelWait {
  WaitNode* node;

  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    // `list` was written by `push` on this same executor before the slot was armed.
    if (node->list) node->list->cancel(*node);
  }
};

// Gives a grant back when the frame ends without claiming it.
struct AbandonGuard {
  WaitNode* node;
  bool claimed = false;
  ~AbandonGuard() {
    if (!claimed && node->list) node->list->abandon(*node);
  }
};

// The one frame of either kind of wait, so that a throwing wait costs no frame more.
template <bool throws>
asio::awaitable<std::conditional_t<throws, void, error_code>> wait_in_frame(Enqueue enqueue, std::int64_t amount) {
  // Declared before the guard, which reads it as the frame ends.
  WaitNode node;
  node.amount = amount;
  AbandonGuard guard{&node};
  asio::cancellation_slot armed;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        node.resume = [handler = std::move(handler)](error_code result) mutable {
          // Deferred, never run here: a waker on one of the runtime's workers keeps the
          // resumption on its own queue, run once the waker's handler returns, instead of
          // waking another thread for it; from any other thread it is a plain post.
          auto executor = asio::get_associated_executor(handler);
          asio::defer(executor, asio::append(std::move(handler), result));
        };
        if (enqueue(node)) {
          // Taken at once: nothing to claim, nothing to cancel.
          auto resume = std::move(node.resume);
          resume(error_code{});
          return;
        }
        if (slot.is_connected()) {
          slot.template emplace<CancelWait>(CancelWait{&node});
          armed = slot;
        }
      },
      token);
  // The handler in the slot points into this frame: it goes before the frame does.
  if (armed.is_connected()) armed.clear();
  guard.claimed = true;
  if (!ec && node.list && !node.list->claim(node)) ec = asio::error::operation_aborted;
  if constexpr (throws) {
    if (ec) throw_error(ec);
  } else {
    co_return ec;
  }
}

}  // namespace

asio::awaitable<error_code> suspend_for_result(Enqueue enqueue, std::int64_t amount) {
  return wait_in_frame<false>(std::move(enqueue), amount);
}

asio::awaitable<void> suspend(Enqueue enqueue, std::int64_t amount) {
  return wait_in_frame<true>(std::move(enqueue), amount);
}

void throw_error(error_code error) { throw boost::system::system_error(error); }

}  // namespace quillop::runtime::detail

#include "runtime/join_handle.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>


namespace quillop::runtime {

JoinError JoinError::aborted() { return JoinError{Kind::aborted, "aborted", nullptr}; }

JoinError JoinError::failed(std::exception_ptr exception) {
  std::string message = "the result was already taken";
  if (exception) {
    try {
      std::rethrow_exception(exception);
    } catch (std::exception const& error) {
      message = error.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  return JoinError{Kind::failed, std::move(message), std::move(exception)};
}

void JoinError::rethrow() const {
  if (exception) std::rethrow_exception(exception);
  if (kind == Kind::aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
  throw std::runtime_error(message);
}

namespace detail {

TaskCore::TaskCore() : joiners_(mutex_, this) {}

TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  if (abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
  boost::asio::any_io_executor executor;
  {
    std::lock_guard lock(mutex_);
    // Not attached yet: `attach` sees the flag and cancels, or the body sees it first.
    if (finished_ || !attached_) return;
    executor = executor_;
  }
  cancel_on(std::move(executor));
}

void TaskCore::cancel_on(boost::asio::any_io_executor executor) {
  // The signal belongs to the task's executor: emit it there, and only while the task runs.
  boost::asio::post(executor, [self = shared_from_this()] {
    if (self->is_finished()) return;
    self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskCore::attach() {
  boost::asio::any_io_executor executor;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    attached_ = true;
    if (!abort_requested()) return;
    executor = executor_;
  }
  cancel_on(std::move(executor));
}

bool TaskCore::release_executor_of(boost::asio::execution_context const& context) {
  boost::asio::any_io_executor executor;  // destroyed after the unlock
  std::lock_guard lock(mutex_);
  if (!executor_ || &boost::asio::query(executor_, boost::asio::execution::context) != &context) return false;
  executor = std::move(executor_);
  executor_ = {};
  return true;
}

boost::asio::awaitable<boost::system::error_code> TaskCore::wait_finished() {
  // Not a coroutine: the wait's own frame is the only one between the joiner and the queue.
  return suspend_for_result([this](WaitNode& node) {
    std::lock_guard lock(mutex_);
    if (finished_) return true;
    joiners_.push(node);
    return false;
  });
}

void TaskCore::wait_finished_blocking() {
  std::unique_lock lock(mutex_);
  ++blocking_waiters_;
  finished_changed_.wait(lock, [this] { return finished_.load(std::memory_order_acquire); });
  --blocking_waiters_;
}

std::optional<JoinError> TaskCore::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

namespace {
bool is_operation_aborted(std::exception_ptr const& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (boost::system::system_error const& error) {
    return error.code() == boost::asio::error::operation_aborted;
  } catch (boost::asio::multiple_exceptions const& errors) {
    // What the awaitable operators throw when every branch was cancelled.
    return is_operation_aborted(errors.first_exception());
  } catch (...) {
    return false;
  }
}
}  // namespace

void TaskCore::finish(std::exception_ptr failure) {
  std::optional<JoinError> outcome;
  if (failure) {
    outcome = abort_requested() && is_operation_aborted(failure) ? JoinError::aborted()
                                                                 : JoinError::failed(failure);
  }
  // Both go after the unlock: the executor (a strand's last reference takes its service's
  // lock) after the joiners' wake-ups.
  boost::asio::any_io_executor executor;
  Wakeups wakeups;
  bool blocked = false;
  {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    finished_.store(true, std::memory_order_release);
    joiners_.grant_all(wakeups);
    executor = std::move(executor_);
    executor_ = {};
    blocked = blocking_waiters_ != 0;
  }
  // Only a thread in `wait_finished_blocking` waits on the condition: most tasks end without.
  if (blocked) finished_changed_.notify_all();
}

}  // namespace detail
}  // namespace quillop::runtime

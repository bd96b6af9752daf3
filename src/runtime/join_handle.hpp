#pragma once

// The handle to a task spawned with `Runtime::spawn`.
//
// `co_await handle.join()` waits for the task and gives `std::expected<T, JoinError>`: the
// task's value, or a JoinError that is `aborted` when `abort()` ended it and `failed` when
// its body threw (the exception is kept in the error, never rethrown by `join`). Failures
// travel as values; only `Runtime::block_on` rethrows, for the main thread's convenience.
//
// Dropping the handle (or `detach()`) lets the task run on. `abort()` cancels the task at its
// next suspension point: the wait it is in (or the next one it starts) throws
// system_error(operation_aborted), so no more of its body runs but every destructor in its
// frames does (guards release, temporary files go). A task aborted before it started runs
// nothing. Cancelling a coroutine that is waiting in `join()` ends only that wait: the
// joined task is independent and finishes.
//
// Thread-safety: a handle is one owner's; `abort()` and `is_finished()` may be called from
// any thread, and several handles to one task do not exist (move-only).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime/wait_list.hpp"

namespace quillop::runtime {

class Runtime;

struct JoinError {
  enum class Kind : std::uint8_t { aborted, failed };

  Kind kind;
  std::string message;           // a readable cause; "aborted" for an aborted task
  std::exception_ptr exception;  // the body's exception when `failed`

  static JoinError aborted();
  static JoinError failed(std::exception_ptr exception);

  bool is_aborted() const { return kind == Kind::aborted; }
  // Rethrows the body's exception, or system_error(operation_aborted) for an aborted task.
  [[noreturn]] void rethrow() const;
};

namespace detail {

// The part of a task's shared state that does not depend on its result type. One allocation
// holds all of a task's own state: its outcome and joiners, the executor it runs on, the
// signal that cancels it and its place among the runtime's live tasks.
class TaskCore : public std::enable_shared_from_this<TaskCore>, private WaitOwner {
 public:
  TaskCore();
  TaskCore(TaskCore const&) = delete;
  TaskCore& operator=(TaskCore const&) = delete;
  virtual ~TaskCore();

  void abort();
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  // Lock-free: a task seen finished has its outcome and value in place.
  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  // Waits until the task has finished: success, or operation_aborted when the wait was
  // cancelled (which ends only this wait).
  boost::asio::awaitable<boost::system::error_code> wait_finished();
  // Blocks the calling thread until the task has finished. Requires: not on a runtime thread.
  void wait_finished_blocking();
  // The outcome once finished: nothing for success, else why it did not give a value.
  std::optional<JoinError> outcome() const;

  // Called once by the runtime before the task is queued or listed anywhere.
  void set_executor(boost::asio::any_io_executor executor) { executor_ = std::move(executor); }
  // The task's executor, for the runtime's launch on it. Requires: on that executor, or
  // before the task is queued.
  boost::asio::any_io_executor const& executor() const { return executor_; }
  // Where the spawn's cancellation handler lives; emitted on the task's executor only.
  boost::asio::cancellation_slot cancellation_slot() { return signal_.slot(); }
  // Called once by the runtime on the task's executor, in the handler that spawns the body:
  // from now on an abort posts the signal's emission to that executor.
  void attach();
  // Called once by the runtime when the body has ended (on the task's executor). The task
  // lets go of its executor, so a handle that outlives the runtime holds nothing of it.
  void finish(std::exception_ptr failure);
  // Lets go of the executor if it belongs to `context`, for a runtime that goes before this
  // task finished. Returns whether it did.
  bool release_executor_of(boost::asio::execution_context const& context);

  // The task's place in the runtime's registry of live tasks; guarded by the registry's lock
  // for `shard`. While listed, `self` keeps the task alive for the registry.
  struct Listing {
    TaskCore* previous = nullptr;
    TaskCore* next = nullptr;
    std::shared_ptr<TaskCore> self;
    std::size_t shard = 0;
  };
  Listing listing;

 private:
  void give_back(WaitNode&, Wakeups&) override {}
  void after_cancel(Wakeups&) override {}
  void cancel_on(boost::asio::any_io_executor executor);

  std::atomic<bool> abort_requested_{false};
  // Touched on the task's executor only.
  boost::asio::cancellation_signal signal_;
  mutable std::mutex mutex_;
  std::condition_variable finished_changed_;
  // Set before the task is queued; from then on emptied under mutex_ only, at the task's end
  // on its executor or by a runtime that goes with the task unfinished, and read under mutex_
  // anywhere but on that executor.
  boost::asio::any_io_executor executor_;
  // Guarded by mutex_.
  bool attached_ = false;
  std::size_t blocking_waiters_ = 0;
  std::optional<JoinError> outcome_;
  // Written under mutex_ after outcome_; read without it by is_finished.
  std::atomic<bool> finished_{false};
  WaitList joiners_;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  // Written by the body before `finish`; read after the task is seen finished.
  std::optional<T> value;
  bool taken = false;
};

template <>
class TaskState<void> final : public TaskCore {
 public:
  bool taken = false;
};

template <class T>
std::expected<T, JoinError> take_result(TaskState<T>& state) {
  if (auto error = state.outcome()) return std::unexpected(std::move(*error));
  if (state.taken) return std::unexpected(JoinError::failed(nullptr));
  state.taken = true;
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*state.value);
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(JoinHandle const&) = delete;
  JoinHandle& operator=(JoinHandle const&) = delete;
  // Dropping the handle detaches the task.
  ~JoinHandle() = default;

  // Waits for the task's outcome. The value is moved out: join once.
  // Requires: the handle is not empty.
  boost::asio::awaitable<std::expected<T, JoinError>> join() {
    auto state = state_;
    // A task already finished needs no wait (the caller's own cancellation was checked
    // when it awaited this join).
    if (!state->is_finished()) {
      auto waited = co_await state->wait_finished();
      if (waited) detail::throw_error(waited);
    }
    co_return detail::take_result(*state);
  }

  void abort() {
    if (state_) state_->abort();
  }
  bool is_finished() const { return state_ && state_->is_finished(); }
  void detach() { state_.reset(); }
  bool empty() const { return !state_; }

 private:
  friend class Runtime;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace quillop::runtime

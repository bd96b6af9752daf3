#pragma once

// The asynchronous runtime: one io_context run by a pool of worker threads, a pool of
// threads for blocking work, and the ways in from the main thread.
//
// Every spawned task runs on a strand of its own, so a task's coroutine and the handlers of
// its own operations never run in parallel with each other while tasks run in parallel
// across the workers. Nothing may block a worker: file I/O with fsync, child waits, curl
// calls and the like go through `spawn_blocking`. A task spawned or woken from a worker is
// queued on that worker and starts once the spawning or waking handler returns (other idle
// workers take from there), so a worker that waited on it synchronously would wait for ever.
//
// Stop: `stop()` (also run by the destructor) refuses new tasks (a task spawned afterwards
// finishes at once as aborted, without running), aborts every running task, gives them
// `grace` to unwind, then stops the workers and waits for blocking jobs that are running.
//
// Thread-safety: every member may be called from any thread, except as noted.
//
// A g++ 12 fault to know about when writing coroutines here: a temporary with a destructor
// (a lambda with captures, most often) created inside a statement that contains `co_await`
// is destroyed twice. Name such values in a statement of their own, then move them into
// the awaited call; plain values moved or copied into by-value parameters are fine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime/join_handle.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quillop::runtime {

struct RuntimeOptions {
  std::size_t worker_threads = 2;
  std::size_t blocking_threads = 4;
  // Thread names are "<name>-<n>" for workers and "<name>-blk" for blocking threads; keep
  // it at most 10 characters (the kernel allows 15).
  std::string name = "quillop";
};

namespace detail {

template <class R>
struct BlockingResult {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr failure;

  template <class F>
  void run(F& fn) {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace(true);
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }

  R take() {
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return std::move(*value);
  }
};

// A task's one frame around its body: nothing of the body runs when an abort came before the
// first resumption; the value is kept for the join. The spawn's completion handler owns the
// state until after this frame has ended.
template <class T>
boost::asio::awaitable<void> store_result(TaskState<T>* state, boost::asio::awaitable<T> body) {
  if (state->abort_requested()) throw_error(boost::asio::error::operation_aborted);
  if constexpr (std::is_void_v<T>)
    co_await std::move(body);
  else
    state->value.emplace(co_await std::move(body));
}

struct RuntimeParts;

}  // namespace detail

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(Runtime const&) = delete;
  Runtime& operator=(Runtime const&) = delete;
  // Runs `stop()`. Requires: not run on one of this runtime's threads.
  ~Runtime();

  // Starts `task` on a strand of its own. The handle may be dropped to detach it.
  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    auto body = detail::store_result(state.get(), std::move(task));
    launch(state, std::move(body));
    return JoinHandle<T>(std::move(state));
  }

  // `spawn`, but the task runs on `executor` (one that runs one handler at a time: a strand,
  // or an io_context that one thread runs) instead of a strand of its own: for a task whose
  // handlers chain by posts that must stay on one thread. It is a task like any other: abort,
  // join and `stop` treat it alike. Requires: `executor`'s context runs until the task has
  // finished.
  template <class T>
  JoinHandle<T> spawn_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    auto body = detail::store_result(state.get(), std::move(task));
    launch(state, std::move(body), std::move(executor));
    return JoinHandle<T>(std::move(state));
  }

  // Runs `task` on the runtime and blocks the calling thread until it ends: returns its
  // value, or rethrows its exception (system_error(operation_aborted) if it was aborted).
  // Called on one of this runtime's own threads it would wait on itself: it throws
  // std::logic_error instead.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    require_outside();
    auto handle = spawn(std::move(task));
    auto state = handle.state_;
    state->wait_finished_blocking();
    auto result = detail::take_result(*state);
    if (!result) result.error().rethrow();
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Runs `fn` on a blocking-pool thread and resumes the calling coroutine on its own
  // executor with fn's result (fn's exception is rethrown there). If the wait is cancelled
  // it throws system_error(operation_aborted) at once; fn still runs to its end on the pool
  // and its result is dropped. What fn captures (an owned lock guard, say) is destroyed on
  // the pool thread before the caller resumes.
  //
  // Not a coroutine itself, and called best in a statement of its own (see the header
  // comment on g++ 12 and temporaries in co_await expressions):
  //   auto work = runtime.spawn_blocking([guard = std::move(guard)] { ... });
  //   auto result = co_await std::move(work);
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto result = std::make_shared<detail::BlockingResult<R>>();
    std::move_only_function<void()> job = [result, fn = std::move(fn)]() mutable { result->run(fn); };
    return await_blocking<R>(std::move(result), std::move(job));
  }

  // An executor for work that is not a task (timers, sockets); a new strand on each call.
  boost::asio::any_io_executor make_strand();
  boost::asio::io_context& io_context();

  // See the header comment. Idempotent. On one of this runtime's own threads it throws
  // std::logic_error (it would join itself).
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Tasks spawned and not yet finished.
  std::size_t live_task_count() const;

 private:
  void require_outside() const;
  // On `executor`, or on a new strand when it is empty.
  void launch(std::shared_ptr<detail::TaskCore> const& task, boost::asio::awaitable<void> body,
              boost::asio::any_io_executor executor = {});
  boost::asio::awaitable<void> run_blocking(std::move_only_function<void()> job);
  template <class R>
  boost::asio::awaitable<R> await_blocking(std::shared_ptr<detail::BlockingResult<R>> result,
                                           std::move_only_function<void()> job) {
    co_await run_blocking(std::move(job));
    co_return result->take();
  }

  // Shared only with the tasks' completions, which may run on another context than the
  // runtime's own (`spawn_on`) after the runtime has gone: they hold it weakly.
  std::shared_ptr<detail::RuntimeParts> parts_;
};

}  // namespace quillop::runtime

#pragma once
// For the sidecar steps that still run as blocking jobs (a start spawns its child and keeps
// registry state under the registry's std::mutex): runs a coroutine on the runtime and blocks
// the calling thread until it ends. The coroutine itself holds no thread while it waits on a
// sidecar; the thread that waits is the one the blocking job already has.
//
// Requires: called on a blocking-pool thread or a thread of its own, never on a runtime
// worker (the coroutine may need the very worker it would block), and with no lock held that
// the coroutine or the runtime's workers take.
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <string>

namespace quillop::sidecar {

namespace detail {

template <class T>
boost::asio::awaitable<void> fulfil(std::shared_ptr<std::promise<T>> promise,
                                    boost::asio::awaitable<T> task) {
  try {
    T value = co_await std::move(task);
    promise->set_value(std::move(value));
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

template <class T>
std::expected<T, std::string> wait_for_task(runtime::Runtime& runtime, boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  runtime.spawn(fulfil(std::move(promise), std::move(task)));
  try {
    return answer.get();
  } catch (std::future_error const&) {
    // The frame went without resuming: the runtime refused or dropped the task.
    return std::unexpected(std::string("the runtime stopped before the wait ended"));
  } catch (std::exception const& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

}  // namespace detail

// `task`'s value, or the text of what ended it otherwise: its exception's (an aborted task's
// included), or "the runtime stopped before the wait ended" when the runtime dropped it unrun.
template <class T>
std::expected<T, std::string> run_and_wait(runtime::Runtime& runtime, boost::asio::awaitable<T> task) {
  return detail::wait_for_task(runtime, std::move(task));
}

// The same for a task that answers an expected with a text error: what ended it otherwise
// becomes that error.
template <class U>
std::expected<U, std::string> run_and_wait(runtime::Runtime& runtime,
                                           boost::asio::awaitable<std::expected<U, std::string>> task) {
  auto waited = detail::wait_for_task(runtime, std::move(task));
  if (!waited) return std::unexpected(std::move(waited.error()));
  return std::move(*waited);
}

}  // namespace quillop::sidecar

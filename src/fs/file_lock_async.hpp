#pragma once

// The lock-directory protocol for asynchronous code: the whole wait and the action run on
// the runtime's blocking pool, never on a worker.

#include "fs/file_lock.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

namespace quillop::fs::file_lock {

// `with_file_lock_blocking` on `runtime`'s blocking pool, awaited. When that work does not
// complete (the action threw, or this wait was cancelled) the result is the I/O case
// "file-lock join error: {what}". A cancelled caller does not stop the work: it still runs
// to its end on the pool, release included. `runtime` must outlive the call.
template <class Action>
boost::asio::awaitable<std::invoke_result_t<Action&>> with_file_lock(runtime::Runtime& runtime,
                                                                     std::filesystem::path lock_path,
                                                                     FileLockOptions options, Action action) {
  using Result = std::invoke_result_t<Action&>;
  auto job = [lock_path = std::move(lock_path), options, action = std::move(action)]() mutable -> Result {
    return with_file_lock_blocking(lock_path, options, action);
  };
  auto work = runtime.spawn_blocking(std::move(job));
  std::string failure;
  try {
    co_return co_await std::move(work);
  } catch (std::exception const& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return std::unexpected(FileLockError::io("file-lock join error: " + failure));
}

}  // namespace quillop::fs::file_lock

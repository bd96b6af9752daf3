#pragma once

// Waiting for a child's exit on an Asio executor without blocking a thread: the child's pidfd
// is watched by the reactor, and the exit status is read without reaping (see child_tree.hpp).
// Include this only where a coroutine waits; other code uses `ChildTree::wait` on a blocking
// worker.

#include "process/child_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <system_error>

namespace quillop::process {

// Completes with the leader's exit status, or with the error of the wait (operation_aborted
// when the awaiting coroutine is cancelled). The tree must outlive the wait and must not be
// waited for elsewhere meanwhile.
boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> async_wait_for_exit(
    ChildTree& tree);

}  // namespace quillop::process

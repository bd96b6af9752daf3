/*
 * Suspends a coroutine until the child's pidfd becomes readable and takes the status from the
 * tree's non-blocking wait. The tree is asked before each suspension, so a leader that has already
 * exited completes the call without a wait on the reactor.
 */
#include "process/child_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <cerrno>

namespace quillop::process {

boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> async_wait_for_exit(
    ChildTree& tree) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The reactor owns (and closes) its own copy, so the tree keeps its pidfd.
  int const copy = ::fcntl(tree.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return std::unexpected(std::error_code(errno, std::system_category()));
  boost::asio::posix::stream_descriptor pidfd(executor, copy);
  while (true) {
    auto status = tree.try_wait();
    if (!status) co_return std::unexpected(status.error());
    if (status->has_value()) co_return **status;
    auto [error] = co_await pidfd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    // as_tuple delivers the error as a value, so a cancelled wait ends here as a result and not as
    // an exception.
    if (error) co_return std::unexpected(std::error_code(error.value(), std::system_category()));
  }
}

}  // namespace quillop::process

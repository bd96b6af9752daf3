#include "terminal/shell_process.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace quillop::terminal {

ShellProcess::ShellProcess(process::ChildTree tree, SignalFilter filter)
    : pid_(tree.pid()), filter_(std::move(filter)) {
  // The kill below is the only ending this shell gets; dropping the tree must not start the
  // process area's own graceful termination.
  tree.mark_terminated();
  tree_.emplace(std::move(tree));
}

void ShellProcess::watch_and_reap(runtime::Runtime& runtime) {
  int copy = -1;
  {
    std::lock_guard lock(mutex_);
    if (!tree_) return;
    copy = ::fcntl(tree_->pidfd(), F_DUPFD_CLOEXEC, 0);
  }
  if (copy < 0) return;
  runtime.spawn([](std::shared_ptr<ShellProcess> self, int fd) -> boost::asio::awaitable<void> {
    boost::asio::posix::stream_descriptor pidfd(co_await boost::asio::this_coro::executor, fd);
    // The pidfd turns readable when the shell ends; a failed wait leaves the reap to the
    // tree's own release when the shell is dropped.
    auto [error] = co_await pidfd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!error) self->reap_if_ended();
  }(shared_from_this(), copy));
}

void ShellProcess::reap_if_ended() {
  std::lock_guard lock(mutex_);
  if (!tree_) return;
  auto status = tree_->try_wait();
  if (status && !status->has_value()) return;
  tree_.reset();
}

bool ShellProcess::reaped() {
  std::lock_guard lock(mutex_);
  return !tree_.has_value();
}

std::expected<bool, std::string> ShellProcess::exited() {
  std::lock_guard lock(mutex_);
  if (!tree_) return true;
  auto status = tree_->try_wait();
  if (!status) return std::unexpected(status.error().message());
  return status->has_value();
}

void ShellProcess::send_to_shell(int signal) {
  if (filter_ && !filter_(signal)) return;
  std::lock_guard lock(mutex_);
  if (!tree_) return;
  // Through the pidfd: the signal can only ever reach this shell.
  (void)::syscall(SYS_pidfd_send_signal, tree_->pidfd(), signal, nullptr, 0);
}

void ShellProcess::send_to_group(int signal) {
  if (filter_ && !filter_(signal)) return;
  std::lock_guard lock(mutex_);
  // Unreaped, the shell's pid is still its group's id and no other group's.
  if (!tree_ || pid_ <= 1) return;
  (void)::kill(-pid_, signal);
}

boost::asio::awaitable<void> ShellProcess::kill(runtime::Clock& clock, Timings timings) {
  send_to_shell(SIGHUP);
  for (int check = 0; check < timings.kill_exit_checks; ++check) {
    if (check > 0) co_await clock.sleep_for(timings.kill_check_period);
    auto ended = exited();
    if (ended && *ended) co_return;
  }
  send_to_group(SIGKILL);
}

}  // namespace quillop::terminal

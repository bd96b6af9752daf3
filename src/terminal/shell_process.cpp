#include "terminal/shell_process.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillop::terminal {
namespace {

// The processes whose session is `session`, from `/proc`; one that ends meanwhile fails its
// read and is left out.
std::vector<pid_t> members_of_session(pid_t session) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long const pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    ssize_t const count = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (count <= 0) continue;
    buffer[count] = '\0';
    // The fields after the command name, which may itself hold spaces and parentheses:
    // state, parent, group, session.
    char const* close = std::strrchr(buffer, ')');
    if (close == nullptr) continue;
    char state = 0;
    long parent = 0, group = 0, sid = 0;
    if (std::sscanf(close + 1, " %c %ld %ld %ld", &state, &parent, &group, &sid) != 4) continue;
    if (sid == session) members.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return members;
}

}  // namespace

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
  // Unreaped, the shell's pid is still its group's and its session's id and no other's; the
  // lock keeps the reap (and so the pid's reuse) off until the signals are sent.
  if (!tree_ || pid_ <= 1) return;
  (void)::kill(-pid_, signal);
  // A job the shell started has a group of its own. The kernel hangs up the terminal's
  // foreground group when the shell dies, but a background job, or one just forked that the
  // shell had not yet given the terminal, is in neither: it would hold the terminal open.
  for (pid_t member : members_of_session(pid_))
    if (member != pid_) (void)::kill(member, signal);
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

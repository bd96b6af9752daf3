/*
 * Watches and ends a child that leads its own process group. Exit queries go through one helper
 * that leaves the leader unreaped and remembers the first status it sees. The cleanup shared by
 * the destructor and move assignment reaps an exited leader and starts a graceful group
 * termination unless one has already been started. A pid of 0 marks a tree with nothing left to
 * end.
 */
#include "process/child_tree.hpp"

#include "runtime/clock.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>

#include <algorithm>
#include <utility>

namespace quillop::process {
namespace {

// Call it directly after the failing system call, before anything else can change errno.
std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

// The longest single real poll of `wait_for`: with a clock that is moved by hand, its
// deadline is seen within this much real time.
constexpr std::chrono::milliseconds kExitPollSlice{20};

// The meaning of si_status depends on si_code: an exit with code 3 gives {exited, 3}, a death by
// SIGKILL gives {signaled, 9}.
ExitStatus status_from(siginfo_t const& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{ExitStatus::Kind::exited, info.si_status};
  return ExitStatus{ExitStatus::Kind::signaled, info.si_status, info.si_code == CLD_DUMPED};
}

}  // namespace

ChildTree::ChildTree(ChildProcess child, Timings const& timings, runtime::Clock& clock)
    : child_(std::move(child)), timings_(timings), clock_(&clock) {}

ChildTree::ChildTree(ChildTree&& other) noexcept
    : child_(std::move(other.child_)),
      timings_(other.timings_),
      clock_(other.clock_),
      terminated_(other.terminated_),
      exit_status_(other.exit_status_) {
  // Moving an integer only copies it. Without this reset both trees would signal the same group
  // when dropped.
  other.child_.pid = 0;
}

ChildTree& ChildTree::operator=(ChildTree&& other) noexcept {
  if (this != &other) {
    // The child held so far must be released before its pid is overwritten, or its group would be
    // left without an owner.
    release();
    child_ = std::move(other.child_);
    timings_ = other.timings_;
    clock_ = other.clock_;
    terminated_ = other.terminated_;
    exit_status_ = other.exit_status_;
    other.child_.pid = 0;
  }
  return *this;
}

ChildTree::~ChildTree() {
  release();
}

void ChildTree::release() {
  int32_t const pid = child_.pid;
  if (pid > 0) {
    bool const leader_exited = exit_status_.has_value() || [&] {
      auto status = wait_with(WNOHANG);
      return status && status->has_value();
    }();
    int status = 0;
    // Reaping here, before any group signal, keeps an exited leader from lingering as a zombie
    // nobody waits for.
    if (leader_exited) ::waitpid(pid, &status, WNOHANG);
    if (!terminated_) {
      // With the leader gone and no member left there is nothing to end; otherwise the
      // ordinary graceful termination runs, its watcher covering the remaining members.
      bool const group_gone = leader_exited && ::kill(-pid, 0) != 0 && errno == ESRCH;
      if (!group_gone && terminate_unix_group(pid, Force::no, timings_, *clock_)) terminated_ = true;
    }
  }
  child_.pid = 0;
  child_.pidfd.reset();
  child_.stdin_pipe.reset();
  child_.stdout_pipe.reset();
  child_.stderr_pipe.reset();
}

std::expected<void, std::error_code> ChildTree::terminate(Force force) {
  auto result = terminate_unix_group(child_.pid, force, timings_, *clock_);
  // A failed attempt leaves the tree armed, so the destructor tries again.
  if (result) terminated_ = true;
  return result;
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildTree::wait_with(int flags) {
  // A status seen once is answered from here, even after the leader has been reaped and waitid
  // could no longer report it.
  if (exit_status_) return exit_status_;
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child_.pid), &info, WEXITED | WNOWAIT | flags) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // With WNOHANG, waitid also succeeds when nothing has exited and then leaves si_pid at 0,
    // which is why `info` is zeroed on each pass.
    if (info.si_pid == 0) return std::nullopt;
    exit_status_ = status_from(info);
    return exit_status_;
  }
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildTree::try_wait() {
  return wait_with(WNOHANG);
}

std::expected<ExitStatus, std::error_code> ChildTree::wait() {
  auto status = wait_with(0);
  if (!status) return std::unexpected(status.error());
  // Without WNOHANG a successful wait carries a status, so the inner optional can be dereferenced.
  return **status;
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildTree::wait_for(
    std::chrono::nanoseconds timeout) {
  auto const deadline = clock_->now() + clock_span(timeout);
  while (true) {
    // The status is read before the deadline is compared, so a zero timeout still makes one check.
    auto status = wait_with(WNOHANG);
    if (!status || status->has_value()) return status;
    auto const now = clock_->now();
    if (now >= deadline) return std::nullopt;
    // With 50 ms left and no exit, the polls last about 20, 20 and 10 ms.
    auto const slice = std::min(deadline - now, kExitPollSlice);
    if (child_.pidfd) {
      pollfd entry{.fd = child_.pidfd.get(), .events = POLLIN, .revents = 0};
      if (::poll(&entry, 1, static_cast<int>(slice.count())) < 0 && errno != EINTR)
        return std::unexpected(last_error());
    } else {
      clock_->block_until(now + std::min(slice, std::chrono::milliseconds(1)));
    }
  }
}

}  // namespace quillop::process

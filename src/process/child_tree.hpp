#pragma once

// A child process that leads its own process group, owned by exactly one owner (a sidecar
// record, a detector run, the login-shell probe). Dropping an armed `ChildTree` terminates the
// whole group gracefully and never waits; the caller may be holding any lock.
//
// Exit waits do not reap the leader (they use WNOWAIT): as long as the leader is an unreaped
// zombie, its process id, and so the group id, cannot be reused, which keeps every later group
// signal on this child's own group. The leader is reaped when the tree is dropped or by the
// termination watcher.
//
// The tree carries the timings and the clock it was spawned with: its own termination, the
// one its destructor starts, and `wait_for` measure on them.
//
// Not shared across threads: one owner calls its members.

#include "process/termination.hpp"
#include "process/timings.hpp"
#include "fs/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

namespace quillop::process {

// How a child ended.
struct ExitStatus {
  enum class Kind { exited, signaled };
  Kind kind = Kind::exited;
  int value = 0;             // the exit code, or the signal number
  bool core_dumped = false;  // signaled only: the signal wrote a core file

  bool success() const { return kind == Kind::exited && value == 0; }
  friend bool operator==(ExitStatus const&, ExitStatus const&) = default;
};

// The handle of a spawned child: its process id (also its group id), a pidfd that becomes
// readable when it exits (for poll or an awaitable wrapper), and the parent's ends of the
// standard-stream pipes it was given. All descriptors are close-on-exec.
struct ChildProcess {
  int32_t pid = 0;
  fs::UniqueFd pidfd;
  fs::UniqueFd stdin_pipe;
  fs::UniqueFd stdout_pipe;
  fs::UniqueFd stderr_pipe;
  // How many bytes of `SpawnOptions::stdin_prefill` the stdin pipe took before the start.
  std::size_t stdin_prefilled = 0;
};

class ChildTree {
 public:
  // Wraps a child that leads its own group; the tree starts armed.
  // Requires: `clock` outlives the tree and the termination it may start.
  ChildTree(ChildProcess child, Timings const& timings, runtime::Clock& clock);
  ChildTree(ChildTree&& other) noexcept;
  ChildTree& operator=(ChildTree&& other) noexcept;
  ChildTree(ChildTree const&) = delete;
  ChildTree& operator=(ChildTree const&) = delete;
  // Armed: one graceful group termination (errors dropped). Then the pipe ends are closed and
  // a leader that has already exited is reaped; a running leader is not waited for.
  ~ChildTree();

  int32_t pid() const { return child_.pid; }
  int pidfd() const { return child_.pidfd.get(); }
  bool terminated() const { return terminated_; }
  std::size_t stdin_prefilled() const { return child_.stdin_prefilled; }

  // For owners that ended the group themselves with `terminate_unix_group`.
  void mark_terminated() { terminated_ = true; }

  // Starts a termination of the group; on success the tree is no longer armed.
  std::expected<void, std::error_code> terminate(Force force);

  // The parent's pipe ends, taken over by the caller (invalid when the stream was no pipe).
  fs::UniqueFd take_stdin() { return std::move(child_.stdin_pipe); }
  fs::UniqueFd take_stdout() { return std::move(child_.stdout_pipe); }
  fs::UniqueFd take_stderr() { return std::move(child_.stderr_pipe); }

  // The leader's exit status if it has exited, without blocking. ECHILD when someone else
  // (the termination watcher) reaped it first.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

  // Blocks until the leader exits.
  std::expected<ExitStatus, std::error_code> wait();

  // Blocks until the leader exits or `timeout` passes on the tree's clock (then nothing). The
  // exit is watched in short real polls of the pidfd, each bounded by that deadline.
  std::expected<std::optional<ExitStatus>, std::error_code> wait_for(
      std::chrono::nanoseconds timeout);

 private:
  std::expected<std::optional<ExitStatus>, std::error_code> wait_with(int flags);
  void release();

  ChildProcess child_;
  Timings timings_;
  runtime::Clock* clock_;
  bool terminated_ = false;
  std::optional<ExitStatus> exit_status_;
};

}  // namespace quillop::process

#pragma once

// A terminal's shell: the leader of a session of its own (whose group id is its pid), held
// through its pidfd. Whoever ends it (the kill below, its own `exit`, a hang-up), it is reaped
// through the pidfd by the task `watch_and_reap` starts, so no zombie stays; until then its
// pid cannot be reused, which keeps the group signal of the kill on this shell's own group.
//
// The kill gives the shell a chance to end on its own: the hang-up signal to the shell, up to
// `Timings::kill_exit_checks` exit checks `kill_check_period` apart on the clock, then SIGKILL
// to its whole group and to every other process of its session (its jobs' groups). It holds
// no thread while it waits.
//
// Thread-safety: every member may be called from any thread at once.

#include "process/child_tree.hpp"
#include "terminal/timings.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::terminal {

// Which signals the kill really sends; the production filter lets all through. A test holds
// SIGKILL back to stand for a shell that outlives its kill (one stuck in an uninterruptible
// wait).
using SignalFilter = std::function<bool(int signal)>;

class ShellProcess : public std::enable_shared_from_this<ShellProcess> {
 public:
  // Takes over a started shell. Requires: `tree` leads its own group and nobody else waits
  // for it.
  explicit ShellProcess(process::ChildTree tree, SignalFilter filter = {});
  ShellProcess(ShellProcess const&) = delete;
  ShellProcess& operator=(ShellProcess const&) = delete;

  std::int32_t pid() const { return pid_; }

  // Starts the task that waits on the pidfd and reaps the shell when it ends.
  void watch_and_reap(runtime::Runtime& runtime);

  // Whether the shell has ended, without blocking; the failure of the check as text.
  std::expected<bool, std::string> exited();

  // The kill rule above. Signals that find the shell gone are ignored.
  boost::asio::awaitable<void> kill(runtime::Clock& clock, Timings timings);

  // True once the shell has been reaped.
  bool reaped();

 private:
  void send_to_shell(int signal);
  void send_to_group(int signal);
  void reap_if_ended();

  std::int32_t const pid_;
  SignalFilter const filter_;
  std::mutex mutex_;
  // Guarded by mutex_: the shell until it is reaped (destroying the tree reaps an ended leader).
  std::optional<process::ChildTree> tree_;
};

}  // namespace quillop::terminal

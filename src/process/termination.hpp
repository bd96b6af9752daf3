#pragma once

// Termination of a child's whole process group, and the process-wide barrier that lets the
// ordered shutdown wait for graceful terminations still in flight.
//
// A graceful termination sends SIGTERM to the group and hands the rest to a detached watcher
// thread: the watcher reaps the leader when it exits, sends SIGKILL to the group once members
// outlive the leader by `Timings::leader_exit_grace`, or once `Timings::termination_grace` has
// passed since it started, and finishes as soon as the group is gone. It measures and sleeps
// on the clock it is given, polling every `Timings::termination_poll`. The caller never waits.
//
// Every call may be made on any thread, also with other locks held: nothing here blocks except
// `settle_pending_tree_terminations`.

#include "process/timings.hpp"

#include <cstdint>
#include <expected>
#include <system_error>

namespace quillop::runtime {
class Clock;
}

namespace quillop::process {

enum class Force { no, yes };

// Terminates the process group led by `pid` (the signals go to -pid).
// Force::yes: SIGKILL to the group; success also when the group no longer exists (ESRCH).
// Nothing waits, and the barrier count is unchanged.
// Force::no: SIGTERM to the group. A failure other than ESRCH is returned and nothing else
// happens. Otherwise the barrier count is raised before a watcher thread starts, and success is
// returned at once.
// An id of 1 or below (which would address this process's group or every process) is
// refused with EINVAL and signals nothing.
// The watcher of a graceful termination keeps its own copy of `timings`.
// Requires: pid leads its own group (a child started by `spawn_process_group`); `clock`
// outlives the watcher (settle before destroying a clock of a test).
std::expected<void, std::error_code> terminate_unix_group(int32_t pid, Force force,
                                                          Timings const& timings,
                                                          runtime::Clock& clock);

// Blocks until no graceful termination is pending. No time-out: every watcher finishes within
// the termination grace plus one poll. Returns at once when nothing is pending.
void settle_pending_tree_terminations();

// The number of graceful terminations whose watcher has not finished yet.
uint64_t pending_tree_terminations();

// One pending count, held by a watcher. Releasing it lowers the count (never below 0) and
// wakes every waiter. Move-only.
class TerminationSettlement {
 public:
  // Raises the count by one.
  static TerminationSettlement acquire();

  TerminationSettlement(TerminationSettlement&& other) noexcept;
  TerminationSettlement& operator=(TerminationSettlement&&) = delete;
  TerminationSettlement(TerminationSettlement const&) = delete;
  TerminationSettlement& operator=(TerminationSettlement const&) = delete;
  ~TerminationSettlement();

 private:
  TerminationSettlement() = default;
  bool armed_ = true;
};

}  // namespace quillop::process

#include "process/termination.hpp"

#include "runtime/clock.hpp"

#include <sys/wait.h>
#include <cerrno>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace quillop::process {
namespace {

struct Barrier {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t pending = 0;
};

Barrier& barrier() {
  // Never destroyed: detached watchers may still release their count while statics are torn
  // down at exit.
  static Barrier* instance = new Barrier;
  return *instance;
}

// `signalled`: when SIGTERM went to the group, on `clock`; the grace counts from there.
void watch_group(int32_t pid, Timings limits, runtime::Clock& clock,
                 std::chrono::milliseconds signalled, TerminationSettlement settlement) {
  auto const grace_ends = signalled + clock_span(limits.termination_grace);
  std::optional<std::chrono::milliseconds> members_end;
  while (true) {
    int status = 0;
    // Reaps the leader, and answers -1 once it was reaped here or elsewhere; either way the
    // leader is gone.
    if (::waitpid(pid, &status, WNOHANG) != 0 && !members_end)
      members_end = clock.now() + clock_span(limits.leader_exit_grace);
    if (::kill(-pid, 0) != 0 && errno == ESRCH) break;
    auto const kill_at = members_end ? std::min(*members_end, grace_ends) : grace_ends;
    auto const now = clock.now();
    if (now >= kill_at) {
      ::kill(-pid, SIGKILL);
      break;
    }
    // Wakes at the kill instant itself rather than at the poll after it.
    clock.block_until(std::min(kill_at, now + clock_span(limits.termination_poll)));
  }
  // The settlement is released here, after the last signal.
  (void)settlement;
}

}  // namespace

TerminationSettlement TerminationSettlement::acquire() {
  auto& state = barrier();
  std::lock_guard lock(state.mutex);
  ++state.pending;
  return TerminationSettlement();
}

TerminationSettlement::TerminationSettlement(TerminationSettlement&& other) noexcept
    : armed_(std::exchange(other.armed_, false)) {}

TerminationSettlement::~TerminationSettlement() {
  if (!armed_) return;
  auto& state = barrier();
  {
    std::lock_guard lock(state.mutex);
    if (state.pending > 0) --state.pending;
  }
  state.changed.notify_all();
}

std::expected<void, std::error_code> terminate_unix_group(int32_t pid, Force force,
                                                          Timings const& timings,
                                                          runtime::Clock& clock) {
  // -0 is this process's own group and -(-1) every process we may signal.
  if (pid <= 1) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (force == Force::yes) {
    if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH)
      return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
  }
  auto const signalled = clock.now();
  if (::kill(-pid, SIGTERM) != 0 && errno != ESRCH)
    return std::unexpected(std::error_code(errno, std::system_category()));
  auto settlement = TerminationSettlement::acquire();
  try {
    std::thread(watch_group, pid, timings, std::ref(clock), signalled, std::move(settlement))
        .detach();
  } catch (std::system_error const&) {
    // No thread to wait in. The settlement is released during the unwinding or at the end of
    // this frame, so the count drops again; the group is ended at once instead of after its
    // grace period.
    ::kill(-pid, SIGKILL);
  }
  return {};
}

void settle_pending_tree_terminations() {
  auto& state = barrier();
  std::unique_lock lock(state.mutex);
  state.changed.wait(lock, [&] { return state.pending == 0; });
}

uint64_t pending_tree_terminations() {
  auto& state = barrier();
  std::lock_guard lock(state.mutex);
  return state.pending;
}

}  // namespace quillop::process

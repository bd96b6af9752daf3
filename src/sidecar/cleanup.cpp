/*
 * Runs the start-up clean-up and lets waiting sidecar starts through once it ends. The shared
 * state is one atomic per barrier: it is created closed, the job opens it after the clean-up or
 * after a fault, and `wait` polls it, with no lock and no wake-up signal. `create` therefore has
 * to come before the first `wait`, since a barrier that was never created lets callers straight
 * through. The port file functions stand apart from this: they share a path but no state, and
 * report failures to the log at most.
 */
#include "sidecar/cleanup.hpp"

#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "process/process_cleanup.hpp"
#include "runtime/clock.hpp"
#include "sidecar/duration_text.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/types.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace quillop::sidecar::cleanup {

using log::LogLevel;

// The exchange succeeds from `absent` alone, so a late second call cannot close a barrier that is
// already open.
void StartupBarrier::create() {
  auto absent = State::absent;
  state_.compare_exchange_strong(absent, State::closed);
}

// Moves `closed` to `open` and nothing else: an absent barrier stays absent, so a `create` that
// comes afterwards still closes it.
void StartupBarrier::open() {
  auto closed = State::closed;
  state_.compare_exchange_strong(closed, State::open);
}

bool StartupBarrier::is_open() const {
  return state_.load() != State::closed;
}

// An exception from the folder removal or the process scan leaves this function with the barrier
// still closed; `run_startup_cleanup_job` covers that case.
void cleanup_stale_sidecars(StartupBarrier& barrier, bool prior_lock) {
  // The working folders of global sidecars whose app was killed; cheap, so on every start.
  instances::remove_stale_global_agent_dirs(instances::global_agent_dir_root());
  if (!prior_lock) {
    log::unified_log(
        LogLevel::info,
        "[sidecar] True first launch (no prior lock file) — skipping stale process scan");
    barrier.open();
    return;
  }
  auto scope = process::process_cleanup::this_instance();
  auto report = process::process_cleanup::kill_stale_processes_with_roots(
      scope, shutdown::SIDECAR_PROCESS_PATTERNS, {}, process::Timings{}, runtime::system_clock());
  if (report.roots + report.descendants == 0) {
    log::unified_log(
        LogLevel::info,
        fmt::format("[sidecar] Startup cleanup complete in {} (no stale processes found)",
                    format_duration(report.elapsed)));
  } else {
    log::unified_log(
        LogLevel::info,
        fmt::format(
            "[sidecar] Startup cleanup: killed {} (roots={}, descendants={}, residual={}) in {}",
            report.killed, report.roots, report.descendants, report.residual,
            format_duration(report.elapsed)));
    if (report.residual > 0)
      log::unified_log(
          LogLevel::warn,
          fmt::format("[sidecar] {} processes survived termination deadline", report.residual));
  }
  barrier.open();
}

bool run_startup_cleanup_job(StartupBarrier& barrier, bool prior_lock) {
  bool clean = true;
  try {
    cleanup_stale_sidecars(barrier, prior_lock);
  } catch (std::exception const& fault) {
    clean = false;
    log::unified_log(LogLevel::error,
                        fmt::format("[sidecar] cleanup_stale_sidecars panicked: {} — barrier "
                                    "released so startup can proceed",
                                    fault.what()));
  } catch (...) {
    clean = false;
    log::unified_log(LogLevel::error,
                        "[sidecar] cleanup_stale_sidecars panicked: <non-string panic payload> — "
                        "barrier released so startup can proceed");
  }
  // After a normal return the barrier is open already and this changes nothing. After a fault it
  // is what frees the waiting starts, which would otherwise sit out their whole timeout.
  barrier.open();
  if (!clean)
    log::unified_log(
        LogLevel::warn,
        "[proxy] prior ref writers did not quiesce; startup spill inventory stays incomplete");
  return clean;
}

void StartupBarrier::wait(runtime::Clock& clock, Timings const& t,
                          std::chrono::nanoseconds timeout) const {
  if (is_open()) return;
  auto const start = clock.now();
  for (;;) {
    // The time is read before the barrier, so an opening seen on the last look still counts as
    // open, not as a timeout. With a 100 ms timeout and a 30 ms poll, the looks fall at about 0,
    // 30, 60, 90 and 120 ms, and the last one gives up: the wait can overrun by about one poll.
    std::chrono::nanoseconds waited = clock.now() - start;
    if (is_open()) {
      if (waited > t.barrier_log_threshold)
        log::unified_log(LogLevel::info,
                            fmt::format("[sidecar] Sidecar spawn waited {} for startup cleanup",
                                        format_duration(waited)));
      return;
    }
    if (waited < timeout) {
      clock.block_for(runtime::clock_span(t.barrier_poll));
      continue;
    }
    log::unified_log(
        LogLevel::warn,
        fmt::format("[sidecar] Startup cleanup barrier timed out after {}; proceeding anyway",
                    format_duration(waited)));
    return;
  }
}

std::optional<std::filesystem::path> global_port_file_path() {
  auto data = identity::quillop_data_dir();
  if (!data) return std::nullopt;
  return *data / "sidecar.port";
}

void write_global_port_file(uint16_t port) {
  auto path = global_port_file_path();
  if (!path) return;
  std::string text = std::to_string(port);
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A short write counts as failed too: port 8080 has to put down all 4 bytes.
  bool written =
      fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before `close`, which may overwrite errno.
  int error = errno;
  if (fd >= 0) ::close(fd);
  if (!written) {
    log::unified_log(LogLevel::warn, fmt::format("[sidecar] Failed to write port file {}: {}",
                                                    debug_path(*path), std::strerror(error)));
    return;
  }
  log::unified_log(LogLevel::info, fmt::format("[sidecar] Wrote CLI port file: {} = {}",
                                                  debug_path(*path), port));
}

void remove_global_port_file() {
  auto path = global_port_file_path();
  if (!path) return;
  ::unlink(path->c_str());
}

}  // namespace quillop::sidecar::cleanup

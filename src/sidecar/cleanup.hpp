#pragma once
// Start-up clean-up of an earlier run's leftover sidecars, the barrier that holds new sidecar
// starts until it has run (for a bounded time), and the global port file `sidecar.port`
// through which the command-line mode finds the global sidecar.
//
// Each set of sidecar services owns one barrier. It does not exist until `create` (the setup
// step does that before anything can start a sidecar); once opened it stays open.
#include "sidecar/timings.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillop::runtime {
class Clock;
}

namespace quillop::sidecar::cleanup {

// Thread-safety: every member may be called from any thread at once.
class StartupBarrier {
 public:
  StartupBarrier() = default;
  StartupBarrier(StartupBarrier const&) = delete;
  StartupBarrier& operator=(StartupBarrier const&) = delete;

  // Creates the barrier, closed. A second call changes nothing.
  void create();
  // Opens the barrier; nothing happens while it was never created.
  void open();
  // True while the barrier was never created, and once it is open.
  bool is_open() const;
  // Blocks until the barrier is open or `timeout` has passed on `clock` (then logs and
  // returns), looking every `timings.barrier_poll`. Only on a blocking-pool thread.
  void wait(runtime::Clock& clock, Timings const& timings, std::chrono::nanoseconds timeout) const;

 private:
  enum class State : uint8_t { absent, closed, open };
  std::atomic<State> state_{State::absent};
};

// Kills leftover sidecar trees of this data folder (only when an earlier run's lock was
// found), logs the outcome, and opens the barrier. Blocks.
void cleanup_stale_sidecars(StartupBarrier& barrier, bool prior_lock);

// The job the setup step hands to the blocking pool: the clean-up, with any fault caught and
// logged, then the barrier opened in every case. Answers whether the clean-up ran without a
// fault (the caller then starts the proxy spill inventory).
bool run_startup_cleanup_job(StartupBarrier& barrier, bool prior_lock);

// `$HOME/.quillop/sidecar.port`, or nothing without a home folder.
std::optional<std::filesystem::path> global_port_file_path();
// Writes the port's digits as the whole file (no line end). A failure is only logged; the
// data folder is not created.
void write_global_port_file(uint16_t port);
// Deletes the file; every failure is ignored silently.
void remove_global_port_file();

}  // namespace quillop::sidecar::cleanup

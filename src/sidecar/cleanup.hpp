#pragma once
// Start-up clean-up of an earlier run's leftover sidecars, the barrier that holds new sidecar
// starts until it has run (for a bounded time), and the global port file `sidecar.port`
// through which the command-line mode finds the global sidecar.
//
// The barrier is process-wide: it does not exist until `create_startup_barrier` (the setup
// step does that before anything can start a sidecar); once opened it stays open.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillop::sidecar::cleanup {

// Creates the barrier, closed. A second call changes nothing.
void create_startup_barrier();
// Opens the barrier; nothing happens while it was never created.
void open_startup_barrier();
bool startup_barrier_open();

// Kills leftover sidecar trees of this data folder (only when an earlier run's lock was
// found), logs the outcome, and opens the barrier. Blocks.
void cleanup_stale_sidecars(bool prior_lock);

// The job the setup step hands to the blocking pool: the clean-up, with any fault caught and
// logged, then the barrier opened in every case. Answers whether the clean-up ran without a
// fault (the caller then starts the proxy spill inventory).
bool run_startup_cleanup_job(bool prior_lock);

// Blocks until the barrier is open or `timeout` has passed (then logs and returns).
void wait_for_startup_cleanup(std::chrono::nanoseconds timeout);

// `$HOME/.quillop/sidecar.port`, or nothing without a home folder.
std::optional<std::filesystem::path> global_port_file_path();
// Writes the port's digits as the whole file (no line end). A failure is only logged; the
// data folder is not created.
void write_global_port_file(uint16_t port);
// Deletes the file; every failure is ignored silently.
void remove_global_port_file();

}  // namespace quillop::sidecar::cleanup

#pragma once

// The data folder and the two files that record how the desktop process lives and ends:
// `app.lock` (the running instance's process id) and `last-exit.json` (written by the
// ordered exit, removed by a restart). The single-instance rendezvous has already decided
// that this process is the data folder's one instance when the lock is taken, so the lock's
// kill step only ever meets a leftover of this same data folder. Both files are replaced
// whole through a temporary sibling (`fs::write_file_atomically`), so a reader never sees
// a partial one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quillop::app::app_lock {

// The lock file in the data folder; nothing when no home folder is known.
std::optional<std::filesystem::path> lock_file_path();

enum class LockAcquireResult { FreshLaunch, ReplacedRunning, CrashRecovery };
char const* lock_acquire_result_name(LockAcquireResult result);

// The process id written in a lock file: surrounding white space removed, one leading "+"
// allowed, a decimal number from 0 to 4,294,967,295.
std::optional<std::uint32_t> parse_lock_pid(std::string_view text);

// Whether the live process `pid` is an instance of this application that uses this data
// folder.
using InstanceProbe = std::function<bool(std::uint32_t pid)>;
InstanceProbe instance_probe_for(std::filesystem::path const& data_folder);

// Takes the lock in `data_folder` (see the file comment); kills an earlier live instance of
// the same data folder named there and waits `settle` for it to go. Never fails: a lock that
// cannot be written is logged and the outcome stands.
LockAcquireResult acquire_lock_in(std::filesystem::path const& data_folder, InstanceProbe const& probe,
                                  std::chrono::milliseconds settle = std::chrono::milliseconds(300));
LockAcquireResult acquire_lock();

// Removes the lock only while it names this process.
void release_lock_in(std::filesystem::path const& data_folder);
void release_lock();

// `cut_off`: the exit did not finish in its time and the process ends itself with work
// still running, which the record must not call clean.
enum class ExitKind { normal, restart, cut_off };
// A normal exit writes {"clean":true}, a cut-off one {"clean":false} (both flushed to disk);
// a restart removes the record. Call it only once every writer of the data has stopped.
void record_clean_exit_in(std::filesystem::path const& data_folder, ExitKind kind);
void record_clean_exit(ExitKind kind);

}  // namespace quillop::app::app_lock

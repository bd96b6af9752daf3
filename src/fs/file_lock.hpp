#pragma once

// Lock directories: the cross-process lock every store of the data folder uses, shared with
// the sidecars (which write owners of kind "node" through resources/app/lib/file_lock.js).
//
// A lock is a folder created beside the protected file (`tasks.jsonl.lock`); creating a
// folder is atomic, so one contender wins. Inside it the file `owner` names the holder as
// "vesk:{pid}:{start}", the start being the holder process's start time in milliseconds
// since the Unix epoch, derived from /proc (start ticks since boot plus the boot time) so
// that every participant computes the same value for the same process.
//
// A waiting contender breaks a lock
//   - at once when its owner process is gone, or when that pid now belongs to a process
//     that started more than two seconds away from the owner's start (a reused pid);
//   - once it is older than the caller's `stale_after` when it has no valid owner.
// A lock whose owner is alive is never broken, however old. Breaking renames the folder
// aside to a unique name first, so two breakers can never both succeed and neither can
// remove a lock created after the break.
//
// There is no in-process lock: two threads of this process contend exactly like two
// processes. The protocol is cooperative; it excludes only participants that take it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace quillop::fs::file_lock {

struct FileLockOptions {
  // How long to keep trying before failing as busy.
  std::chrono::milliseconds timeout;
  // The age beyond which a lock without a valid owner may be broken.
  std::chrono::milliseconds stale_after;
  // The pause between attempts.
  std::chrono::milliseconds poll;
};

// The error of every lock operation: busy (held by a live owner past the time-out) or I/O.
class FileLockError {
 public:
  enum class Kind { busy, io };

  static FileLockError busy(std::filesystem::path lock_path, std::chrono::milliseconds timeout);
  static FileLockError io(std::string error);

  Kind kind() const { return kind_; }
  std::filesystem::path const& lock_path() const { return lock_path_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // The wrapped error text of the I/O case.
  std::string const& io_error() const { return io_error_; }

  // "[file-lock] File busy: could not acquire lock {path} within {timeout_ms}ms; retry" or
  // "[file-lock] I/O error: {error}"; also the text an IPC command answers.
  std::string text() const;

 private:
  FileLockError(Kind kind, std::filesystem::path lock_path, std::chrono::milliseconds timeout, std::string io_error);

  Kind kind_;
  std::filesystem::path lock_path_;
  std::chrono::milliseconds timeout_{0};
  std::string io_error_;
};

// A parsed owner token.
struct OwnerToken {
  std::string kind;  // "vesk" or "node"
  pid_t pid = 0;
  std::uint64_t start_ms = 0;
};

// Parses a trimmed owner text; nothing when it is malformed (another kind, pid 0 or above
// 2^31-1, a sign, a start time of 2^53 or more, a third field).
std::optional<OwnerToken> parse_owner_token(std::string_view text);

// The start time of process `pid` in milliseconds since the Unix epoch, from
// /proc/<pid>/stat and the boot time; nothing when it cannot be read.
std::optional<std::uint64_t> process_start_time_ms(pid_t pid);

// This process's start time, computed once per process, a forked child included (the current
// time when /proc cannot say).
std::uint64_t our_start_time_ms();

// "vesk:{pid}:{our_start_time_ms}".
std::string our_owner_token();

// Decides whether the existing lock at `lock_path` may be broken and breaks it. True means
// the caller should try to create the lock again at once (broken, or already gone).
bool try_break_stale_lock(std::filesystem::path const& lock_path, std::chrono::milliseconds stale_after);

// Renames the lock folder aside and removes it; true when renamed or already gone.
bool break_lock_safely(std::filesystem::path const& lock_path);

// A held lock; releasing removes the folder only while its owner is still ours (if it was
// broken and retaken meanwhile, the other holder's lock is left alone, with a warning).
class HeldLock {
 public:
  HeldLock(HeldLock&& other) noexcept;
  HeldLock& operator=(HeldLock&&) = delete;
  HeldLock(HeldLock const&) = delete;
  ~HeldLock();

  std::filesystem::path const& path() const { return path_; }

 private:
  friend std::expected<HeldLock, FileLockError> acquire_blocking(std::filesystem::path const&, FileLockOptions const&);
  explicit HeldLock(std::filesystem::path path) : path_(std::move(path)) {}
  void release();

  std::filesystem::path path_;
  bool held_ = true;
};

// Waits for the lock, sleeping `poll` between attempts, for at most `timeout`. Blocks the
// calling thread; asynchronous code goes through `with_file_lock`.
std::expected<HeldLock, FileLockError> acquire_blocking(std::filesystem::path const& lock_path,
                                                        FileLockOptions const& options);

// Runs `action` while holding the lock and returns its outcome unchanged; a lock failure
// is returned without running it. `action` returns `std::expected<T, FileLockError>`.
// The lock is released after the action, whether it failed or not. Asynchronous code uses
// `with_file_lock` (infra/file_lock_async.hpp), which runs this on the blocking pool.
template <class Action>
auto with_file_lock_blocking(std::filesystem::path const& lock_path, FileLockOptions const& options, Action&& action)
    -> decltype(std::forward<Action>(action)()) {
  auto held = acquire_blocking(lock_path, options);
  if (!held) return std::unexpected(std::move(held).error());
  return std::forward<Action>(action)();
}

}  // namespace quillop::fs::file_lock

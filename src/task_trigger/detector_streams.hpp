#pragma once

// The standard streams of a detector child and the texts its end is described with.
//
// Each stream is served by a plain thread of its own: the output reader keeps at most a cap
// and closes its pipe at once when more arrives, the error reader keeps the last bytes of
// everything, the input writer writes the whole request and closes its pipe. A process that
// left the detector's process group may still hold a pipe open after the group is gone; a
// `PipeStop` raised then makes every thread take what its pipe already holds and finish, so
// no thread waits on such a process.
//
// Every function here may run on any thread; the stream functions block until their pipe
// ends or the stop is raised.

#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fs/unique_fd.hpp"
#include "process/child_tree.hpp"

namespace quillop::task_trigger {

// What each read of an output pipe asks for.
inline constexpr std::size_t kDetectorReadChunk = 8192;

// The signal that tells a run's pipe threads to finish. Raising it is final.
// Thread-safety: `raise` and `fd` may be called from any thread at once.
class PipeStop {
 public:
  // Fails with the error of the eventfd.
  static std::expected<PipeStop, std::error_code> create();

  void raise() const;
  // Readable once raised; for poll.
  int fd() const { return fd_.get(); }

 private:
  explicit PipeStop(quillop::fs::UniqueFd fd) : fd_(std::move(fd)) {}
  quillop::fs::UniqueFd fd_;
};

// Reads `pipe` to its end (a read error ends it too) and answers at most `limit` bytes.
// When a read brings more than fits under `limit`, `overflow` (when given) is set, the bytes
// beyond the cap are dropped and reading stops at once; the pipe is closed on return, so a
// writer that goes on meets a closed pipe. Exactly `limit` bytes and then the end is no
// overflow. `stop_fd`, when not -1, ends the read once it is readable, after what the pipe
// holds at that moment.
std::string read_bounded(quillop::fs::UniqueFd pipe, std::size_t limit, std::atomic<bool>* overflow,
                         int stop_fd = -1);

// Reads `pipe` to its end (a read error ends it too), keeping only its last `limit` bytes,
// in order. `stop_fd` as for `read_bounded`.
std::string read_tail(quillop::fs::UniqueFd pipe, std::size_t limit, int stop_fd = -1);

// Writes all of `input` to `pipe` and closes it. Fails with the write's error (EPIPE when the
// reader is gone; SIGPIPE is blocked on the calling thread for this), or with ECANCELED when
// `stop_fd` became readable before everything was written.
std::expected<void, std::error_code> write_input(quillop::fs::UniqueFd pipe, std::string_view input,
                                                 int stop_fd = -1);

// The number of the signal that ended a process, as decimal text; nothing for a normal exit.
std::optional<std::string> exit_signal(process::ExitStatus status);

// "exit status: 3" for a normal exit; "signal: 9 (SIGKILL)" for a signal, with
// " (core dumped)" when it wrote a core, and without the name for a signal that has none.
std::string exit_status_text(process::ExitStatus status);

// Why `bytes` is not UTF-8: "invalid utf-8 sequence of N bytes from index I" or, for a
// sequence the end of the bytes cut short, "incomplete utf-8 byte sequence from index I".
// Nothing when `bytes` is valid UTF-8.
std::optional<std::string> utf8_fault_text(std::string_view bytes);

}  // namespace quillop::task_trigger

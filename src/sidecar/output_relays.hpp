#pragma once
// The relays that copy a sidecar's standard output and standard error into the log, line by
// line. Each relay is a task of the application's runtime that reads its pipe as a stream
// descriptor, so a quiet sidecar holds no thread; it ends at the end of the stream, when the
// sidecar and every process that inherited the pipe have gone.
//
// `RelayLines` is the decision part, apart from any pipe: which bytes make a line and what
// each line becomes in the log. `OutputRelays` owns the running relays of one set of sidecar
// services and stops them at exit.
#include "fs/unique_fd.hpp"
#include "log/log_entry.hpp"
#include "runtime/join_handle.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::runtime {
class Runtime;
}

namespace quillop::sidecar {

enum class RelayKind { standard_output, standard_error };

// Keyed launches use "[bun-out][" and "[bun-err]["; session launches "[bun-out][session:" and
// "[bun-err][session:".
inline constexpr std::string_view kKeyedStdoutPrefix = "[bun-out][";
inline constexpr std::string_view kKeyedStderrPrefix = "[bun-err][";
inline constexpr std::string_view kSessionStdoutPrefix = "[bun-out][session:";
inline constexpr std::string_view kSessionStderrPrefix = "[bun-err][session:";

// The line on standard output after which the sidecar logs through the unified log itself, so
// its standard output stops being copied.
inline constexpr std::string_view kLoggerInitialisedMarker = "[Logger] Unified logging initialized";

// One line as the log receives it.
struct RelayedLine {
  log::LogLevel level = log::LogLevel::info;
  std::string message;
  friend bool operator==(RelayedLine const&, RelayedLine const&) = default;
};

// Splits a relay's bytes into lines and decides what each becomes: prefix + label + "] " +
// the line without a final carriage return. A line that is not valid UTF-8 is dropped.
// Standard output is logged at info up to and including the first line that contains the
// logger-initialised marker, and nothing after it; standard error at error, except lines that
// begin (after white space) with "[startup]" or "[log-retention]", which are info.
//
// Thread-safety: one owner's.
class RelayLines {
 public:
  RelayLines(RelayKind kind, std::string_view prefix, std::string_view label);

  // The lines that `bytes` completes, in order; a part after the last line feed waits for more.
  std::vector<RelayedLine> feed(std::string_view bytes);
  // The end of the stream: a last line without its line feed is still a line.
  std::vector<RelayedLine> finish();

 private:
  void take_line(std::string_view line, std::vector<RelayedLine>& out);

  RelayKind const kind_;
  std::string const head_;  // prefix + label + "] "
  std::string pending_;
  bool marker_seen_ = false;
};

// Reads `pipe` on the calling coroutine's executor until the end of the stream and logs each
// line as `RelayLines` says. A read error ends the stream as its end would. Cancelled, it ends
// at once and logs nothing more (the part of a line read so far included).
boost::asio::awaitable<void> relay_output(RelayKind kind, std::string prefix, std::string label,
                                          fs::UniqueFd pipe);

// The running relays of one set of sidecar services.
//
// Thread-safety: every member may be called from any thread. Requires: the runtime outlives
// this object.
class OutputRelays {
 public:
  explicit OutputRelays(runtime::Runtime& runtime);
  OutputRelays(OutputRelays const&) = delete;
  OutputRelays& operator=(OutputRelays const&) = delete;
  // Aborts the relays still running, without waiting.
  ~OutputRelays();

  // Starts a relay task for `pipe` (nothing for an empty one). Once `stop` has run, the pipe is
  // closed unread instead, so the sidecar gets EPIPE rather than blocking on a full pipe.
  void start(RelayKind kind, std::string prefix, std::string label, fs::UniqueFd pipe);

  // Waits up to `grace` for every relay to reach the end of its stream (the sidecars were
  // stopped first, so their last lines are still copied), then aborts those still running.
  // Answers how many were aborted. Idempotent. Blocks; Requires: not called on one of the
  // runtime's threads.
  std::size_t stop(std::chrono::nanoseconds grace);

  // Relays started and not yet ended.
  std::size_t running_count() const;

 private:
  // What a relay task reports its end to; shared, since a task may outlive this object.
  struct Ends {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;  // guarded by mutex
  };
  // Marks one relay as ended when the task's frame goes, also when it was aborted or never ran.
  class EndGuard {
   public:
    explicit EndGuard(std::shared_ptr<Ends> ends);
    EndGuard(EndGuard&&) noexcept = default;
    EndGuard& operator=(EndGuard&&) = delete;
    EndGuard(EndGuard const&) = delete;
    ~EndGuard();

   private:
    std::shared_ptr<Ends> ends_;
  };
  static boost::asio::awaitable<void> run_relay(RelayKind kind, std::string prefix,
                                                std::string label, fs::UniqueFd pipe,
                                                EndGuard end);

  runtime::Runtime& runtime_;
  std::shared_ptr<Ends> const ends_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<runtime::JoinHandle<void>> relays_;
  bool stopped_ = false;
};

}  // namespace quillop::sidecar

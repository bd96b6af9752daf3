#pragma once

// The registry of running terminals and its operations: create (a pseudo-terminal with a
// login shell in a workspace), write, resize, close, and close everything at exit.
//
// One map from terminal id to session behind a fair single-permit lock. The lock covers the
// map alone: look-ups, insertions and removals, and the kill of a session removed by close or
// by the self-clean step (registry lock first, nothing taken in the other order). Writes take
// the session's own writer lock after the look-up, so a shell that reads nothing holds up
// only the writes to itself.
//
// Each terminal has one read task on the runtime (no thread held): every read of at most
// 4,096 bytes becomes one "terminal:data:<id>" event (the bytes as a JSON array of numbers,
// in order); end of file (EIO once the shell and all its descendants are gone) gives one
// "terminal:exit:<id>" event (null), then the self-clean step removes and kills the session
// whose reader ended, found by its serial, so a terminal closed and created again under the
// same id keeps its new shell. Closing does not stop a read: the shell's end of file still
// ends it with the exit event. Before each read the task waits for the interface's consumers
// to have room, so a slow reader holds the shell's output back instead of filling memory.
//
// Thread-safety: every member may be called from any thread or task at once. Requires: the
// runtime, the clock and the update gate outlive the manager and every task it starts (close
// every terminal, then stop the runtime).

#include "runtime/join_handle.hpp"
#include "runtime/mutex.hpp"
#include "terminal/shell_process.hpp"
#include "terminal/timings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::sidecar::shutdown {
class UpdateGate;
}

namespace quillop::terminal {

class PtyWriter;
class MasterHandle;

// What the terminals need of the application around them. Every member may be called from
// any thread.
struct TerminalHost {
  // Hands one event to the interface; a refused one (a name with other characters) is
  // dropped.
  std::function<void(std::string name, boost::json::value payload)> emit;
  // Completes once every consumer of events has room; none: reads never wait.
  std::function<boost::asio::awaitable<void>()> room;
  // The application's resource folder; nothing when it cannot be determined.
  std::function<std::optional<std::filesystem::path>()> resource_dir;
  SignalFilter signal_filter;
};

// One running terminal, owned by its map entry.
struct TerminalSession {
  std::uint64_t serial = 0;
  std::shared_ptr<PtyWriter> writer;
  std::shared_ptr<MasterHandle> master;
  std::shared_ptr<ShellProcess> child;
  runtime::JoinHandle<void> reader_task;
};

struct TerminalCleanupReport {
  // "terminal=<id> pid=<pid>" (with " wait_error=<error>" when the exit check failed) for
  // each shell still running at the wait limit, in cleanup order.
  std::vector<std::string> residual;
  std::size_t closed = 0;
};

struct CreateRequest {
  std::string workspace_path;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::optional<std::uint16_t> sidecar_port;
  std::optional<std::string> terminal_id;
};

class TerminalManager : public std::enable_shared_from_this<TerminalManager> {
 public:
  TerminalManager(runtime::Runtime& runtime, runtime::Clock& clock, Timings timings,
                  sidecar::shutdown::UpdateGate& update_gate, TerminalHost host);
  TerminalManager(TerminalManager const&) = delete;
  TerminalManager& operator=(TerminalManager const&) = delete;
  ~TerminalManager();

  // Answers the terminal's id (the given one, else a new lower-case version-4 UUID). Holds
  // an update spawn permit throughout; fails with its refusal, "Terminal <id> already
  // exists", "Failed to open PTY: <error>", "Failed to spawn shell '<shell>': <error>",
  // "Failed to clone PTY reader: <error>" or "Failed to take PTY writer: <error>". On a
  // failure nothing is registered; a shell already started is ended.
  boost::asio::awaitable<std::expected<std::string, std::string>> create(CreateRequest request);

  // Sends `bytes` unchanged. "Terminal <id> not found"; "Failed to write to PTY: <error>"
  // (also for a write the terminal's close cancelled).
  boost::asio::awaitable<std::expected<void, std::string>> write(std::string id, std::vector<std::uint8_t> bytes);

  // "Terminal <id> not found"; "Failed to resize PTY: <error>".
  boost::asio::awaitable<std::expected<void, std::string>> resize(std::string id, std::uint16_t rows,
                                                                  std::uint16_t cols);

  // Removes and kills the terminal; an unknown id does nothing.
  boost::asio::awaitable<void> close(std::string id);

  // Drains the registry, then cleans every session up one after another, each given the
  // timings' shutdown wait limit. Later creates still work.
  boost::asio::awaitable<TerminalCleanupReport> close_all();

  // The registered ids, in order (for tests and diagnostics).
  boost::asio::awaitable<std::vector<std::string>> ids();

  runtime::Runtime& runtime() const { return runtime_; }
  runtime::Clock& clock() const { return clock_; }
  Timings const& timings() const { return timings_; }

 private:
  // Hold the manager weakly: a read outlives nothing it does not own.
  static boost::asio::awaitable<void> read_loop(std::weak_ptr<TerminalManager> manager,
                                                std::shared_ptr<TerminalHost const> host, int master, std::string id,
                                                std::uint64_t serial);
  static boost::asio::awaitable<void> self_clean(std::shared_ptr<TerminalManager> manager, std::string id,
                                                 std::uint64_t serial);

  runtime::Runtime& runtime_;
  runtime::Clock& clock_;
  Timings const timings_;
  sidecar::shutdown::UpdateGate& update_gate_;
  std::shared_ptr<TerminalHost const> const host_;

  runtime::Mutex registry_lock_;
  // Guarded by registry_lock_.
  std::map<std::string, TerminalSession> sessions_;
  std::uint64_t next_serial_ = 1;
};

// Kills the session's shell (see `ShellProcess::kill`), cancels its pending write and, with a
// wait limit, waits on the clock until the shell has ended, looking every `exit_poll`.
// Answers the residual text when it has not ended at the limit. Logs
// "[terminal] Closed terminal <id>".
boost::asio::awaitable<std::optional<std::string>> cleanup_session(
    TerminalSession session, std::string id, std::optional<std::chrono::milliseconds> wait_limit,
    runtime::Clock& clock, Timings timings);

// `manager.close_all()`, and when it closed any, the log line "[terminal] Closed <n>
// terminal(s) on shutdown (residual=<r>)".
boost::asio::awaitable<TerminalCleanupReport> close_all_terminals(std::shared_ptr<TerminalManager> manager);

}  // namespace quillop::terminal

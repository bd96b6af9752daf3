#pragma once

// One IPC command, in the one shape every area declares its commands in: the name the
// interface calls, where the body runs, and the body. A body first decodes all its arguments
// through `CommandArgs` (so a call with bad arguments changes nothing), then acts, and answers
// its JSON result or its error value: a text, or an object where the interface expects one.
// A command that hands over a file's content answers its raw bytes instead of JSON
// (`bytes_on_blocking_pool`, whose body gives a `CommandBytesResult`). A runtime task whose
// answer is large (a whole listing) may answer it as JSON text its records wrote
// (`text_as_runtime_task`, whose task gives a `CommandTextResult`): the bridge then sends it
// without building a value tree and writing that out again.
//
// Each area lists its commands in its own `commands.cpp`; the application joins the lists
// into one `CommandTable`, which refuses two commands of one name at start-up.

#include "framework/app.hpp"
#include "framework/command_args.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillop::framework {

using CommandResult = std::expected<boost::json::value, boost::json::value>;

// The answer of a command whose result is raw bytes (a file's content) rather than JSON; the
// error is a text or an object, as for `CommandResult`.
using CommandBytesResult = std::expected<RawBytes, boost::json::value>;

// The answer of a command whose result is JSON text written by `json::write_json`; the error
// is a text or an object, as for `CommandResult`.
using CommandTextResult = std::expected<quillop::json::WrittenJson, boost::json::value>;

// The error answer whose value is `text`.
CommandResult command_error(std::string_view text);

// The answer of a body whose errors are plain texts.
CommandResult to_command_result(std::expected<boost::json::value, std::string> result);

// What a body is given: its own copy of the call, valid for as long as the body runs.
// A body that works through many items checks `cancelled()` between them and stops there:
// the exit sets the flag of every running body and then waits only a bounded time.
struct CommandCall {
  AppHandle app;
  std::string command;
  Payload payload;
  // Set by the dispatcher; a call made without one is never cancelled.
  std::shared_ptr<std::atomic<bool> const> cancel = nullptr;
  // The label of the calling window.
  std::string window_label = "main";
  CommandArgs args() const { return CommandArgs(command, payload); }
  bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
  // The flag itself, for work below the command layer; null when there is none.
  std::atomic<bool> const* cancel_flag() const { return cancel.get(); }
};

// The command bodies that are running, each with its cancel flag. The exit closes the set:
// every running body's flag is set and a body dispatched afterwards is refused.
// Thread-safety: every member may be called from any thread.
class RunningCommands {
  struct State;

 public:
  RunningCommands();

  // A body's place in the set, held for as long as the body runs; it keeps the set's state
  // alive, so a body may end after the application that ran it.
  class Entry {
   public:
    Entry(Entry&& other) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    ~Entry();
    std::shared_ptr<std::atomic<bool> const> flag() const { return flag_; }

   private:
    friend class RunningCommands;
    Entry(std::shared_ptr<State> state, std::uint64_t id, std::shared_ptr<std::atomic<bool>> flag)
        : state_(std::move(state)), id_(id), flag_(std::move(flag)) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_;
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  // Nothing once the set is closed.
  std::optional<Entry> enter();
  // Closes the set and sets the flag of every running body; answers how many were running.
  std::size_t cancel_all();
  std::size_t running() const;
  bool closed() const;

 private:
  struct State {
    std::mutex mutex;
    // Guarded by mutex.
    std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> bodies;
    std::uint64_t next_id = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

// The answer to a call dispatched after the exit has closed the set of running bodies.
inline constexpr std::string_view kQuittingText = "the application is quitting";

// Where a body runs. Main-thread bodies run inside the dispatch, start to finish, and may
// only take locks for a few map operations. Runtime tasks run on the application's runtime,
// any number at once, and may await. Blocking-pool bodies are plain functions that may block
// (child waits, lock folders, fsync); they run on the runtime's blocking pool. In-place bodies
// run inside the dispatch on whatever thread the call arrives on (the bridge's reader), with
// no hop to the main thread: only for a body that reads constants, touches nothing that
// belongs to the main thread and never blocks.
// In-place-or-task commands save a runtime task's two thread hops in their common case: an
// attempt runs in place first and either answers or gives nothing, and then the task runs as
// any runtime task does, with the same call. The attempt may do what a runtime worker may do
// without awaiting (a read of one small private file, no fsync, no lock folder, no wait on a
// child or a peer) and touches nothing that belongs to the main thread; a call that arrives
// on the main thread (the webview's) goes straight to the task, so the main loop never waits
// on a file.
enum class CommandRuns { main_thread, runtime_task, blocking_pool, in_place, in_place_or_runtime_task };

using CommandBody = CommandResult (*)(CommandCall const& call);
using CommandTask = boost::asio::awaitable<CommandResult> (*)(CommandCall call);
using CommandBytesBody = CommandBytesResult (*)(CommandCall const& call);
using CommandBytesTask = boost::asio::awaitable<CommandBytesResult> (*)(CommandCall call);
using CommandTextTask = boost::asio::awaitable<CommandTextResult> (*)(CommandCall call);
// An in-place attempt: the answer, or nothing when the task must run.
using CommandAttempt = std::optional<CommandResult> (*)(CommandCall const& call);
// An in-place attempt that answers JSON text written by `json::write_json` (an answer it keeps
// ready between calls), or nothing when the task must run.
using CommandTextAttempt = std::optional<CommandTextResult> (*)(CommandCall const& call);

struct Command {
  std::string_view name;
  CommandRuns runs = CommandRuns::main_thread;
  // Set for main-thread and blocking-pool commands.
  CommandBody body = nullptr;
  // Set for runtime tasks.
  CommandTask task = nullptr;
  // Set instead of `body` for a blocking-pool command that answers raw bytes.
  CommandBytesBody bytes_body = nullptr;
  // Set instead of `task` for a runtime task that answers raw bytes (one that awaits a peer
  // for them, holding no thread).
  CommandBytesTask bytes_task = nullptr;
  // Set instead of `task` for a runtime task that answers written JSON text.
  CommandTextTask text_task = nullptr;
  // Set beside `task` for an in-place-or-task command (one of the two).
  CommandAttempt attempt = nullptr;
  CommandTextAttempt text_attempt = nullptr;
};

constexpr Command on_main_thread(std::string_view name, CommandBody body) {
  return {.name = name, .runs = CommandRuns::main_thread, .body = body, .task = nullptr};
}
constexpr Command in_place(std::string_view name, CommandBody body) {
  return {.name = name, .runs = CommandRuns::in_place, .body = body, .task = nullptr};
}
constexpr Command on_blocking_pool(std::string_view name, CommandBody body) {
  return {.name = name, .runs = CommandRuns::blocking_pool, .body = body, .task = nullptr};
}
constexpr Command bytes_on_blocking_pool(std::string_view name, CommandBytesBody body) {
  return {.name = name, .runs = CommandRuns::blocking_pool, .body = nullptr, .task = nullptr, .bytes_body = body};
}
constexpr Command as_runtime_task(std::string_view name, CommandTask task) {
  return {.name = name, .runs = CommandRuns::runtime_task, .body = nullptr, .task = task};
}
constexpr Command bytes_as_runtime_task(std::string_view name, CommandBytesTask task) {
  return {.name = name, .runs = CommandRuns::runtime_task, .body = nullptr, .task = nullptr, .bytes_task = task};
}
constexpr Command in_place_or_runtime_task(std::string_view name, CommandAttempt attempt, CommandTask task) {
  return {.name = name, .runs = CommandRuns::in_place_or_runtime_task, .body = nullptr, .task = task, .attempt = attempt};
}
// The attempt's text must be the bytes the bridge writes for the task's value of the same call.
constexpr Command in_place_text_or_runtime_task(std::string_view name, CommandTextAttempt attempt, CommandTask task) {
  return {.name = name, .runs = CommandRuns::in_place_or_runtime_task, .body = nullptr, .task = task, .text_attempt = attempt};
}
constexpr Command text_as_runtime_task(std::string_view name, CommandTextTask task) {
  return {.name = name,
          .runs = CommandRuns::runtime_task,
          .body = nullptr,
          .task = nullptr,
          .bytes_body = nullptr,
          .bytes_task = nullptr,
          .text_task = task};
}

// Runs `command` for `invocation` and answers through the invocation's resolver: at once on
// the main thread (or, in place, on the calling thread), or later from the runtime (also an
// in-place-or-task command whose attempt gave nothing). A body or an attempt
// that throws is answered with "command <name> failed: <what>", which is also logged. The
// body runs as an entry of the application's `RunningCommands`; once those are closed it is
// not run and the answer is `kQuittingText`.
void dispatch(Command const& command, AppHandle const& app, Invocation& invocation);

// The commands of every area, joined.
class CommandTable {
 public:
  explicit CommandTable(std::initializer_list<std::span<Command const>> lists);

  // Fails with "duplicate IPC command <name>" naming the first name listed twice.
  std::expected<void, std::string> check_unique() const;

  // Exact, byte-for-byte lookup (of a name listed twice, the first); allocates nothing. Hashed,
  // so a command late in the lists is found as fast as the first.
  Command const* find(std::string_view name) const;
  std::span<Command const> commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
  std::unordered_map<std::string_view, std::size_t> by_name_;  // index into commands_
};

}  // namespace quillop::framework

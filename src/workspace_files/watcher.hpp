#pragma once

// The workspace watcher keeps the interface's file tree current. A start for a workspace
// watches its canonical root recursively through one debouncing `fs::FileWatcher` and, for
// every batch that watcher delivers, emits "workspace:files-changed:" + the root's event key
// with the root text as payload (never the changed paths: the interface reloads what it
// shows). Callers that watch the same root share one watch, one delivery thread and one event
// name; each holds a token, and the watch ends when the last token is given back.
//
//   WorkspaceWatchers watchers(timings, emit);
//   QUILLOP_TRY(auto handle, watchers.start("/home/me/project"));   // {token, event_key}
//   ...
//   watchers.stop(handle.token);
//
// Per watched root there are three threads: the file watcher's two and the delivery thread
// ("ws-watcher:" + the key's first 4 digits), a `std::jthread` of the root's entry. Ending a
// watch drops the file watcher and then joins the delivery thread, so once `stop` or
// `stop_all` returns that root emits nothing more.

#include "fs/file_watcher.hpp"
#include "runtime/clock.hpp"
#include "workspace_files/timings.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillop::workspace_files {

// Sends one change event named `event_name` with `root_text` as its JSON string payload to
// every window and listener; fails with the framework's text when the event cannot go out.
// Called on delivery threads, several at once.
using ChangeEmitter = std::function<std::expected<void, std::string>(
    std::string const& event_name, std::string const& root_text)>;

namespace watcher {

inline constexpr std::string_view kEventPrefix = "workspace:files-changed:";

// The root's event key: SipHash-1-3 with both keys zero over the text's bytes followed by one
// 0xFF byte, as 16 lower-case hexadecimal digits. The same text gives the same key in every
// run.
std::string event_key_for_workspace(std::string_view root_text);

// The next batch of a watch, or nothing once the watch has ended.
using NextBatch = std::function<std::optional<quillop::fs::WatchBatch>()>;

// The delivery loop: until `next` answers nothing, one emission of `event_name` per batch of
// changes (the name checked against the framework's event-name rule first) and one warning
// per error of an error batch. Failed emissions are logged as warnings; nothing ends the loop
// but the end of the watch.
void watch_thread_loop(NextBatch const& next, ChangeEmitter const& emit,
                       std::string const& event_name, std::string const& root_text);

// The token text as a number: an optional "+", then one or more hexadecimal digits of either
// case (leading zeros allowed) whose value fits 64 bits. Nothing otherwise.
std::optional<std::uint64_t> parse_token(std::string_view text);

}  // namespace watcher

// The answer of a start: JSON {"token", "eventKey"} in that order.
struct WatchHandle {
  std::string token;
  std::string event_key;
};

// The process's one registry of watches, kept as managed state by the application and
// stopped at its exit. Thread-safe: starts and stops may run on any threads at once; a start
// for a new root holds the registry while it sets the watch up, so a second start of the same
// root waits and then joins the first.
class WorkspaceWatchers {
 public:
  // The debounce runs on `clock`, which outlives the registry.
  WorkspaceWatchers(Timings timings, ChangeEmitter emit,
                    runtime::Clock& clock = runtime::system_clock());
  // Ends every watch (see `stop_all`).
  ~WorkspaceWatchers();
  WorkspaceWatchers(WorkspaceWatchers const&) = delete;
  WorkspaceWatchers& operator=(WorkspaceWatchers const&) = delete;

  // Validates `workspace` as a workspace root (its error texts unchanged; no token is used up
  // then), draws the next token and joins the root's watch or starts it. A new watch fails with
  // "create debouncer failed: ", "watch workspace failed: " or "spawn watcher thread failed: "
  // followed by the cause, leaving the registry as it was (the token's number stays used).
  // Blocks while a new watch walks the root's folders: call it on the blocking pool.
  std::expected<WatchHandle, std::string> start(std::string_view workspace);

  // Gives `token` back; the root's watch ends with its last token. A token that does not
  // parse, was never issued or was already given back changes nothing. Blocks while an ending
  // watch's delivery thread finishes the batch in hand.
  void stop(std::string_view token);

  // Ends every watch and forgets every token; for the application's exit.
  void stop_all();

  // How many roots are being watched.
  std::size_t watch_count() const;

  // Returns once every watch has read the changes the kernel had seen when it was called and
  // delivered what was due then (see `fs::FileWatcher::sync`).
  void sync();

 private:
  struct WatcherEntry;

  Timings const timings_;
  ChangeEmitter const emit_;
  runtime::Clock& clock_;

  // Both maps change only while both mutexes are held, taken in this order: every token maps
  // to a key of `watchers_`, and an entry's reference count is the number of its tokens.
  mutable std::mutex watchers_mutex_;
  std::map<std::string, std::unique_ptr<WatcherEntry>> watchers_;  // by event key
  std::mutex tokens_mutex_;
  std::unordered_map<std::uint64_t, std::string> tokens_;  // token number to event key
  std::atomic<std::uint64_t> next_token_ = 0;
};

}  // namespace quillop::workspace_files

#pragma once

// A debouncing file watcher over inotify. Changes under the watched folders are gathered per
// path and handed to the consumer in batches through a channel: a path goes out once it has
// been quiet for the debounce time, so every batch arrives no sooner than that after the last
// change it covers, and a path that changed many times in a row is reported once. With a tick,
// batches are at least one tick apart and the paths that fell due meanwhile leave together
// (see debounce_queue.hpp), so a long burst gives few batches. With a maximum delay, a path
// that never stays quiet long enough still goes out that long after its first change. Problems the
// watcher meets while running (an overflowed kernel queue, a new subfolder it cannot watch, a
// failed read) arrive as batches of error texts instead.
//
//   QUILLOP_TRY(auto created, FileWatcher::create(std::chrono::milliseconds(300)));
//   auto& [watcher, receiver] = created;
//   QUILLOP_TRY_VOID(watcher.watch(folder, RecursiveMode::recursive));
//   while (auto batch = receiver.receive(stop)) { ... }
//
// Time is the given clock's (the machine's unless a test passes its own): a change is stamped
// with its time when the watcher reads it, and a delivery leaves when the clock reaches it.
//
// The watcher runs two threads of its own: "file-watcher" reads the kernel's events and
// delivers, "file-watch-due" waits on the clock for the next delivery. Dropping the watcher
// stops both promptly, drops changes that have not been delivered yet, and closes the channel:
// the receiver hands out the batches already queued, then reports the end. A fatal read
// failure of the thread closes the channel the same way, after an error batch saying why.

#include "fs/debounce_queue.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace quillop::fs {

// Either changes (in the order their paths first changed) or error texts; never empty.
using WatchBatch = std::expected<std::vector<FileEvent>, std::vector<std::string>>;

// Whether folders created later below a watched folder are watched too.
enum class RecursiveMode { recursive, non_recursive };

namespace detail {
struct WatchChannel;
struct WatcherState;
}  // namespace detail

// The consuming end of a watcher's channel. Move-only; one consumer thread at a time.
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchChannel> channel);
  WatchReceiver(WatchReceiver&&) noexcept;
  WatchReceiver& operator=(WatchReceiver&&) noexcept;
  ~WatchReceiver();

  // Blocks for the next batch. Nothing when the channel has closed and is drained, or when
  // `stop` is requested.
  std::optional<WatchBatch> receive(std::stop_token stop = {});
  // The same, waiting at most `patience`: nothing also when it passes.
  std::optional<WatchBatch> receive_for(std::chrono::milliseconds patience);
  // True once the channel has closed (batches may still be queued).
  bool closed() const;

 private:
  std::shared_ptr<detail::WatchChannel> channel_;
};

class FileWatcher {
 public:
  struct Created;

  // Starts the watcher's threads with nothing watched yet; `tick`, when given, spaces the
  // batches; `max_delay`, when given, bounds how long a changing path waits; all three on
  // `clock`. Fails with a text when the kernel refuses an inotify instance or a thread cannot
  // start. Requires: `debounce` >= 0, `tick` > 0 and `max_delay` >= 0 when given; `clock`
  // outlives the watcher.
  static std::expected<Created, std::string> create(
      std::chrono::milliseconds debounce,
      std::optional<std::chrono::milliseconds> tick = std::nullopt,
      std::optional<std::chrono::milliseconds> max_delay = std::nullopt,
      runtime::Clock& clock = runtime::system_clock());

  FileWatcher(FileWatcher&&) noexcept;
  FileWatcher& operator=(FileWatcher&&) noexcept;
  // Stops the thread and closes the channel.
  ~FileWatcher();

  // Watches `path` (normally a folder) and, when recursive, every folder below it, including
  // folders created later; for a folder created below a recursive watch, what it already
  // holds when its own watch starts is reported as created. Symbolic links below the path
  // are not followed. Watching an already watched folder again only widens its mode. Fails
  // with "<path>: <reason>" when the path cannot be watched; folders that were watched
  // before the failure stay watched. Safe to call from any thread.
  std::expected<void, std::string> watch(std::filesystem::path const& path, RecursiveMode mode);

  // Returns once the watcher has read every change the kernel had seen when it was called,
  // stamped it with the clock's time then and delivered what was due: a test on a manual
  // clock calls it before it moves the clock, so that each change counts at its own time.
  void sync();

 private:
  explicit FileWatcher(std::unique_ptr<detail::WatcherState> state);
  std::unique_ptr<detail::WatcherState> state_;
};

struct FileWatcher::Created {
  FileWatcher watcher;
  WatchReceiver receiver;
};

}  // namespace quillop::fs

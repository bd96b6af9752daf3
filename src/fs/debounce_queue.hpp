#pragma once

// The changes a file watcher has seen but not yet handed out, and the rule for when they
// leave. A path leaves once it has been quiet for the debounce time. Without a tick, each
// path leaves as soon as it is due. With a tick, deliveries are at least one tick apart: the
// paths that fall due in between wait and then leave together, so a burst that spreads over
// a second gives one or two deliveries instead of one per path. With a maximum delay, a path
// that keeps changing more often than the debounce time still leaves once that long has passed
// since its first change waiting, so a file that is appended to steadily is not held forever.
//
// Pure bookkeeping over the time points it is given (no clock, no thread): the watcher's
// thread feeds it and asks it, under its own lock.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillop::fs {

// What last happened to a path within one delivery. A path created and then changed stays
// `created`; otherwise the latest kind wins. Renames are reported as the old path leaving
// (`renamed_from`) and the new path arriving (`renamed_to`).
enum class FileEventKind { created, modified, removed, renamed_from, renamed_to };

struct FileEvent {
  std::filesystem::path path;
  FileEventKind kind;
  friend bool operator==(FileEvent const&, FileEvent const&) = default;
};

class DebounceQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Requires: `debounce` >= 0 and, when given, `tick` > 0 and `max_delay` >= 0.
  DebounceQueue(std::chrono::nanoseconds debounce, std::optional<std::chrono::nanoseconds> tick,
                std::optional<std::chrono::nanoseconds> max_delay = std::nullopt);

  // Records that `path` changed (as `kind`) at `now`; its quiet time starts again.
  void note(std::filesystem::path const& path, FileEventKind kind, TimePoint now);

  // Removes and answers the paths quiet for the debounce time at `now` (or waiting for the
  // maximum delay since their first change), in the order they first changed. Empty when none is due, or when with a tick the last delivery was less than one
  // tick before `now`.
  std::vector<FileEvent> take_due(TimePoint now);

  // The earliest time at which `take_due` will hand something out; none while nothing waits.
  std::optional<TimePoint> next_delivery() const;

  bool empty() const { return pending_.empty(); }

 private:
  struct Pending {
    FileEvent event;
    TimePoint first_change;
    TimePoint last_change;
  };

  TimePoint due_at(Pending const& change) const;

  std::chrono::nanoseconds const debounce_;
  std::optional<std::chrono::nanoseconds> const tick_;
  std::optional<std::chrono::nanoseconds> const max_delay_;
  std::vector<Pending> pending_;
  std::unordered_map<std::string, std::size_t> index_;
  std::optional<TimePoint> last_delivery_;
};

}  // namespace quillop::fs

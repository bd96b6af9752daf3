#pragma once

// One round of a crash test: a forked child does a store's work and reports each finished
// step, and the parent kills it with SIGKILL once it has seen a chosen number of file events,
// so the kill lands inside a write at a seeded point rather than between whole steps.

#include <sys/inotify.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace quillop::test_support {

// Where the parent counts the child's file events: a non-blocking descriptor to poll, and
// what reads the events waiting on it and answers how many there were.
struct FileEvents {
  int fd = -1;
  std::function<int()> drain;
};

// The usual source of a round's events: a non-blocking inotify watch of one folder, closed
// when it goes; `events()` counts what arrived since the last drain.
class FolderEvents {
 public:
  static constexpr std::uint32_t kWrites = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE;

  explicit FolderEvents(std::filesystem::path const& folder, std::uint32_t mask = kWrites);
  FolderEvents(FolderEvents const&) = delete;
  FolderEvents& operator=(FolderEvents const&) = delete;
  ~FolderEvents();

  FileEvents events() const;

 private:
  int fd_;
};

// Forks a child that runs `work(report)`, writing one byte to `report` for each step it has
// finished (it should end with `_exit`; it is ended with `_exit(0)` if it returns), and kills it
// once `kill_after` events have been seen (none: lets it finish). Answers how many steps the
// child reported; a child that failed before the kill (or, with no kill, at all) is a test
// failure.
int run_crash_round(std::function<void(int report)> const& work, FileEvents const& events,
                    std::optional<int> kill_after);

}  // namespace quillop::test_support

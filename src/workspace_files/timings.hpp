#pragma once

// Every wait and bound of the workspace file commands, as a value: the defaults are the
// production values, and `scaled` shrinks or stretches the waits for tests. Integration tests
// start the app with `kTimingScaleVariable` (a positive decimal), read once by
// `timings_from_environment`.
//
// Each part keeps its fields in its own block; add new ones to the block of the part that
// waits on them and to `scaled` when they are waits.

#include <chrono>
#include <string_view>

namespace quillop::workspace_files {

inline constexpr std::string_view kTimingScaleVariable = "QUILLOP_WORKSPACE_TIMING_SCALE";

struct Timings {
  // Watcher: how long a root must stay quiet before its changes are sent. The delivery tick
  // is a quarter of it, so a burst leaves in few batches.
  std::chrono::nanoseconds watch_debounce = std::chrono::seconds(5);

  // .gitignore edits: the wait for the lock folder, the age at which a holder's lock counts as
  // abandoned, and the pause between tries.
  std::chrono::nanoseconds gitignore_lock_wait = std::chrono::seconds(5);
  std::chrono::nanoseconds gitignore_lock_stale = std::chrono::seconds(30);
  std::chrono::nanoseconds gitignore_lock_poll = std::chrono::milliseconds(50);

  // The git branch probe: how long `git rev-parse` may run before it is ended.
  std::chrono::nanoseconds git_branch_timeout = std::chrono::seconds(10);

  // Tool attachments: the whole exchange with a session's sidecar, from connect to the last
  // byte of the body.
  std::chrono::nanoseconds attachment_fetch_timeout = std::chrono::seconds(30);

  std::chrono::nanoseconds watch_tick() const { return watch_debounce / 4; }

  // Every wait multiplied by `scale`. Requires: `scale` > 0.
  Timings scaled(double scale) const;
};

// The production timings scaled by `kTimingScaleVariable` when it is set and readable; the
// variable is read once per process.
Timings const& timings_from_environment();

}  // namespace quillop::workspace_files

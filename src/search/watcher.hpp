#pragma once

// The session watcher: keeps the session index current while the application runs. It
// watches the `sessions` folder and the data folder (for `sessions.json`), takes the changes
// in debounced batches, and per batch deletes the sessions that are gone and reindexes the
// ones that changed: a transcript that was written, or a row of `sessions.json` whose title
// or last activity differs from the snapshot the watcher holds.
//
// One thread of its own, "search-session-watcher", for the life of the engine; the engine
// stops it at exit (`SessionWatcherHandle::stop` ends the wait for the next batch and joins
// the thread; a batch being handled is finished first).

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs/debounce_queue.hpp"
#include "search/engine.hpp"
#include "search/session_index.hpp"
#include "search/timings.hpp"

namespace quillop::search::watcher {

inline constexpr char const* kThreadName = "search-session-watcher";

// What the watcher remembers of one row of `sessions.json`.
struct SessionSnapshot {
  std::string title;
  std::string last_active_at;
  friend bool operator==(SessionSnapshot const&, SessionSnapshot const&) = default;
};

using Snapshot = std::map<std::string, SessionSnapshot, std::less<>>;

// The rows of `sessions.json` at `path` by id (a later duplicate wins); empty when the file
// is missing, unreadable, not UTF-8 or not a JSON array. Never fails.
Snapshot read_snapshot(std::filesystem::path const& path);

// What one batch of changed paths asks of the index.
struct BatchPlan {
  std::set<std::string> changed;  // never holds an id of `deleted`
  std::set<std::string> deleted;
  // Sizes before deletion won over change (the trace's "changed" and "deleted").
  std::size_t changed_seen = 0;
  std::size_t deleted_seen = 0;
};

// Sorts the paths of one batch into sessions changed and deleted: a `<id>.jsonl` directly in
// a folder named "sessions" is changed when it exists now and deleted otherwise; a path named
// "sessions.json" rereads the snapshot into `held` and adds the differences.
BatchPlan plan_batch(std::vector<fs::FileEvent> const& events, std::filesystem::path const& data_dir,
                     Snapshot& held);

// Carries out one event batch on `index` and emits its performance trace.
void handle_batch(std::vector<fs::FileEvent> const& events, std::filesystem::path const& data_dir, Snapshot& held,
                  SessionIndex& index);

// Starts the watcher thread over `data_dir`, with the debounce and maximum delay of
// `timings`. Start-up failures end the thread with "[search] session watcher terminated:
// <reason>". Fails (nothing returned) only when the thread cannot be created, logged as
// "failed to spawn session watcher thread".
std::unique_ptr<SessionWatcherHandle> spawn_session_watcher(std::filesystem::path data_dir,
                                                            std::shared_ptr<SessionIndex> index,
                                                            Timings const& timings);

}  // namespace quillop::search::watcher

#pragma once

// The session history as the interface sees it. The sidecars keep every chat session as a
// row of `sessions.json` in the data folder, with its transcript in `sessions/<id>.jsonl`
// (older ones `sessions/<id>.json`); this side only reads them. `read_session_metadata`
// projects the rows of one workspace that belong in the history, with internal values hidden;
// the watcher thread tells the interface, through "session:metadata-changed", which
// workspaces' histories changed; `session::cmd_list_session_metadata` is the interface's way in.
//
// Neither the projection nor the watcher takes a lock: a half-written `sessions.json` fails
// to parse like any damaged one and is simply read again later.

#include "log/logger.hpp"
#include "fs/file_watcher.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quillop::session::session_metadata {

// The interface event the watcher emits, with {"agentDirs": [...]}.
inline constexpr std::string_view kMetadataChangedEvent = "session:metadata-changed";

// Where the user's home folder is, if anywhere; the data folder in it follows
// `identity::data_folder_in`.
using HomeResolver = std::function<std::optional<std::filesystem::path>()>;

// $HOME when it is set and not empty.
std::optional<std::filesystem::path> home_from_environment();

using Rows = std::vector<boost::json::object>;

// The history rows of `sessions.json`, in file order. With an `agent_dir` whose workspace
// identity is not empty, only rows whose "agentDir" has the same identity; otherwise rows
// of every workspace. Hidden rows (see `session_visibility`) and rows that are not objects
// are left out. Each row is passed through as stored except that "providerEnvJson" holds
// "[redacted]" and "stats"."messageCount" becomes "stats"."turnCount".
//
// A missing file gives no rows. Fails with "无法定位 Quillop 数据目录" when `home` knows no
// home folder, "读取 sessions.json 失败：<path> (<error>)" when the file cannot be read and
// "解析 sessions.json 失败：<path> (<error>)" when it is not a JSON array. Blocking (it may
// read transcripts too).
std::expected<Rows, std::string> read_session_metadata(
    std::optional<std::string> const& agent_dir, HomeResolver const& home = home_from_environment);

// What the watcher compares between two reads: visible rows by session id (rows without a
// string "id" are left out; of two rows with one id the later wins).
using Snapshot = std::map<std::string, boost::json::object, std::less<>>;
Snapshot snapshot_of(Rows rows);

// The agent folders to report after `before` became `after`: the "agentDir" (when a string)
// of every row that appeared, disappeared or changed, old and new, sorted by bytes and each
// once. Nothing when no row changed; an empty list when rows changed but none names a folder.
std::optional<std::vector<std::string>> changed_agent_dirs(Snapshot const& before,
                                                           Snapshot const& after);

// Whether a batch of file changes can have changed the history: a path named
// `sessions.json`, or one whose name ends in ".jsonl" in a folder named `sessions`.
bool is_relevant_change(std::span<fs::FileEvent const> events);

inline constexpr std::chrono::milliseconds kDebounce{300};
inline constexpr std::chrono::milliseconds kRestartPause{2000};

struct WatcherOptions {
  std::chrono::milliseconds debounce = kDebounce;
  // The pause before a watch session that ended is started again.
  std::chrono::milliseconds restart_pause = kRestartPause;
  HomeResolver home = home_from_environment;
};

// The thread "session-metadata-watcher". Each watch session watches `sessions/` and the data
// folder, reads the projection of every workspace, emits the event with no folders (the
// projection is ready), and then after every batch of relevant changes reads it once more
// and emits the folders whose rows changed. A session that cannot be set up or whose
// watcher ends is logged and started again, fresh, after the restart pause.
//
// Move-only. Dropping it stops the thread and waits for it; nothing else ends it.
class SessionMetadataWatcher {
 public:
  explicit SessionMetadataWatcher(std::jthread thread) : thread_(std::move(thread)) {}

 private:
  std::jthread thread_;
};

// Starts the watcher thread and returns at once. When the thread cannot start it logs WARN
// "[session-metadata] failed to spawn projection watcher: <error>" and answers that error;
// the application carries on without the watcher. `events` must be thread-safe.
std::expected<SessionMetadataWatcher, std::string> spawn_session_metadata_watcher(
    std::shared_ptr<log::EventSink> events, WatcherOptions options = {});

}  // namespace quillop::session::session_metadata

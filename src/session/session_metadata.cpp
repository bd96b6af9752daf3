/*
 * Reads the session list into filtered, redacted rows, once for a caller or repeatedly for a
 * background thread that announces changes. Both go through `read_rows`, so the watcher compares
 * rows in the form callers get. After each relevant batch the thread rereads the list, compares it
 * by id with the last snapshot and emits the folders of the rows that differ. A watch that ends is
 * set up again after a pause, with a new snapshot, until a stop is requested.
 */
#include "session/session_metadata.hpp"

#include "base/try.hpp"
#include "fs/bom.hpp"
#include "base/os_error.hpp"
#include "workspace_files/workspace_path.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "session/session_visibility.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <boost/json/array.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

namespace quillop::session::session_metadata {

namespace {

namespace fs = std::filesystem;
using log::LogLevel;

constexpr std::string_view kNoDataDir = "无法定位 Quillop 数据目录";

struct DataPaths {
  fs::path data_dir;
  fs::path sessions_json;
  fs::path sessions_dir;
};

// An unset resolver, no result and an empty path give the same error, so no path relative to the
// working folder is built from an empty home.
std::expected<DataPaths, std::string> locate(HomeResolver const& home) {
  std::optional<fs::path> found = home ? home() : std::nullopt;
  if (!found || found->empty()) return std::unexpected(std::string(kNoDataDir));
  fs::path data_dir = identity::data_folder_in(*found);
  return DataPaths{data_dir, data_dir / "sessions.json", data_dir / "sessions"};
}

// Edits the row in place before it is returned or compared. Since the watcher sees only the
// redacted form, a change of nothing but `providerEnvJson` content raises no event.
void project(boost::json::object& row) {
  if (auto* secret = row.if_contains("providerEnvJson")) *secret = "[redacted]";
  if (auto* stats = row.if_contains("stats"); stats != nullptr && stats->is_object()) {
    auto& counters = stats->get_object();
    if (auto found = counters.find("messageCount"); found != counters.end()) {
      // Moved out before `erase`, which invalidates `found`. {"messageCount": 4} becomes
      // {"turnCount": 4}, replacing a `turnCount` already there.
      boost::json::value count = std::move(found->value());
      counters.erase(found);
      counters["turnCount"] = std::move(count);
    }
  }
}

// `identity` must already be normalized; only the row's side is normalized here. A row without a
// text `agentDir` matches nothing.
bool agent_dir_matches(boost::json::object const& row, std::string_view identity) {
  auto const* agent_dir = row.if_contains("agentDir");
  return agent_dir != nullptr && agent_dir->is_string() &&
         workspace_files::normalize_workspace_path_identity(agent_dir->get_string()) == identity;
}

std::expected<Rows, std::string> read_rows(DataPaths const& paths,
                                           std::optional<std::string> const& agent_dir) {
  auto content = quillop::fs::read_file(paths.sessions_json);
  if (!content) {
    // No file yet means no sessions, which is a result and not an error.
    if (quillop::fs::is_missing_file(content.error())) return Rows{};
    return std::unexpected(fmt::format("读取 sessions.json 失败：{} ({})",
                                       paths.sessions_json.string(),
                                       base::os_error_text(content.error())));
  }
  if (!text::is_valid_utf8(*content))
    return std::unexpected(fmt::format("读取 sessions.json 失败：{} (the file is not valid UTF-8)",
                                       paths.sessions_json.string()));
  auto parsed = json::from_text<std::vector<boost::json::value>>(quillop::fs::strip_bom(*content));
  if (!parsed)
    return std::unexpected(fmt::format("解析 sessions.json 失败：{} ({})",
                                       paths.sessions_json.string(),
                                       parsed.error().render(json::Rendering::with_position)));

  // An empty filter keeps all rows. That covers an absent folder as well as one whose normalized
  // form is empty.
  std::string const filter =
      agent_dir ? workspace_files::normalize_workspace_path_identity(*agent_dir) : std::string();
  Rows rows;
  for (boost::json::value& row : *parsed) {
    auto* object = row.if_object();
    if (object == nullptr) continue;
    if (!filter.empty() && !agent_dir_matches(*object, filter)) continue;
    // Runs before `project`, so the visibility test gets the row with its stored field names and
    // values.
    if (!session_visibility::is_history_visible_session(row, paths.sessions_dir)) continue;
    if (auto const* state = object->if_contains("materializationState");
        state != nullptr && state->is_string() && state->get_string() == "prepared")
      continue;
    project(*object);
    // `object` points into `parsed`, which is not read again, so the row can be moved out instead
    // of copied.
    rows.push_back(std::move(*object));
  }
  return rows;
}

// Two folders give {"agentDirs":["/a","/b"]}; none gives an empty array, not a missing member.
std::string changed_payload(std::vector<std::string> const& agent_dirs) {
  boost::json::array list;
  for (auto const& dir : agent_dirs) list.emplace_back(dir);
  return json::serialize(boost::json::object{{"agentDirs", std::move(list)}});
}

// A failed send is only logged, with `failure` as its description, and the watch goes on.
void emit_changed(log::EventSink& events, std::vector<std::string> const& agent_dirs,
                  std::string_view failure) {
  if (auto sent = events.emit(kMetadataChangedEvent, changed_payload(agent_dirs)); !sent)
    log::unified_log(LogLevel::warn,
                        fmt::format("[session-metadata] {}: {}", failure, sent.error()));
}

// Runs until the watcher's channel closes (success), a set-up step fails (its error) or
// `stop` is requested (success).
std::expected<void, std::string> run_watch_session(log::EventSink& events,
                                                   WatcherOptions const& options,
                                                   std::stop_token stop) {
  QUILLOP_TRY(DataPaths const paths, locate(options.home));
  if (!paths.sessions_json.has_parent_path())
    return std::unexpected(std::string("sessions.json 缺少父目录"));
  std::error_code error;
  // Creates the data folder too, as the parent, so both folders exist before they are watched.
  fs::create_directories(paths.sessions_dir, error);
  if (error) return std::unexpected("创建 Session 目录失败：" + base::os_error_text(error));

  auto created = quillop::fs::FileWatcher::create(options.debounce);
  if (!created) return std::unexpected("创建 Session metadata watcher 失败：" + created.error());
  auto& [watcher, receiver] = *created;
  if (auto watched = watcher.watch(paths.sessions_dir, quillop::fs::RecursiveMode::non_recursive);
      !watched)
    return std::unexpected("监听 Session 消息目录失败：" + watched.error());
  // `sessions.json` is replaced by a rename, which only its folder sees.
  if (auto watched = watcher.watch(paths.data_dir, quillop::fs::RecursiveMode::non_recursive);
      !watched)
    return std::unexpected("监听 sessions.json 失败：" + watched.error());

  // No value means that no read has succeeded yet, unlike an empty snapshot, which says that there
  // are no sessions. The first read follows the watches, so a change made during it still brings a
  // batch.
  std::optional<Snapshot> snapshot;
  if (auto rows = read_rows(paths, std::nullopt); rows) {
    snapshot = snapshot_of(std::move(*rows));
  } else {
    log::unified_log(
        LogLevel::warn,
        "[session-metadata] initial projection read failed; waiting for repair: " + rows.error());
  }
  log::unified_log(LogLevel::info,
                      fmt::format("[session-metadata] projection watcher started (debounce={}ms)",
                                  options.debounce.count()));
  // Sent at each start of a watch, even when the first read failed. After a restart it also stands
  // for changes made during the pause, which no comparison covers.
  emit_changed(events, {}, "projection-ready event emit failed");

  while (auto batch = receiver.receive(stop)) {
    if (!batch->has_value()) {
      for (auto const& failure : batch->error())
        log::unified_log(LogLevel::warn, "[session-metadata] watcher event error: " + failure);
      continue;
    }
    // A test of names alone, which spares reading the list for unrelated files in the data folder.
    if (!is_relevant_change(**batch)) continue;
    auto rows = read_rows(paths, std::nullopt);
    if (!rows) {
      log::unified_log(LogLevel::warn,
                          "[session-metadata] projection read failed: " + rows.error());
      // The old snapshot stays, so the next good read is compared with the last known rows and
      // reports what changed in between.
      continue;
    }
    Snapshot next = snapshot_of(std::move(*rows));
    // Without earlier rows there is nothing to compare, so the event names no folders.
    if (!snapshot) {
      snapshot = std::move(next);
      emit_changed(events, {}, "projection event emit failed");
      continue;
    }
    auto const agent_dirs = changed_agent_dirs(*snapshot, next);
    snapshot = std::move(next);
    // A value holding an empty list still sends an event: rows changed, but none of them names a
    // folder.
    if (agent_dirs) emit_changed(events, *agent_dirs, "projection event emit failed");
  }
  return {};
}

void run_watcher(std::shared_ptr<log::EventSink> const& events, WatcherOptions const& options,
                 std::stop_token stop) {
  std::mutex pause_mutex;
  // The `_any` variant can wait on a stop token. The mutex guards no data; the wait merely
  // requires a lock.
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    auto const ended = run_watch_session(*events, options, stop);
    // Checked before logging, so a requested stop is not reported as an unexpected end.
    if (stop.stop_requested()) return;
    if (!ended)
      log::unified_log(LogLevel::warn,
                          "[session-metadata] projection watcher terminated: " + ended.error());
    else
      log::unified_log(LogLevel::warn,
                          "[session-metadata] projection watcher stopped unexpectedly");
    std::unique_lock lock(pause_mutex);
    // The constant false keeps a spurious wake-up from cutting the pause short; it ends by time or
    // by a stop request, which the loop condition then sees.
    pause.wait_for(lock, stop, options.restart_pause, [] { return false; });
  }
}

}  // namespace

std::optional<fs::path> home_from_environment() {
  return identity::home_folder();
}

// Reads the file anew on each call and shares no state with the watcher. The call blocks on file
// access.
std::expected<Rows, std::string> read_session_metadata(std::optional<std::string> const& agent_dir,
                                                       HomeResolver const& home) {
  QUILLOP_TRY(DataPaths const paths, locate(home));
  return read_rows(paths, agent_dir);
}

Snapshot snapshot_of(Rows rows) {
  Snapshot snapshot;
  for (auto& row : rows) {
    auto const* id = row.if_contains("id");
    if (id == nullptr || !id->is_string()) continue;
    // The key is copied first because `id` points into the row that is moved next. Rows without a
    // text id are left out, and for a repeated id the last row stays.
    std::string key(id->get_string());
    snapshot.insert_or_assign(std::move(key), std::move(row));
  }
  return snapshot;
}

// No value means no difference. With rows 1 in /a and 2 in /b before, and only row 1 in /c after,
// the result is /a, /b, /c: sorted and without duplicates, as the set yields them.
std::optional<std::vector<std::string>> changed_agent_dirs(Snapshot const& before,
                                                           Snapshot const& after) {
  std::set<std::string> agent_dirs;
  bool changed = false;
  auto add = [&](boost::json::object const& row) {
    if (auto const* dir = row.if_contains("agentDir"); dir != nullptr && dir->is_string())
      agent_dirs.emplace(dir->get_string());
  };
  for (auto const& [id, row] : after) {
    auto const old = before.find(id);
    if (old == before.end()) {
      changed = true;
      add(row);
    } else if (old->second != row) {
      changed = true;
      add(row);
      // A row that moved to another folder concerns both, so the old folder is reported as well.
      add(old->second);
    }
  }
  for (auto const& [id, row] : before) {
    if (after.contains(id)) continue;
    changed = true;
    add(row);
  }
  if (!changed) return std::nullopt;
  return std::vector<std::string>(agent_dirs.begin(), agent_dirs.end());
}

// Judges by name and parent folder only, without looking at the disk. Transcripts count as well as
// the list, since `read_rows` hands their folder to the visibility test.
bool is_relevant_change(std::span<quillop::fs::FileEvent const> events) {
  for (auto const& event : events) {
    std::string const name = event.path.filename().string();
    if (name == "sessions.json") return true;
    if (name.ends_with(".jsonl") && event.path.parent_path().filename() == "sessions") return true;
  }
  return false;
}

std::expected<SessionMetadataWatcher, std::string> spawn_session_metadata_watcher(
    std::shared_ptr<log::EventSink> events, WatcherOptions options) {
  try {
    // The closure owns the sink and the options for the thread's whole run. The thread names
    // itself first, as "session-metadat" after the cut.
    std::jthread thread(
        [events = std::move(events), options = std::move(options)](std::stop_token stop) {
          // The kernel keeps 15 bytes of a thread name.
          ::pthread_setname_np(::pthread_self(),
                               std::string("session-metadata-watcher").substr(0, 15).c_str());
          run_watcher(events, options, stop);
        });
    // Success says only that the thread exists. Set-up failures of the watch occur later, inside
    // `run_watcher`, which logs them and tries again.
    return SessionMetadataWatcher(std::move(thread));
  } catch (std::system_error const& error) {
    std::string const text = error.what();
    log::unified_log(LogLevel::warn,
                        "[session-metadata] failed to spawn projection watcher: " + text);
    return std::unexpected(text);
  }
}

}  // namespace quillop::session::session_metadata

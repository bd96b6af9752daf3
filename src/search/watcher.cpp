/*
 * Turns file events into updates of the session index on a thread of its own. The thread reads the
 * session list once, registers both folders and then takes one debounced batch at a time. Each
 * batch is first planned against the held snapshot, which planning replaces, and then carried out,
 * deletions before reindexing. Only the thread's loop holds that snapshot and lends it by
 * reference, so it needs no lock. A failed index call is logged and counted, and the loop carries
 * on.
 */
#include "search/watcher.hpp"

#include "base/os_error.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "fs/file_watcher.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "log/perf_trace.hpp"
#include "search/session_indexer.hpp"
#include "text/debug_escape.hpp"
#include "text/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <pthread.h>

#include <stop_token>
#include <system_error>
#include <thread>

namespace quillop::search::watcher {

namespace {

namespace fsys = std::filesystem;
using log::LogLevel;
using log::perf_trace::PerfTrace;
using log::perf_trace::PerfTraceKind;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kSessionsJson = "sessions.json";
constexpr std::string_view kTranscriptSuffix = ".jsonl";

// A missing member and one that is not text both read as empty, so a row that merely gains an
// empty title compares as unchanged.
std::string text_member(boost::json::object const& row, std::string_view key) {
  auto const* found = row.if_contains(key);
  return found != nullptr && found->is_string() ? std::string(found->get_string()) : std::string();
}

// Rounds up so that a short scaled wait does not become zero: 500 microseconds give 1 ms, where a
// plain cast would give 0.
std::chrono::milliseconds whole_ms(std::chrono::nanoseconds span) {
  return std::chrono::ceil<std::chrono::milliseconds>(span);
}

// "5s" for whole seconds (the production value), milliseconds otherwise (scaled tests).
std::string format_span(std::chrono::milliseconds span) {
  // 5000 ms prints as "5s" and 1500 ms as "1500ms".
  if (span.count() % 1000 == 0) return fmt::format("{}s", span.count() / 1000);
  return fmt::format("{}ms", span.count());
}

// Sole owner of the thread: destroying the handle stops it in the same way as `stop`.
class WatcherThread final : public SessionWatcherHandle {
 public:
  explicit WatcherThread(std::jthread thread) : thread_(std::move(thread)) {}
  ~WatcherThread() override { stop(); }

  // May be called again: after the first join the thread is no longer joinable. The id comparison
  // keeps the watcher thread from joining itself, which could never finish.
  void stop() override {
    thread_.request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::jthread thread_;
};

void terminated(std::string reason) {
  log::unified_log(LogLevel::error, "[search] session watcher terminated: " + std::move(reason));
}

void run(std::stop_token stop, fsys::path const& data_dir, std::shared_ptr<SessionIndex> const& index,
         std::chrono::milliseconds debounce, std::chrono::milliseconds max_delay) {
  fsys::path const sessions_dir = data_dir / "sessions";
  std::error_code error;
  fsys::create_directories(sessions_dir, error);
  if (error) return terminated("create sessions dir failed: " + base::os_error_text(error));
  // Read before the watches exist. A list change that falls in between still differs from `held`
  // and is found at the next event for the list; read afterwards, it would already be part of
  // `held`, and its own event would show no difference.
  Snapshot held = read_snapshot(data_dir / kSessionsJson);

  auto created = quillop::fs::FileWatcher::create(debounce, std::nullopt, max_delay);
  if (!created) return terminated("create debouncer failed: " + created.error());
  // These names refer into `created`, which keeps the file watcher alive until this function
  // returns.
  auto& [file_watcher, receiver] = *created;
  if (auto watched = file_watcher.watch(sessions_dir, quillop::fs::RecursiveMode::non_recursive); !watched)
    return terminated("watch sessions dir failed: " + watched.error());
  if (auto watched = file_watcher.watch(data_dir, quillop::fs::RecursiveMode::non_recursive); !watched)
    return terminated("watch data dir failed: " + watched.error());
  log::unified_log(LogLevel::info, "[search] session watcher started (debounce=" + format_span(debounce) +
                                       ", dir=" + text::quote_debug(sessions_dir.string()) + ")");

  // Two layers: an empty outer value ends the loop, while an inner error is a list of problem
  // texts that is logged without ending the watch.
  while (auto batch = receiver.receive(stop)) {
    if (!batch->has_value()) {
      for (auto const& problem : batch->error())
        log::unified_log(LogLevel::warn, "[search] watcher event error: " + problem);
      continue;
    }
    handle_batch(**batch, data_dir, held, *index);
  }
}

}  // namespace

Snapshot read_snapshot(std::filesystem::path const& path) {
  Snapshot snapshot;
  auto bytes = quillop::fs::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return snapshot;
  auto parsed = json::parse(quillop::fs::strip_bom(*bytes));
  if (!parsed || !parsed->is_array()) return snapshot;
  for (auto const& element : parsed->get_array()) {
    auto const* row = element.if_object();
    // A bad entry (no object, or no text id) is skipped alone; the other rows still count.
    if (row == nullptr) continue;
    auto const* id = row->if_contains("id");
    if (id == nullptr || !id->is_string()) continue;
    snapshot.insert_or_assign(std::string(id->get_string()),
                              SessionSnapshot{text_member(*row, "title"), text_member(*row, "lastActiveAt")});
  }
  return snapshot;
}

// Events only say where to look; repeated ones for an id collapse in the sets. With `held` {a, b}
// and a list that now has a with a new title and c, the plan is changed {a, c} and deleted {b}.
BatchPlan plan_batch(std::vector<quillop::fs::FileEvent> const& events, std::filesystem::path const& data_dir,
                     Snapshot& held) {
  BatchPlan plan;
  bool list_touched = false;
  for (auto const& event : events) {
    std::string const name = event.path.filename().string();
    // Ids travel on as text into the index and the log, so a name that is not UTF-8 is passed
    // over.
    if (name.empty() || !text::is_valid_utf8(name)) continue;
    if (name == kSessionsJson) {
      // Only noted here, so the list is read once per batch, however many events name it.
      list_touched = true;
      continue;
    }
    // The size test drops a file named just ".jsonl", whose id would be empty.
    if (!name.ends_with(kTranscriptSuffix) || name.size() == kTranscriptSuffix.size()) continue;
    if (event.path.parent_path().filename() != "sessions") continue;
    std::string id = name.substr(0, name.size() - kTranscriptSuffix.size());
    // The file as it is now decides, not the kind of event that reported it.
    std::error_code error;
    // This form of `status` reports failure through `error` instead of throwing; a failed lookup
    // counts as not present.
    bool const present = fsys::exists(fsys::status(event.path, error)) && !error;
    if (!present)
      plan.deleted.insert(std::move(id));
    else
      plan.changed.insert(std::move(id));
  }
  if (list_touched) {
    Snapshot fresh = read_snapshot(data_dir / kSessionsJson);
    for (auto const& [id, row] : fresh) {
      auto const before = held.find(id);
      if (before == held.end() || before->second != row) plan.changed.insert(id);
    }
    for (auto const& [id, row] : held)
      if (!fresh.contains(id)) plan.deleted.insert(id);
    // Must follow both loops, which compare against the old rows.
    held = std::move(fresh);
  }
  // Taken before the overlap is removed: a session whose transcript is gone while its row changed
  // counts once in each number, though only the deletion is carried out.
  plan.changed_seen = plan.changed.size();
  plan.deleted_seen = plan.deleted.size();
  // Deletion wins.
  for (auto const& id : plan.deleted) plan.changed.erase(id);
  return plan;
}

void handle_batch(std::vector<quillop::fs::FileEvent> const& events, std::filesystem::path const& data_dir,
                  Snapshot& held, SessionIndex& index) {
  // Started before planning, so the reported duration includes rereading the list.
  auto const started = SteadyClock::now();
  BatchPlan const plan = plan_batch(events, data_dir, held);
  fsys::path const sessions_dir = data_dir / "sessions";
  std::uint64_t errors = 0;
  // One failure does not stop the others: each id is tried, and `errors` only decides the status
  // of the trace.
  for (auto const& id : plan.deleted) {
    if (auto deleted = session_indexer::delete_session(index, id); !deleted) {
      log::unified_log(LogLevel::warn, "[search] delete_session(" + id + ") failed: " + deleted.error());
      ++errors;
    }
  }
  for (auto const& id : plan.changed) {
    if (auto reindexed = session_indexer::reindex_session(index, id, sessions_dir); !reindexed) {
      log::unified_log(LogLevel::warn, "[search] reindex_session(" + id + ") failed: " + reindexed.error());
      ++errors;
    }
  }
  PerfTrace record;
  record.trace = PerfTraceKind::background_job;
  record.phase = "search_watcher_batch";
  record.duration_ms = elapsed_ms_since(started);
  record.status = errors == 0 ? "ok" : "error";
  // An id found both changed and deleted adds two here.
  record.count = plan.changed_seen + plan.deleted_seen;
  log::perf_trace::emit_perf_trace(std::move(record)
                                       .detail("changed", std::uint64_t{plan.changed_seen})
                                       .detail("deleted", std::uint64_t{plan.deleted_seen})
                                       .detail("errors", errors));
}

std::unique_ptr<SessionWatcherHandle> spawn_session_watcher(std::filesystem::path data_dir,
                                                            std::shared_ptr<SessionIndex> index,
                                                            Timings const& timings) {
  auto const debounce = whole_ms(timings.watcher_debounce);
  auto const max_delay = whole_ms(timings.watcher_max_delay);
  try {
    // The closure owns the path and a share of the index. `run` takes references to them, which
    // stay valid because the closure lives as long as the thread's function runs.
    std::jthread thread([data_dir = std::move(data_dir), index = std::move(index), debounce,
                         max_delay](std::stop_token stop) { run(stop, data_dir, index, debounce, max_delay); });
    // The kernel keeps 15 bytes of a thread's name.
    std::string const kernel_name = std::string(kThreadName).substr(0, 15);
    ::pthread_setname_np(thread.native_handle(), kernel_name.c_str());
    return std::make_unique<WatcherThread>(std::move(thread));
  } catch (std::system_error const&) {
    log::unified_log(LogLevel::error, "failed to spawn session watcher thread");
    return nullptr;
  }
}

}  // namespace quillop::search::watcher

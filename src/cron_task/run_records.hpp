#pragma once

// Each task's short run history: "cron_runs/{task id}.jsonl" in the data folder, one compact
// JSON line per finished run, oldest first, kept to its last 500 lines.
//
// Writers (append with its trim, the history merge) hold the file's lock directory
// ("{file}.lock") and work on the runtime's blocking pool; a rewrite goes through a flushed
// temporary sibling renamed over the file, so a reader sees the old lines or the new ones.
// An append first writes a "\n" when the file does not end in one, so a record never joins
// the tail of a line a failed append left behind. Readers take no lock: they decode line by
// line and drop what does not read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cron_task/timings.hpp"

namespace quillop::json {
template <class T>
class Record;
}
namespace quillop::runtime {
class Runtime;
}

namespace quillop::cron_task {

inline constexpr std::size_t run_file_max_lines = 500;
inline constexpr std::size_t run_read_max = 100;

// One finished run. Written with all five keys ("content" and "error" null when absent);
// read refusing a missing "ts", "ok" or "durationMs", a repeated key or a wrong type.
struct CronRunRecord {
  std::int64_t ts = 0;  // when the run ended, milliseconds since the Unix epoch
  bool ok = false;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> content;
  std::optional<std::string> error;
  friend bool operator==(CronRunRecord const&, CronRunRecord const&) = default;
};

json::Record<CronRunRecord> const& json_record(std::type_identity<CronRunRecord>);

// "{data folder}/cron_runs/{id}.jsonl", the id stripped of NUL, "/" and "\\" and then of every
// "..", scanning once from the left ("a/../b" names "ab.jsonl").
std::filesystem::path run_record_path(std::string_view task_id);

// Appends `record` and trims the file, under its lock on the blocking pool. The error text is
// the lock's ("[file-lock] File busy: ...", "[file-lock] I/O error: ...", "file-lock join
// error: ...").
boost::asio::awaitable<std::expected<void, std::string>> record_cron_run(runtime::Runtime& runtime, std::string task_id,
                                                                         CronRunRecord record);
boost::asio::awaitable<std::expected<void, std::string>> record_cron_run(runtime::Runtime& runtime, std::string task_id,
                                                                         CronRunRecord record, Timings timings);

// Rewrites `path` with its last `max_lines` lines when it has more; failures are ignored.
// The caller holds the file's lock.
void truncate_run_file_if_needed(std::filesystem::path const& path, std::size_t max_lines);

// Up to min(limit, 100) records of the task, oldest first, from the file's last lines; lines
// that do not read count towards the limit and are dropped. A missing or unreadable file: an
// empty list. Blocking.
std::vector<CronRunRecord> read_cron_runs(std::string_view task_id, std::size_t limit);

// The locked step of moving a legacy task's history to its new task: merges the records of
// `source` into `destination` (ordered by "ts", stable, destination first; repeated lines
// dropped; the last 500 kept), rewriting `destination`. A destination that exists but cannot
// be read fails the merge and changes nothing. Blocking, under the destination's lock.
std::expected<void, std::string> merge_run_history_locked(std::filesystem::path const& destination,
                                                          std::filesystem::path const& source);

// Start-up's move of a legacy row's run history to the task that took the row over: nothing
// at all (no file, no lock directory) when the ids are equal or the legacy file cannot be
// looked at; otherwise `merge_run_history_locked` under the destination's lock on the
// blocking pool. The legacy file is never changed. The error text is the lock's.
boost::asio::awaitable<std::expected<void, std::string>> migrate_cron_run_history(
    runtime::Runtime& runtime, std::string legacy_id, std::string new_task_id,
    Timings timings = {});

// `migrate_cron_run_history` with the ids the other way round.
boost::asio::awaitable<std::expected<void, std::string>> merge_run_history(runtime::Runtime& runtime,
                                                                           std::string new_task_id,
                                                                           std::string legacy_id, Timings timings = {});

}  // namespace quillop::cron_task

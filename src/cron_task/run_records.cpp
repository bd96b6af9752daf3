/*
 * Keeps a bounded history of finished runs for each task, one JSON line per run, and reads it
 * back. An id becomes a path through `run_record_path`, and the two asynchronous writers, the
 * append and the merge, run as closures under a lock named after the file being written, so they
 * exclude each other on the same history. The locked steps beneath them take no lock themselves,
 * which lets the append call the trim while it still holds the lock. The merge decodes and encodes
 * every record again, whereas the trim copies lines as text.
 */
#include "cron_task/run_records.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "fs/file_io.hpp"
#include "fs/file_lock_async.hpp"
#include "fs/unique_fd.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "text/utf8.hpp"

namespace quillop::cron_task {

namespace {

namespace stdfs = std::filesystem;
using fs::file_lock::FileLockError;

// The writer holds the file's lock, so one fixed temporary name suffices and a crashed
// rewrite's leftover is taken over by the next one.
constexpr std::string_view kRewriteSuffix = ".rewrite";

// Both overloads turn a system error into the lock's own error type, so a failure inside a locked
// step and a failure to get the lock reach the caller through one channel.
FileLockError io_error(int error_number) { return FileLockError::io(base::os_error_text(error_number)); }
FileLockError io_error(std::error_code const& error) { return FileLockError::io(base::os_error_text(error)); }

// The suffix goes behind the whole name and does not replace the extension: "ab.jsonl" is locked
// by "ab.jsonl.lock" in the same folder.
stdfs::path lock_path_of(stdfs::path const& file) { return stdfs::path(file.string() + ".lock"); }

// Lines at "\n", a "\r" before it dropped; a final "\n" starts no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so the caller must keep the string they came from alive and
  // unchanged while it uses them. Empty lines in the middle are kept and counted: "a\n\nb" gives
  // three entries.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto const end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a line that ended in "\n" loses its "\r"; an unfinished last line is handed on exactly
    // as it stands.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A line that is not UTF-8 is a line that does not read, not a reason to drop the file.
std::optional<CronRunRecord> read_line(std::string_view line) {
  if (!text::is_valid_utf8(line)) return std::nullopt;
  // A line that does not decode is reported as nothing rather than as an error, so one damaged
  // line costs a reader that line and no other.
  auto record = json::from_text<CronRunRecord>(line);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Every line is closed with "\n", the last one too, so the next append finds a complete last line
// and adds no separator.
std::string join_lines(std::vector<std::string> const& lines) {
  std::string out;
  for (auto const& line : lines) {
    out += line;
    out += '\n';
  }
  // A file with nothing to keep still holds its one line ending.
  if (out.empty()) out = "\n";
  return out;
}

// Replaces the file through a flushed temporary sibling, so that a crash leaves the old
// lines or the new ones, never a half-written history.
std::expected<void, std::error_code> rewrite(stdfs::path const& path, std::string_view bytes) {
  auto written = fs::write_file_atomically(path, bytes,
                                           {.durability = fs::Durability::file_and_folder,
                                            .mode = 0666,
                                            .locked_temporary_suffix = kRewriteSuffix});
  if (written) return {};
  // The new content is in place when only the folder flush failed.
  if (auto const step = written.error().step; step == fs::WriteStep::open_folder || step == fs::WriteStep::sync_folder)
    return {};
  return std::unexpected(written.error().error);
}

// `write` may take fewer bytes than it was given, so the loop drops what went out and offers the
// rest: 300 of 500 bytes written leaves a second call with 200. An interrupted call wrote nothing
// and is repeated. Any other error can leave the first part in the file, which is the tail
// `ends_in_partial_line` looks for on the next append.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto const written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Whether the open file has content whose last byte is not "\n": the tail a failed append
// may have left.
std::expected<bool, int> ends_in_partial_line(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  // An empty file has no last byte to look at, and the offset `st_size - 1` below would be
  // negative.
  if (info.st_size == 0) return false;
  char last = 0;
  while (true) {
    // `pread` takes its own offset and leaves the descriptor's position alone. A read of 0 bytes,
    // when the file has become shorter since `fstat`, counts as no partial line.
    auto const read = ::pread(fd, &last, 1, info.st_size - 1);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return std::unexpected(errno);
    return read == 1 && last != '\n';
  }
}

// The append and its trim, run while holding the file's lock.
std::expected<void, FileLockError> append_locked(stdfs::path const& path, std::string const& line) {
  std::error_code created;
  // The first run of any task may find no folder yet; a folder that already exists is not an error
  // here.
  stdfs::create_directories(path.parent_path(), created);
  if (created) return std::unexpected(io_error(created));
  // The file is opened for reading as well as writing because the check of its last byte goes
  // through the same descriptor, while O_APPEND puts each write at the end whatever the position
  // is.
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(io_error(errno));
  auto const partial = ends_in_partial_line(fd.get());
  if (!partial) return std::unexpected(io_error(partial.error()));
  // One write, so the separator and the record land together.
  std::string const bytes = *partial ? "\n" + line : line;
  if (auto written = write_all(fd.get(), bytes); !written) return std::unexpected(io_error(written.error()));
  // The descriptor is closed before the trim, which may put a new file in the place of the one it
  // refers to. The trim reports nothing, so a record that was appended counts as success even when
  // the file could not be shortened.
  fd.reset();
  truncate_run_file_if_needed(path, run_file_max_lines);
  return {};
}

// The records of one side of a merge; a missing file holds none.
std::expected<std::vector<CronRunRecord>, std::error_code> records_of(stdfs::path const& path) {
  auto text = fs::read_file(path);
  if (!text) {
    if (fs::is_missing_file(text.error())) return std::vector<CronRunRecord>{};
    return std::unexpected(text.error());
  }
  std::vector<CronRunRecord> records;
  // Lines that do not decode are left out here, so a merge that rewrites the destination removes
  // them from it for good.
  for (auto const line : split_lines(*text)) {
    if (auto record = read_line(line)) records.push_back(std::move(*record));
  }
  return records;
}

// The merge, while holding the destination's lock.
std::expected<void, FileLockError> merge_locked(stdfs::path const& destination, stdfs::path const& source) {
  // Overwriting a history we could not read would lose it.
  auto kept = records_of(destination);
  if (!kept) return std::unexpected(io_error(kept.error()));
  auto from_source = records_of(source);
  // A source that cannot be read is passed over, not reported: the destination's own records are
  // still sorted, freed of repeats and written back.
  if (from_source) std::move(from_source->begin(), from_source->end(), std::back_inserter(*kept));
  // The source's records were added behind the destination's, and a stable sort keeps that order
  // for equal times: a destination record and a source record both at ts 100 stay in that order.
  std::stable_sort(kept->begin(), kept->end(),
                   [](CronRunRecord const& left, CronRunRecord const& right) { return left.ts < right.ts; });
  std::vector<std::string> lines;
  std::unordered_set<std::string> seen;
  for (auto const& record : *kept) {
    // Repeats are found by comparing the encoded text, so only records equal in all their fields
    // collapse. Two runs with the same "ts" but different durations both stay, and merging the
    // same source again adds nothing that is still held.
    std::string line = json::to_text(record);
    if (seen.insert(line).second) lines.push_back(std::move(line));
  }
  // The cut comes after the sort and the removal of repeats, so it takes the oldest records and
  // repeats use up no places: 620 distinct lines lose the first 120.
  if (lines.size() > run_file_max_lines)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(run_file_max_lines));
  std::error_code created;
  stdfs::create_directories(destination.parent_path(), created);
  if (created) return std::unexpected(io_error(created));
  if (auto written = rewrite(destination, join_lines(lines)); !written) return std::unexpected(io_error(written.error()));
  return {};
}

}  // namespace

json::Record<CronRunRecord> const& json_record(std::type_identity<CronRunRecord>) {
  // Built on the first call, which the language makes safe across threads, and kept until the
  // program ends, so the returned reference stays valid.
  static auto const description = json::Record<CronRunRecord>("CronRunRecord")
                                      .required("ts", &CronRunRecord::ts)
                                      .required("ok", &CronRunRecord::ok)
                                      .required("durationMs", &CronRunRecord::duration_ms)
                                      .optional("content", &CronRunRecord::content, json::Skip::never)
                                      .optional("error", &CronRunRecord::error, json::Skip::never);
  return description;
}

std::filesystem::path run_record_path(std::string_view task_id) {
  std::string stripped;
  stripped.reserve(task_id.size());
  for (char const c : task_id) {
    // Separators go first, in a pass of their own, because removing them can bring two dots
    // together: "./." becomes ".." here and is then dropped by the next loop.
    if (c != '\0' && c != '/' && c != '\\') stripped += c;
  }
  std::string name;
  name.reserve(stripped.size() + 6);
  for (std::size_t at = 0; at < stripped.size();) {
    // A "." is copied only when the character after it is not another ".", so the name built here
    // never holds two in a row: "..." leaves ".". At the last character the comparison sees one
    // character and does not match.
    if (stripped.compare(at, 2, "..") == 0) {
      at += 2;
      continue;
    }
    name += stripped[at++];
  }
  // Without a home folder the data folder is looked for relative to the working directory.
  auto const home = identity::home_folder().value_or(stdfs::path("."));
  return identity::data_folder_in(home) / "cron_runs" / (name + ".jsonl");
}

boost::asio::awaitable<std::expected<void, std::string>> record_cron_run(runtime::Runtime& runtime, std::string task_id,
                                                                         CronRunRecord record) {
  co_return co_await record_cron_run(runtime, std::move(task_id), std::move(record), Timings{});
}

boost::asio::awaitable<std::expected<void, std::string>> record_cron_run(runtime::Runtime& runtime, std::string task_id,
                                                                         CronRunRecord record, Timings timings) {
  auto path = run_record_path(task_id);
  std::string line = json::to_text(record) + "\n";
  auto lock = lock_path_of(path);
  // The closure owns its copies of the path and the line, so it does not depend on this
  // coroutine's locals while it runs elsewhere. The record is encoded beforehand, which keeps that
  // work outside the lock.
  auto action = [path, line = std::move(line)]() { return append_locked(path, line); };
  auto done = co_await fs::file_lock::with_file_lock(runtime, std::move(lock), timings.lock_options(), std::move(action));
  if (!done) co_return std::unexpected(done.error().text());
  co_return std::expected<void, std::string>{};
}

void truncate_run_file_if_needed(std::filesystem::path const& path, std::size_t max_lines) {
  auto const text = fs::read_file(path);
  if (!text) return;
  auto const lines = split_lines(*text);
  if (lines.size() <= max_lines) return;
  std::string kept;
  // The check above guarantees more than `max_lines` entries, so stepping back from the end stays
  // inside the vector: with 501 lines and a limit of 500 the copy starts at the second. Lines that
  // do not decode are copied and counted like the others.
  for (auto line = lines.end() - static_cast<std::ptrdiff_t>(max_lines); line != lines.end(); ++line) {
    kept += *line;
    kept += '\n';
  }
  (void)rewrite(path, kept);
}

std::vector<CronRunRecord> read_cron_runs(std::string_view task_id, std::size_t limit) {
  auto const text = fs::read_file(run_record_path(task_id));
  if (!text) return {};
  auto const lines = split_lines(*text);
  // Including the line count keeps the iterator below from passing the beginning: a limit of 20 on
  // a file of 7 lines takes 7, and a limit of 0 takes none.
  std::size_t const taken = std::min({limit, run_read_max, lines.size()});
  std::vector<CronRunRecord> records;
  for (auto line = lines.end() - static_cast<std::ptrdiff_t>(taken); line != lines.end(); ++line) {
    if (auto record = read_line(*line)) records.push_back(std::move(*record));
  }
  return records;
}

// For a caller that already holds the destination's lock; nothing is locked here, and the error
// only changes from the lock's type to its text.
std::expected<void, std::string> merge_run_history_locked(std::filesystem::path const& destination,
                                                          std::filesystem::path const& source) {
  auto merged = merge_locked(destination, source);
  if (!merged) return std::unexpected(merged.error().text());
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> merge_run_history(runtime::Runtime& runtime,
                                                                           std::string new_task_id,
                                                                           std::string legacy_id, Timings timings) {
  // The two ids are both strings, so the compiler does not notice a swap: this function takes the
  // new id first, the one it calls takes the legacy id first.
  co_return co_await migrate_cron_run_history(runtime, std::move(legacy_id), std::move(new_task_id),
                                              timings);
}

boost::asio::awaitable<std::expected<void, std::string>> migrate_cron_run_history(
    runtime::Runtime& runtime, std::string legacy_id, std::string new_task_id, Timings timings) {
  if (new_task_id == legacy_id) co_return std::expected<void, std::string>{};
  auto destination = run_record_path(new_task_id);
  auto source = run_record_path(legacy_id);
  // Whatever keeps the legacy file from being looked at, there is nothing to merge.
  std::error_code probed;
  auto const found = stdfs::status(source, probed);
  if (probed || !stdfs::exists(found)) co_return std::expected<void, std::string>{};
  // Only the destination is locked, since the source is read and not written.
  auto lock = lock_path_of(destination);
  auto action = [destination, source]() { return merge_locked(destination, source); };
  auto done = co_await fs::file_lock::with_file_lock(runtime, std::move(lock), timings.lock_options(), std::move(action));
  if (!done) co_return std::unexpected(done.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace quillop::cron_task

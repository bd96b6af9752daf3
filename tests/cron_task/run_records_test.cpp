/*
 * Exercises the run history of scheduled tasks: one JSON-lines file per task id, appended to under
 * a lock folder beside it, trimmed to 500 lines, read from its tail and merged from an old id into
 * a new one. Small helpers build records and seed files directly, so a test can start from damaged
 * content. The fixture drives the asynchronous append and merge to completion, after which the
 * assertions look at raw bytes, parsed records and leftover names. Tests share the runs folder and
 * therefore use ids of their own. The process tests avoid the fixture because they must fork
 * before a runtime starts.
 */
#include "cron_task/run_records.hpp"

#include "fs/file_lock.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "support/child.hpp"
#include "support/scratch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillop::cron_task {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The fixed duration of 7 matters to the merge test, whose hand-written JSON line has to parse to
// the same record as run(2).
CronRunRecord run(std::int64_t ts, std::optional<std::string> content = std::nullopt) {
  return CronRunRecord{.ts = ts, .ok = true, .duration_ms = 7, .content = std::move(content), .error = std::nullopt};
}

// A record with neither content nor error.
CronRunRecord bare(std::int64_t ts, bool ok, std::uint64_t duration_ms) {
  return CronRunRecord{.ts = ts, .ok = ok, .duration_ms = duration_ms, .content = std::nullopt, .error = std::nullopt};
}

// Expected file content is built with the same serializer that seeds the files, so these
// comparisons check placement and order. The exact text of a line is pinned separately, by the
// literal lines in the key order test.
std::string line_of(CronRunRecord const& record) { return json::to_text(record); }

// The data folder has to resolve before this is called, since the result is dereferenced directly.
stdfs::path runs_folder() { return *identity::quillop_data_dir() / "cron_runs"; }

// The file's lines split at "\n", with whatever follows the last "\n" as a last line.
std::vector<std::string> raw_lines(stdfs::path const& path) {
  // "a\nb" gives {"a", "b"}, "a\n" gives {"a"} and "\n" gives one empty line. A torn tail
  // therefore looks like a finished line here, and tests that care also check how the text ends. A
  // carriage return stays part of its line.
  std::string const text = read_file(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto const end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::int64_t> stamps_of(std::vector<CronRunRecord> const& records) {
  std::vector<std::int64_t> stamps;
  for (auto const& record : records) stamps.push_back(record.ts);
  return stamps;
}

// Replaces the file without taking the lock or trimming, so a test can seed any number of records
// in any order. The folder is created first because no append may have run yet.
void write_records(stdfs::path const& path, std::vector<CronRunRecord> const& records) {
  std::string text;
  for (auto const& record : records) text += line_of(record) + "\n";
  stdfs::create_directories(path.parent_path());
  write_file(path, text);
}

// Wraps the asynchronous calls so that a test reads as plain sequential code: block_on returns
// only when the append or merge has finished, and the file can be inspected straight afterwards.
class RunRecords : public ::testing::Test {
 protected:
  std::expected<void, std::string> record(std::string const& id, CronRunRecord const& entry, Timings timings = {}) {
    return runtime_.block_on(record_cron_run(runtime_, id, entry, timings));
  }
  std::expected<void, std::string> merge(std::string const& new_id, std::string const& legacy_id) {
    return runtime_.block_on(merge_run_history(runtime_, new_id, legacy_id));
  }

  // GoogleTest builds a new fixture object for each test, so no runtime or worker thread outlives
  // the test that used it.
  runtime::Runtime runtime_{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
};

// The rows imply defaults of 5 s, 30 s and 50 ms: a factor of 0.01 gives 50 ms and 300 ms, while
// the poll of 0.5 ms comes out as 1 ms. A zero or negative factor leaves the defaults as they are
// instead of producing waits of no length.
TEST(RunTimings, scale_every_wait_and_keep_each_at_least_a_millisecond) {
  struct Case {
    double factor;
    Timings expected;
  };
  Case const cases[] = {
      {1.0, Timings{}},
      {0.01, Timings{.lock_timeout = 50ms, .lock_stale_after = 300ms, .lock_poll = 1ms}},
      {0.000001, Timings{.lock_timeout = 1ms, .lock_stale_after = 1ms, .lock_poll = 1ms}},
      {2.0, Timings{.lock_timeout = 10s, .lock_stale_after = 60s, .lock_poll = 100ms}},
      {0.0, Timings{}},
      {-1.0, Timings{}},
  };
  for (auto const& c : cases) {
    auto const scaled = Timings{}.scaled(c.factor);
    EXPECT_EQ(scaled.lock_timeout, c.expected.lock_timeout) << c.factor;
    EXPECT_EQ(scaled.lock_stale_after, c.expected.lock_stale_after) << c.factor;
    EXPECT_EQ(scaled.lock_poll, c.expected.lock_poll) << c.factor;
    // The lock receives the scaled values unchanged, so the one-millisecond floor holds for it
    // too.
    auto const options = scaled.lock_options();
    EXPECT_EQ(options.timeout, scaled.lock_timeout);
    EXPECT_EQ(options.stale_after, scaled.lock_stale_after);
    EXPECT_EQ(options.poll, scaled.lock_poll);
  }
}

// Separators and NUL bytes go first, then pairs of dots. "a/../b" becomes "a..b" and then "ab",
// and ".\0." closes up to ".." before that pair is removed. In the other order the NUL would hide
// the pair. A single dot survives, so "..." leaves "." and the name "..jsonl".
TEST(RunRecordPath, strips_separators_and_parent_steps_and_stays_in_the_runs_folder) {
  struct Case {
    std::string id;
    std::string file_name;
  };
  // The ids with a NUL byte are built with an explicit length, because a string made from the bare
  // literal would end at the NUL. Distinct ids can map to one file: "a/../b" and "a\\b" both give
  // "ab.jsonl".
  Case const cases[] = {
      {"task-1", "task-1.jsonl"},
      {"a/../b", "ab.jsonl"},
      {"...", "..jsonl"},
      {"....", ".jsonl"},
      {".....", "..jsonl"},
      {"../../etc/passwd", "etcpasswd.jsonl"},
      {"a\\b", "ab.jsonl"},
      {std::string("a\0b", 3), "ab.jsonl"},
      {std::string(".\0.", 3), ".jsonl"},
      {"./x", ".x.jsonl"},
      {"a..b..c", "abc.jsonl"},
      {"", ".jsonl"},
      {"é…/ü", "é…ü.jsonl"},
  };
  for (auto const& c : cases) {
    auto const path = run_record_path(c.id);
    EXPECT_EQ(path.filename().string(), c.file_name) << c.id;
    // Comparing the parent folder as well shows that no id in the table climbs out of the runs
    // folder or creates a level below it.
    EXPECT_EQ(path.parent_path(), runs_folder()) << c.id;
  }
}

TEST_F(RunRecords, a_record_is_one_compact_line_in_key_order_with_null_for_what_is_absent) {
  struct Case {
    CronRunRecord record;
    std::string line;
  };
  // The extremes guard the number handling: a negative ts, and the largest 64-bit unsigned
  // duration, which would lose digits if it passed through a double. Empty content is written as
  // "" and stays distinct from null.
  Case const cases[] = {
      {bare(1700000000000, true, 42),
       R"({"ts":1700000000000,"ok":true,"durationMs":42,"content":null,"error":null})"},
      {CronRunRecord{.ts = -5, .ok = false, .duration_ms = 0, .content = "out \"x\"\n", .error = "boom"},
       R"({"ts":-5,"ok":false,"durationMs":0,"content":"out \"x\"\n","error":"boom"})"},
      {CronRunRecord{.ts = 3, .ok = true, .duration_ms = 18446744073709551615u, .content = "", .error = std::nullopt},
       R"({"ts":3,"ok":true,"durationMs":18446744073709551615,"content":"","error":null})"},
  };
  int index = 0;
  for (auto const& c : cases) {
    // An append adds to whatever the file already holds, so a separate id per row is what makes
    // the whole-file comparison below valid.
    std::string const id = fmt::format("format-{}", index++);
    ASSERT_TRUE(record(id, c.record));
    EXPECT_EQ(read_file(run_record_path(id)), c.line + "\n");
    // Reading the line back covers the other direction, including the escaped quotes and line feed
    // inside content.
    auto const back = read_cron_runs(id, 1);
    ASSERT_EQ(back.size(), 1u) << c.line;
    EXPECT_EQ(back[0], c.record);
  }
}

TEST_F(RunRecords, the_reader_takes_only_whole_well_typed_records) {
  struct Case {
    std::string name;
    std::string line;
    std::optional<CronRunRecord> expected;
  };
  // An expected value of nullopt means the line must be skipped. Missing or null content and error
  // read alike, and unknown keys are ignored, but ts, ok and durationMs are required, with exact
  // types and no repeats. An array is also accepted, its values taken in field order.
  Case const cases[] = {
      {"only the required keys", R"({"ts":1,"ok":true,"durationMs":2})",
       bare(1, true, 2)},
      {"null content and error", R"({"ts":1,"ok":false,"durationMs":2,"content":null,"error":null})",
       bare(1, false, 2)},
      {"keys in another order", R"({"error":"e","durationMs":2,"content":"c","ok":true,"ts":1})",
       CronRunRecord{.ts = 1, .ok = true, .duration_ms = 2, .content = "c", .error = "e"}},
      {"an unknown key", R"({"ts":1,"ok":true,"durationMs":2,"extra":{"deep":[1,2]}})",
       bare(1, true, 2)},
      {"a line ended by CRLF", "{\"ts\":1,\"ok\":true,\"durationMs\":2}\r",
       bare(1, true, 2)},
      {"no durationMs", R"({"ts":1,"ok":true})", std::nullopt},
      {"no ts", R"({"ok":true,"durationMs":2})", std::nullopt},
      {"no ok", R"({"ts":1,"durationMs":2})", std::nullopt},
      {"a repeated key", R"({"ts":1,"ok":true,"durationMs":2,"ts":3})", std::nullopt},
      {"a fractional duration", R"({"ts":1,"ok":true,"durationMs":2.5})", std::nullopt},
      {"a negative duration", R"({"ts":1,"ok":true,"durationMs":-2})", std::nullopt},
      {"a quoted number", R"({"ts":"1","ok":true,"durationMs":2})", std::nullopt},
      {"a string for ok", R"({"ts":1,"ok":"true","durationMs":2})", std::nullopt},
      {"a number for content", R"({"ts":1,"ok":true,"durationMs":2,"content":5})", std::nullopt},
      {"an array", R"([1,true,2])", bare(1, true, 2)},
      {"a torn line", R"({"ts":1,"ok":true,"durat)", std::nullopt},
      {"a blank line", "", std::nullopt},
      {"invalid UTF-8 in a string", "{\"ts\":1,\"ok\":true,\"durationMs\":2,\"content\":\"\xff\"}", std::nullopt},
  };
  int index = 0;
  for (auto const& c : cases) {
    std::string const id = fmt::format("reader-{}", index++);
    auto const path = run_record_path(id);
    stdfs::create_directories(path.parent_path());
    write_file(path, c.line + "\n");
    auto const records = read_cron_runs(id, 5);
    // The file holds one line and the limit is 5, so an empty result can only mean that the line
    // was rejected, not that it lay outside the part examined.
    if (c.expected) {
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0], *c.expected) << c.name;
    } else {
      EXPECT_TRUE(records.empty()) << c.name;
    }
  }
}

// Of 150 records the last hundred are 51 to 150, so a limit of 100 or more gives that same range.
// Smaller limits count back from the end, yet the result still runs from oldest to newest: a limit
// of 3 gives 148, 149, 150.
TEST_F(RunRecords, a_read_examines_at_most_the_last_hundred_lines_oldest_first) {
  std::vector<CronRunRecord> records;
  for (std::int64_t ts = 1; ts <= 150; ++ts) records.push_back(run(ts));
  write_records(run_record_path("limits"), records);

  struct Case {
    std::size_t limit;
    std::vector<std::int64_t> stamps;
  };
  auto range = [](std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> stamps;
    for (auto ts = from; ts <= to; ++ts) stamps.push_back(ts);
    return stamps;
  };
  // The last row passes the largest size_t, for which any arithmetic that adds to the limit would
  // wrap around to a small number.
  Case const cases[] = {
      {0, {}},
      {1, {150}},
      {3, {148, 149, 150}},
      {100, range(51, 150)},
      {101, range(51, 150)},
      {500, range(51, 150)},
      {static_cast<std::size_t>(-1), range(51, 150)},
  };
  for (auto const& c : cases) EXPECT_EQ(stamps_of(read_cron_runs("limits", c.limit)), c.stamps) << c.limit;
}

// The limit selects lines before they are parsed. With four lines, a limit of 1 sees only the
// damaged one and returns nothing, and a limit of 2 sees record 3 and the damaged line and returns
// just 3.
TEST_F(RunRecords, lines_that_do_not_read_count_towards_the_limit) {
  auto const path = run_record_path("damaged");
  write_records(path, {run(1), run(2), run(3)});
  // The damaged line ends with a line feed, so it counts as a finished line and not as a partial
  // tail.
  write_file(path, read_file(path) + "{\"ts\":4,\"ok\":tr\n");
  EXPECT_TRUE(read_cron_runs("damaged", 1).empty());
  EXPECT_EQ(stamps_of(read_cron_runs("damaged", 2)), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(stamps_of(read_cron_runs("damaged", 10)), (std::vector<std::int64_t>{1, 2, 3}));
}

// Reading reports no error for a task that has never run, and it must not create the file as a
// side effect.
TEST_F(RunRecords, a_task_without_a_file_reads_as_empty) {
  EXPECT_TRUE(read_cron_runs("never-ran", 10).empty());
  EXPECT_FALSE(stdfs::exists(run_record_path("never-ran")));
  // A folder where the file should be cannot be read either.
  stdfs::create_directories(run_record_path("a-folder"));
  EXPECT_TRUE(read_cron_runs("a-folder", 10).empty());
}

// The bytes 0xff and 0xfe occur nowhere in valid UTF-8. Decoding has to happen line by line, since
// rejecting the whole text would also lose records 1 and 3.
TEST_F(RunRecords, a_line_that_is_not_utf8_is_dropped_and_the_others_read) {
  auto const path = run_record_path("not-utf8");
  stdfs::create_directories(path.parent_path());
  write_file(path, line_of(run(1)) + "\n\xff\xfe garbage\n" + line_of(run(3)) + "\n");
  EXPECT_EQ(stamps_of(read_cron_runs("not-utf8", 10)), (std::vector<std::int64_t>{1, 3}));
  // The trim keeps working on such a file.
  ASSERT_TRUE(record("not-utf8", run(4)));
  EXPECT_EQ(stamps_of(read_cron_runs("not-utf8", 10)), (std::vector<std::int64_t>{1, 3, 4}));
}

TEST_F(RunRecords, the_501st_append_leaves_lines_2_to_501) {
  // The records go through the real append, because the trim is part of it and seeding the file
  // directly would bypass it.
  for (std::int64_t ts = 1; ts <= 501; ++ts) ASSERT_TRUE(record("five-hundred", run(ts)));
  auto const lines = raw_lines(run_record_path("five-hundred"));
  ASSERT_EQ(lines.size(), 500u);
  for (std::size_t at = 0; at < lines.size(); ++at) EXPECT_EQ(lines[at], line_of(run(static_cast<std::int64_t>(at) + 2)));
  EXPECT_TRUE(read_file(run_record_path("five-hundred")).ends_with("\n"));
  // Neither the lock nor the rewrite's temporary stays behind.
  EXPECT_EQ(test_support::entries_of(runs_folder()).count("five-hundred.jsonl.lock"), 0u);
  // Other tests leave files in the same folder, so only names that begin with this id are held
  // against the append.
  for (auto const& name : test_support::entries_of(runs_folder()))
    EXPECT_FALSE(name.starts_with("five-hundred") && name != "five-hundred.jsonl") << name;
}

// Before writing, the append has to notice that the file does not end in a line feed and add one.
// Otherwise record 3 would be glued to the torn text and neither part would parse. The torn text
// itself is kept as a line that the reader skips.
TEST_F(RunRecords, a_record_after_a_partial_last_line_stands_on_its_own_line) {
  auto const path = run_record_path("partial");
  stdfs::create_directories(path.parent_path());
  std::string const torn = R"({"ts":2,"ok":tr)";
  write_file(path, line_of(run(1)) + "\n" + torn);
  ASSERT_TRUE(record("partial", run(3)));
  EXPECT_EQ(read_file(path), line_of(run(1)) + "\n" + torn + "\n" + line_of(run(3)) + "\n");
  EXPECT_EQ(stamps_of(read_cron_runs("partial", 10)), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(stamps_of(read_cron_runs("partial", 1)), (std::vector<std::int64_t>{3}));
  // A file that already ends in a line ending gets no blank line.
  ASSERT_TRUE(record("partial", run(4)));
  // The four lines are record 1, the torn one, record 3 and record 4. An extra line feed would
  // show up as a fifth, blank line.
  EXPECT_EQ(raw_lines(path).size(), 4u);
}

TEST(RunFileTrim, keeps_the_last_lines_each_ended_by_a_line_feed) {
  test_support::ScratchDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::size_t max_lines;
    std::string expected;
  };
  // A rewrite happens only above the limit: three CRLF lines with a limit of 3 keep their bytes,
  // while four with a limit of 2 are cut and come out with plain line feeds. "a\n\n\nb\n" counts
  // as four lines, so its last two are a blank one and "b".
  Case const cases[] = {
      {"under the limit stays byte for byte", "a\r\nb\r\nc", 3, "a\r\nb\r\nc"},
      {"crlf lines become lf lines", "a\r\nb\r\nc\r\nd\r\n", 2, "c\nd\n"},
      {"a last line without an ending gets one", "a\nb\nc", 2, "b\nc\n"},
      {"blank lines count", "a\n\n\nb\n", 2, "\nb\n"},
      {"a final line feed starts no line", "a\nb\n", 2, "a\nb\n"},
      {"bytes that are not utf8 are kept", "\xff\n\xfe\nz\n", 2, "\xfe\nz\n"},
      {"a lone cr inside a line stays", "a\rb\nc\nd\n", 3, "a\rb\nc\nd\n"},
  };
  for (auto const& c : cases) {
    auto const path = dir / "runs.jsonl";
    write_file(path, c.content);
    truncate_run_file_if_needed(path, c.max_lines);
    EXPECT_EQ(read_file(path), c.expected) << c.name;
    // Comparing the complete folder listing catches a temporary file under any name.
    EXPECT_EQ(test_support::entries_of(dir.path()), (std::set<std::string>{"runs.jsonl"})) << c.name;
  }
  // A missing file stays missing.
  truncate_run_file_if_needed(dir / "missing.jsonl", 1);
  EXPECT_FALSE(stdfs::exists(dir / "missing.jsonl"));
}

// A folder stands where the file should be, so the open fails with EISDIR whatever the user's
// permissions are. The expected text takes the platform's own wording for that error number.
TEST_F(RunRecords, an_append_that_cannot_open_the_file_returns_the_io_text_and_releases_the_lock) {
  auto const path = run_record_path("blocked");
  stdfs::create_directories(path);
  auto const written = record("blocked", run(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "[file-lock] I/O error: " + std::error_code(EISDIR, std::generic_category()).message());
  // The failure comes after the lock was taken, so the error path has to release it or later
  // appends for this task would find it held.
  EXPECT_FALSE(stdfs::exists(path.string() + ".lock"));
}

TEST_F(RunRecords, a_lock_held_by_a_live_owner_gives_the_busy_text) {
  auto const path = run_record_path("busy");
  stdfs::path const lock = path.string() + ".lock";
  stdfs::create_directories(lock);
  // The lock is a folder with an owner file in it. Writing this process's own token makes the
  // holder a process that is certainly running.
  write_file(lock / "owner", fs::file_lock::our_owner_token() + "\n");
  // The factor gives a time-out of 5 ms and a stale age of 30 ms. The time-out has to be the
  // shorter one, so that the wait ends in the busy error before age can matter.
  auto const timings = Timings{}.scaled(0.001);
  auto const written = record("busy", run(1), timings);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), fmt::format("[file-lock] File busy: could not acquire lock {} within {}ms; retry",
                                         lock.string(), timings.lock_timeout.count()));
  // The lock comes before the open, so a refused append does not even create the file.
  EXPECT_FALSE(stdfs::exists(path));
  // The holder's lock is left alone.
  EXPECT_EQ(read_file(lock / "owner"), fs::file_lock::our_owner_token() + "\n");
  // With the lock gone the same call succeeds, which shows that nothing else was holding it back.
  stdfs::remove_all(lock);
  EXPECT_TRUE(record("busy", run(1), timings));
}

TEST_F(RunRecords, a_lock_left_by_a_dead_process_is_broken_at_once) {
  auto const path = run_record_path("orphaned");
  stdfs::path const lock = path.string() + ".lock";
  stdfs::create_directories(lock);
  // The token carries the pid of a process that has ended, in the form an owner file uses, so the
  // lock looks like one left by a crash.
  write_file(lock / "owner", fmt::format("vesk:{}:{}\n", test_support::dead_pid(), fs::file_lock::our_start_time_ms()));
  // The stale age is far beyond the time-out: only the dead owner lets the append in.
  auto const written = record("orphaned", run(1), Timings{.lock_timeout = 2s, .lock_stale_after = 1h});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(path), line_of(run(1)) + "\n");
  EXPECT_FALSE(stdfs::exists(lock));
}

// The body of a child process: its own runtime, `count` appends, then an exit that runs no
// test machinery. Writes one byte to `progress` after each append when it is given.
[[noreturn]] void append_in_child(std::string const& id, std::string const& label, int count, int progress = -1) {
  // Failures are counted and passed on through the exit status, the one result the parent checks.
  int failures = 0;
  {
    // The inner block ends the runtime before _exit, which runs no destructors.
    runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    // A negative count appends without end, for a child that the parent is going to kill.
    for (int n = 0; count < 0 || n < count; ++n) {
      auto const done = runtime.block_on(record_cron_run(runtime, id, run(n, fmt::format("{}-{}", label, n))));
      if (!done) ++failures;
      // The byte goes out only after block_on has returned, so a parent that has read five bytes
      // knows that at least five appends were finished.
      if (progress >= 0) (void)!::write(progress, "+", 1);
    }
  }
  ::_exit(failures == 0 ? 0 : 1);
}

TEST(RunRecordProcesses, two_processes_appending_at_once_leave_whole_lines) {
  // Forked before this process starts its own runtime, so the child copies no worker threads.
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  // The child never comes back from this call, so what follows runs in the parent only.
  if (child == 0) append_in_child("two-writers", "child", 200);
  {
    runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    for (int n = 0; n < 200; ++n)
      ASSERT_TRUE(runtime.block_on(record_cron_run(runtime, "two-writers", run(n, fmt::format("parent-{}", n)))));
  }
  int status = 0;
  // The file is read only after the child has been reaped; before that its last appends could
  // still be missing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto const lines = raw_lines(run_record_path("two-writers"));
  // Two writers with 200 records each stay below the 500-line trim, so a missing line would be a
  // lost append and not a trimmed one.
  ASSERT_EQ(lines.size(), 400u);
  std::vector<int> next = {0, 0};  // each writer's own records stay in its order
  for (auto const& line : lines) {
    auto const record = json::from_text<CronRunRecord>(line);
    ASSERT_TRUE(record) << line;
    ASSERT_TRUE(record->content);
    // The interleaving of the writers is left open. The content prefix selects a counter, and only
    // the order within one writer is checked: child-0, parent-0, parent-1, child-1 would pass.
    int const writer = record->content->starts_with("child-") ? 0 : 1;
    EXPECT_EQ(*record->content, fmt::format("{}-{}", writer == 0 ? "child" : "parent", next[writer]));
    EXPECT_EQ(record->ts, next[writer]);
    ++next[writer];
  }
  EXPECT_EQ(next, (std::vector<int>{200, 200}));
}

TEST(RunRecordProcesses, a_writer_killed_mid_append_never_joins_two_records_on_one_line) {
  // The fixed seed repeats the same line counts and pauses with a given standard library, though
  // the exact point of the kill still depends on scheduling.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> lines_before_kill(1, 40);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  // The rounds share one file, so a later round also starts from what earlier kills and markers
  // left in it.
  std::string const id = "killed-writer";
  auto const path = run_record_path(id);
  for (int round = 0; round < 12; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    // The runtime further down lives inside the loop body and is gone before the next round forks,
    // so this child copies no worker threads either.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      append_in_child(id, fmt::format("round{}", round), -1, progress[1]);
    }
    ::close(progress[1]);
    int const wanted = lines_before_kill(random);
    int seen = 0;
    char buffer[64];
    while (seen < wanted) {
      pollfd ready{.fd = progress[0], .events = POLLIN, .revents = 0};
      // The time-out of 30 seconds turns a stuck writer into a test failure instead of an endless
      // wait.
      ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the writer made no progress";
      // Asking for no more than the bytes still wanted keeps the count from passing its target.
      auto const got = ::read(progress[0], buffer, std::min<std::size_t>(sizeof buffer, wanted - seen));
      // The parent has closed its write end, so a read of zero bytes means that the child ended by
      // itself.
      ASSERT_GT(got, 0);
      seen += static_cast<int>(got);
    }
    // During the pause of up to 3 ms the child goes on appending, which lets the kill land at
    // different points of an append.
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    // A killed child keeps its pid as a zombie until it is reaped. That has to happen before the
    // next append, which must find the lock's owner dead.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);

    // Every line is a whole record but perhaps a torn last one, which then has no line ending.
    std::string const text = read_file(path);
    auto const lines = raw_lines(path);
    ASSERT_FALSE(lines.empty());
    for (std::size_t at = 0; at + 1 < lines.size(); ++at)
      EXPECT_TRUE(json::from_text<CronRunRecord>(lines[at])) << "round " << round << " line " << at << ": " << lines[at];
    // A last line that parses passes with or without its line feed, since the kill may fall
    // anywhere in the write.
    if (!json::from_text<CronRunRecord>(lines.back())) {
      EXPECT_FALSE(text.ends_with("\n")) << lines.back();
    }

    // The dead writer's lock, if it held one, is broken; the next record has a line of its own.
    // A kill between creating the lock and writing its owner leaves a lock without an owner,
    // which only the stale age breaks: a short one keeps that rare case from waiting.
    runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    // The children count their stamps from 0, so a stamp of a million or more cannot be mistaken
    // for one of theirs.
    auto const marker = run(1'000'000 + round, fmt::format("after-kill-{}", round));
    ASSERT_TRUE(runtime.block_on(record_cron_run(runtime, id, marker, Timings{.lock_stale_after = 1ms})));
    auto const after = raw_lines(path);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), line_of(marker));
    EXPECT_TRUE(read_file(path).ends_with("\n"));
    EXPECT_EQ(read_cron_runs(id, 1), (std::vector<CronRunRecord>{marker}));
  }
}

TEST_F(RunRecords, a_merge_keeps_one_copy_of_each_record_in_ts_order_destination_first) {
  // Shares ts 1 with run(1) but differs in the other fields, so it must survive: duplicates are
  // judged by the whole record, not by the stamp.
  auto const other = CronRunRecord{.ts = 1, .ok = false, .duration_ms = 9, .content = std::nullopt, .error = "legacy"};
  write_records(run_record_path("merge-new"), {run(3), run(1), run(1)});
  auto const source = run_record_path("merge-old");
  stdfs::create_directories(source.parent_path());
  // The source's extra key does not make its copy of ts 2 a different record.
  std::string const source_text = line_of(run(2)) + "\n" + R"({"ts":2,"ok":true,"durationMs":7,"extra":1})" + "\n" +
                                  line_of(other) + "\n" + "garbage\n" + line_of(run(1)) + "\n";
  write_file(source, source_text);

  ASSERT_TRUE(merge("merge-new", "merge-old"));
  // The destination's 3, 1, 1 come first, then the source's 2, 2, other, 1. Without repeats that
  // is 3, 1, 2, other, and a stable sort by ts gives 1, other, 2, 3. The garbage line is dropped.
  EXPECT_EQ(read_file(run_record_path("merge-new")),
            line_of(run(1)) + "\n" + line_of(other) + "\n" + line_of(run(2)) + "\n" + line_of(run(3)) + "\n");
  EXPECT_EQ(read_file(source), source_text);
}

// The sort has to come before the cut. The joined list runs 300 to 599 and then 0 to 299, so
// cutting it unsorted would lose 300 to 399, while cutting it sorted loses the oldest, 0 to 99.
TEST_F(RunRecords, a_merge_keeps_the_last_500_records) {
  std::vector<CronRunRecord> newer, older;
  for (std::int64_t ts = 300; ts < 600; ++ts) newer.push_back(run(ts));
  for (std::int64_t ts = 0; ts < 300; ++ts) older.push_back(run(ts));
  write_records(run_record_path("cap-new"), newer);
  write_records(run_record_path("cap-old"), older);
  ASSERT_TRUE(merge("cap-new", "cap-old"));
  auto const lines = raw_lines(run_record_path("cap-new"));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), line_of(run(100)));
  EXPECT_EQ(lines.back(), line_of(run(599)));
}

// A source that exists is merged even if it is empty or holds no readable record. The destination
// is then written with a lone line feed, and its own unreadable lines are gone.
TEST_F(RunRecords, a_merge_where_nothing_reads_leaves_a_single_line_feed) {
  struct Case {
    std::string name;
    std::optional<std::string> destination;
    std::string source;
  };
  Case const cases[] = {
      {"both damaged", "not json\n{\"ts\":1}\n", "\xff\n{\n"},
      {"no destination yet", std::nullopt, "{\"ok\":true}\n"},
      {"an empty source", "", ""},
  };
  int index = 0;
  for (auto const& c : cases) {
    std::string const new_id = fmt::format("empty-merge-new-{}", index);
    std::string const old_id = fmt::format("empty-merge-old-{}", index++);
    stdfs::create_directories(runs_folder());
    // An absent destination and an empty one are different starting points, hence the optional.
    if (c.destination) write_file(run_record_path(new_id), *c.destination);
    write_file(run_record_path(old_id), c.source);
    ASSERT_TRUE(merge(new_id, old_id)) << c.name;
    EXPECT_EQ(read_file(run_record_path(new_id)), "\n") << c.name;
    EXPECT_EQ(read_file(run_record_path(old_id)), c.source) << c.name;
  }
}

TEST_F(RunRecords, a_merge_into_an_unreadable_destination_fails_and_changes_nothing) {
  // Both stop a read for root as well; the looping link could be renamed over, so only the
  // failed read keeps it.
  struct Case {
    std::string name;
    std::function<void(stdfs::path const&)> make_unreadable;
    int error_number;
    std::function<bool(stdfs::path const&)> unchanged;
  };
  // Each row pairs a way to spoil the destination with the error number its read must give and a
  // check that the obstacle is still in place. The link check reads the link itself, because
  // following it would fail with the same loop.
  Case const cases[] = {
      {"a folder in the file's place",
       [](stdfs::path const& path) { stdfs::create_directories(path / "inside"); }, EISDIR,
       [](stdfs::path const& path) {
         return stdfs::is_directory(path) && test_support::entries_of(path) == std::set<std::string>{"inside"};
       }},
      {"a link to itself",
       [](stdfs::path const& path) { stdfs::create_symlink(path.filename(), path); }, ELOOP,
       [](stdfs::path const& path) {
         return stdfs::is_symlink(path) && stdfs::read_symlink(path) == path.filename();
       }},
  };
  int index = 0;
  for (auto const& c : cases) {
    std::string const new_id = fmt::format("unreadable-new-{}", index);
    std::string const old_id = fmt::format("unreadable-old-{}", index++);
    auto const destination = run_record_path(new_id);
    write_records(run_record_path(old_id), {run(1), run(2)});
    std::string const source_text = read_file(run_record_path(old_id));
    // This comes after write_records, which creates the runs folder that the link is placed in.
    c.make_unreadable(destination);

    auto const merged = merge(new_id, old_id);
    ASSERT_FALSE(merged) << c.name;
    EXPECT_EQ(merged.error(),
              "[file-lock] I/O error: " + std::error_code(c.error_number, std::generic_category()).message())
        << c.name;
    EXPECT_TRUE(c.unchanged(destination)) << c.name;
    EXPECT_EQ(read_file(run_record_path(old_id)), source_text) << c.name;
    EXPECT_FALSE(stdfs::exists(destination.string() + ".lock")) << c.name;
    // Searching for the id anywhere in the name also finds a temporary file that puts something in
    // front of it.
    for (auto const& name : test_support::entries_of(runs_folder()))
      EXPECT_FALSE(name.find(new_id) != std::string::npos && name != destination.filename()) << name;
  }
}

TEST_F(RunRecords, a_merge_does_nothing_for_equal_ids_or_a_missing_source) {
  // The records are deliberately out of order, so a merge that rewrote the file would show by
  // sorting them.
  write_records(run_record_path("same"), {run(2), run(1)});
  ASSERT_TRUE(merge("same", "same"));
  EXPECT_EQ(read_file(run_record_path("same")), line_of(run(2)) + "\n" + line_of(run(1)) + "\n");

  // Without a source there is nothing to move, so neither an empty destination nor a lock may be
  // left behind.
  ASSERT_TRUE(merge("fresh-new", "no-such-legacy"));
  EXPECT_FALSE(stdfs::exists(run_record_path("fresh-new")));
  EXPECT_FALSE(stdfs::exists(run_record_path("fresh-new").string() + ".lock"));
}

// This step is called with plain paths and returns its result directly, with no runtime involved.
// It creates missing parent folders for the destination, and a missing destination counts as
// having no records.
TEST_F(RunRecords, the_locked_merge_step_reads_both_files_without_a_lock_of_its_own) {
  test_support::ScratchDir dir;
  write_records(dir / "deep/a.jsonl", {run(5)});
  write_records(dir / "b.jsonl", {run(4)});
  ASSERT_TRUE(merge_run_history_locked(dir / "new/folder/a.jsonl", dir / "b.jsonl"));
  EXPECT_EQ(read_file(dir / "new/folder/a.jsonl"), line_of(run(4)) + "\n");
  ASSERT_TRUE(merge_run_history_locked(dir / "deep/a.jsonl", dir / "b.jsonl"));
  EXPECT_EQ(read_file(dir / "deep/a.jsonl"), line_of(run(4)) + "\n" + line_of(run(5)) + "\n");
  EXPECT_EQ(test_support::entries_of(dir / "deep"), (std::set<std::string>{"a.jsonl"}));
}

}  // namespace
}  // namespace quillop::cron_task

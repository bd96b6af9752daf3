/*
 * Runs LogWriter against scratch folders: lines are offered from one or more threads, the writer
 * puts them into a file named for the local day, and the tests read that file back. A line the
 * queue cannot take is counted instead, and the count surfaces either in a warning caught by
 * LogCapture or in unreported_drops(). The day function, queue capacity, buffer size and intervals
 * come in through LogWriterOptions, which lets a test move midnight or fill the queue at will.
 * Closing or destroying the writer comes before the final read, because offered lines may still be
 * queued until then.
 */
#include "log/log_writer.hpp"

#include "log/log_entry.hpp"
#include "log/logger.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace quillop::log {
namespace {

using test_support::LogCapture;
using test_support::ScratchDir;
using namespace std::chrono_literals;

// Adds up the counts between the fixed prefix and suffix, so reports of 5 and 3 give 8. Other
// captured messages are skipped, and the middle must be a number because std::stoull throws
// otherwise.
std::uint64_t reported_drops(std::vector<std::pair<LogLevel, std::string>> const& messages) {
  std::string_view const prefix = "[unified-logger] dropped ";
  std::string_view const suffix = " log entries (writer queue saturated)";
  std::uint64_t total = 0;
  for (auto const& [level, message] : messages) {
    std::string_view text = message;
    if (!text.starts_with(prefix) || !text.ends_with(suffix)) continue;
    EXPECT_EQ(level, LogLevel::warn);
    total += std::stoull(std::string(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size())));
  }
  return total;
}

// One test line taken apart: "{time} [VESK ] [{tag}]{group} [test] thread={t} seq={n}".
struct TestLine {
  std::string tag;
  std::string group;
  int thread = -1;
  int seq = -1;
};

// Peels the line from the left and returns nullopt at the first mismatch, so a torn or merged line
// is caught here.
std::optional<TestLine> parse_test_line(std::string_view line) {
  constexpr std::size_t kTimeSize = 23;
  if (line.size() < kTimeSize || !test_support::is_log_timestamp(line.substr(0, kTimeSize))) return std::nullopt;
  line.remove_prefix(kTimeSize);
  // After the time, " [VESK ] [" takes indexes 0 to 9, the five-character tag 10 to 14 and its
  // closing bracket 15. The size check must come before line[15] is read.
  if (!line.starts_with(" [VESK ] [") || line.size() < 16 || line[15] != ']') return std::nullopt;
  TestLine parsed;
  parsed.tag = std::string(line.substr(10, 5));
  line.remove_prefix(16);
  auto const body = line.find(" [test] thread=");
  if (body == std::string_view::npos) return std::nullopt;
  // The group keeps its leading blank, and is empty when the thread had no context bound.
  parsed.group = std::string(line.substr(0, body));
  line.remove_prefix(body + 15);
  auto const seq = line.find(" seq=");
  if (seq == std::string_view::npos) return std::nullopt;
  parsed.thread = std::stoi(std::string(line.substr(0, seq)));
  std::string const number(line.substr(seq + 5));
  // std::stoi would accept "12abc" as 12, so anything but digits after "seq=" is refused first.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  parsed.seq = std::stoi(number);
  return parsed;
}

TEST(LogWriter, keeps_every_line_in_format_and_order_or_counts_it_as_dropped) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 5000;
  ScratchDir dir;
  LogCapture general;
  std::uint64_t unreported = 0;
  {
    LogWriter writer(LogWriterOptions{.logs_dir = dir.path(), .flush_period = 5ms, .drop_report_interval = 20ms,
                                      .local_day = [] { return std::string("2025-03-04"); }});
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        // Declared outside the loop so that the context stays bound for all of the thread's lines.
        // Only odd threads bind one, which covers lines with and without the group.
        std::optional<ScopedThreadLogContext> bound;
        if (t % 2 == 1) bound.emplace(LogContext{.session_id = "s" + std::to_string(t), .turn_id = "t"});
        for (int seq = 0; seq < kLinesPerThread; ++seq) {
          // The cast ties the numeric order of LogLevel to the tags array below: seq 5 gives 5 % 4
          // = 1, which must print as "WARN ".
          auto const level = static_cast<LogLevel>(seq % 4);
          auto entry = create_log_entry(level, "[test] thread=" + std::to_string(t) + " seq=" + std::to_string(seq));
          writer.offer(format_log_line(entry));
        }
      });
    }
    // Destroying a std::jthread joins it, so no thread is still offering when close() runs and the
    // totals are final.
    threads.clear();
    writer.close();
    unreported = writer.unreported_drops();
  }
  auto const lines = test_support::read_lines(dir / "unified-2025-03-04.log");
  std::vector<int> last_seq(kThreads, -1);
  char const* tags[] = {"INFO ", "WARN ", "ERROR", "DEBUG"};
  for (auto const& line : lines) {
    auto parsed = parse_test_line(line);
    ASSERT_TRUE(parsed) << line;
    ASSERT_TRUE(parsed->thread >= 0 && parsed->thread < kThreads) << line;
    EXPECT_EQ(parsed->tag, tags[parsed->seq % 4]) << line;
    std::string const group = parsed->thread % 2 == 1 ? " [sid=s" + std::to_string(parsed->thread) + " turn=t]" : "";
    EXPECT_EQ(parsed->group, group) << line;
    // Strictly greater, not one more: 7 then 9 passes because 8 may have been dropped, while 7
    // then 7 is a duplicate and fails. Starting at -1 lets seq 0 pass.
    ASSERT_GT(parsed->seq, last_seq[parsed->thread]) << "out of order: " << line;
    last_seq[parsed->thread] = parsed->seq;
  }
  // A full queue is always written out, so at least one queue's worth reaches the file.
  EXPECT_GE(lines.size(), 1024u);
  // The 8 * 5000 = 40000 offers must each be in the file, in a reported count or in the unreported
  // rest. A line lost silently or counted twice breaks the sum.
  EXPECT_EQ(lines.size() + reported_drops(general.lines()) + unreported,
            static_cast<std::size_t>(kThreads * kLinesPerThread));
}

TEST(LogWriter, writes_lines_after_local_midnight_to_the_new_day_file) {
  ScratchDir dir;
  std::mutex day_mutex;
  std::string day = "2025-03-04";
  // The function reads day and day_mutex by reference, so both are declared before the writer and
  // outlive it. The lock is needed because the test changes day while the writer is running.
  LogWriter writer(LogWriterOptions{.logs_dir = dir.path() / "nested" / "logs", .local_day = [&] {
                                      std::lock_guard lock(day_mutex);
                                      return day;
                                    }});
  // Both entries are made before midnight; only the time of writing decides the file.
  auto before = format_log_line(create_log_entry(LogLevel::info, "[t] before"));
  auto after = format_log_line(create_log_entry(LogLevel::info, "[t] after"));
  ASSERT_EQ(writer.offer(before), Offer::accepted);
  auto const first = dir.path() / "nested/logs/unified-2025-03-04.log";
  // Waits up to 500 * 5 ms = 2.5 s for the first line to reach the disk. If the day changed while
  // that line was still queued, it would land in the new file.
  for (int i = 0; i < 500 && test_support::read_file(first).empty(); ++i) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lock(day_mutex);
    day = "2025-03-05";
  }
  ASSERT_EQ(writer.offer(after), Offer::accepted);
  writer.close();
  EXPECT_EQ(test_support::read_file(first), before);
  EXPECT_EQ(test_support::read_file(dir.path() / "nested/logs/unified-2025-03-05.log"), after);
  EXPECT_EQ(writer.offer("late\n"), Offer::closed);
}

TEST(LogWriter, reports_drops_at_most_once_per_interval_with_the_count_since_the_last_report) {
  ScratchDir dir;
  LogCapture general;
  constexpr auto kInterval = 300ms;
  // With a capacity of 0 no line is ever accepted, so each offer is a drop and the counts are
  // exact.
  LogWriter writer(LogWriterOptions{.logs_dir = dir.path(), .capacity = 0, .flush_period = 10ms,
                                    .drop_report_interval = kInterval});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(writer.offer("x\n"), Offer::dropped);
  ASSERT_TRUE(general.wait_for_lines(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(writer.offer("y\n"), Offer::dropped);
  ASSERT_TRUE(general.wait_for_lines(2));
  // Between the reports themselves, not between the moments this thread woke to see them.
  auto const arrivals = general.arrivals();
  auto const gap = arrivals[1] - arrivals[0];
  auto const messages = general.lines();
  EXPECT_EQ(messages[0].second, "[unified-logger] dropped 5 log entries (writer queue saturated)");
  EXPECT_EQ(messages[1].second, "[unified-logger] dropped 3 log entries (writer queue saturated)");
  // The 20 ms of slack allows for jitter between sending a report and its recorded arrival.
  EXPECT_GE(gap, kInterval - 20ms);
  EXPECT_EQ(writer.unreported_drops(), 0u);
  // A writer that accepted nothing must not leave an empty day file behind.
  EXPECT_FALSE(std::filesystem::exists(day_file_path(dir.path(), local_day_now())));
}

TEST(LogWriter, writes_a_line_longer_than_the_buffer_whole) {
  ScratchDir dir;
  // 20001 bytes against a buffer of 64. The short lines on both sides show that the long one
  // neither overtakes buffered text nor is overtaken.
  std::string const long_line = std::string(20000, 'z') + "\n";
  {
    LogWriter writer(LogWriterOptions{.logs_dir = dir.path(), .buffer_size = 64,
                                      .local_day = [] { return std::string("2025-01-01"); }});
    writer.offer("short\n");
    writer.offer(long_line);
    // The block ends here, and the writer's destructor has to write out what is queued before the
    // file is read.
    writer.offer("tail\n");
  }
  EXPECT_EQ(test_support::read_file(dir / "unified-2025-01-01.log"), "short\n" + long_line + "tail\n");
}

}  // namespace
}  // namespace quillop::log

/*
 * Checks how a log entry is made and turned into one line of text or one JSON object.
 * `create_log_entry` bounds the message, stamps local time and takes absent ids from the context
 * bound to the calling thread; `format_log_line` and `log_entry_json` then write the finished
 * entry. The formatting tests build entries by hand with a fixed timestamp so that whole lines can
 * be compared. The context and the timestamp tests depend on state kept per thread, so binding,
 * stamping and leaving a scope must happen in the order shown.
 */
#include "log/log_entry.hpp"
#include "log/log_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "support/scratch.hpp"

namespace quillop::log {
namespace {

// Goes around `create_log_entry`, so neither the clock nor a bound context can change the expected
// text.
LogEntry entry_at(LogLevel level, std::string message) {
  LogEntry entry;
  entry.level = level;
  entry.message = std::move(message);
  entry.timestamp = "2025-03-04 09:05:07.042";
  return entry;
}

TEST(LogLine, places_the_context_group_in_its_fixed_order) {
  struct Case {
    char const* name;
    LogEntry entry;
    char const* line;
  };
  LogEntry only_turn = entry_at(LogLevel::info, "[App] ready");
  only_turn.turn_id = "t9";
  LogEntry session_and_turn = only_turn;
  session_and_turn.session_id = "s1";
  LogEntry all = entry_at(LogLevel::debug, "[x] y");
  all.session_id = "s";
  all.tab_id = "tab1";
  all.owner_id = "o";
  all.request_id = "r";
  all.turn_id = "t";
  all.runtime = "claude";
  // Level names are padded to five characters, as in `[WARN ]`, which keeps the columns aligned.
  // With no ids the group is left out altogether and no empty brackets appear. The order inside
  // the group is fixed and does not follow the order in which the ids were set above.
  Case const cases[] = {
      {"no ids", entry_at(LogLevel::warn, "[file-lock] Breaking stale lock"),
       "2025-03-04 09:05:07.042 [VESK ] [WARN ] [file-lock] Breaking stale lock\n"},
      {"only a turn", only_turn, "2025-03-04 09:05:07.042 [VESK ] [INFO ] [turn=t9] [App] ready\n"},
      {"session and turn", session_and_turn, "2025-03-04 09:05:07.042 [VESK ] [INFO ] [sid=s1 turn=t9] [App] ready\n"},
      {"all six", all, "2025-03-04 09:05:07.042 [VESK ] [DEBUG] [sid=s turn=t req=r tab=tab1 rt=claude owner=o] [x] y\n"},
      {"error tag and a line break escaped", entry_at(LogLevel::error, "a\nb"),
       "2025-03-04 09:05:07.042 [VESK ] [ERROR] a\\nb\n"},
  };
  for (auto const& c : cases) EXPECT_EQ(format_log_line(c.entry), c.line) << c.name;
}

TEST(LogLine, escapes_control_characters_so_one_entry_is_one_line) {
  struct Case {
    char const* name;
    std::string text;
    std::string escaped;
  };
  Case const cases[] = {
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab and escape", "a\tb\x1b[31m", "a\\u0009b\\u001b[31m"},
      {"nul and unit separator", std::string("a\0b\x1f", 4), "a\\u0000b\\u001f"},
      {"printable text, a backslash and non-ASCII untouched", "C:\\x é €", "C:\\x é €"},
      {"delete is no C0 character", "a\x7f", "a\x7f"},
  };
  for (auto const& c : cases) EXPECT_EQ(escape_log_text(c.text), c.escaped) << c.name;

  // A file name made to look like a second entry stays inside the first.
  LogEntry forged = entry_at(LogLevel::info,
                             "[workspace] copied x\n2025-03-04 09:05:08.000 [VESK ] [ERROR] forged");
  // Ids are put into the line as well, so a line break in one would split the entry just as a
  // break in the message would.
  forged.session_id = "s\r\nfake";
  auto const line = format_log_line(forged);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(std::count(line.begin(), line.end(), '\r'), 0) << line;
  EXPECT_EQ(line,
            "2025-03-04 09:05:07.042 [VESK ] [INFO ] [sid=s\\r\\nfake] [workspace] copied "
            "x\\n2025-03-04 09:05:08.000 [VESK ] [ERROR] forged\n");
}

TEST(LogMessage, a_message_over_the_bound_keeps_its_head_and_tells_its_size) {
  EXPECT_EQ(bounded_log_message("short"), "short");
  std::string const exact(kMaxLogMessageBytes, 'a');
  EXPECT_EQ(bounded_log_message(exact), exact) << "exactly the bound is kept whole";

  // 1 << 20 is 1048576, the size the note at the end must give. It tells the original length and
  // not the length that was kept.
  std::string const huge(1 << 20, 'b');
  auto const bounded = bounded_log_message(huge);
  // The note counts towards the bound, so the kept head is shorter than the bound by at least the
  // note's length. That is also why bounding the result again changes nothing.
  EXPECT_LE(bounded.size(), kMaxLogMessageBytes);
  EXPECT_TRUE(bounded.ends_with(" …[cut, 1048576 bytes in all]")) << bounded.substr(bounded.size() - 40);
  EXPECT_TRUE(bounded.starts_with(std::string(1000, 'b')));
  EXPECT_EQ(bounded_log_message(bounded), bounded) << "a bounded message is not cut again";

  // A cut never splits a character: three-byte characters across the bound.
  std::string wide;
  while (wide.size() <= kMaxLogMessageBytes) wide += "€";
  auto const cut = bounded_log_message(wide);
  auto const head = cut.substr(0, cut.find(" …[cut"));
  // "€" takes three bytes in UTF-8, so a head whose length is no multiple of three would end
  // inside a character.
  EXPECT_EQ(head.size() % 3, 0u);
  EXPECT_TRUE(head.ends_with("€"));

  auto const entry = create_log_entry(LogLevel::info, huge);
  EXPECT_EQ(entry.message, bounded) << "an entry is bounded when it is made";
}

TEST(LogEntryJson, has_the_four_fixed_keys_then_the_present_ids_in_field_order) {
  LogEntry entry = entry_at(LogLevel::warn, "m \"q\" é");
  EXPECT_EQ(log_entry_json(entry),
            R"({"source":"vesk","level":"warn","message":"m \"q\" é","timestamp":"2025-03-04 09:05:07.042"})");
  // `runtime` is set before `session_id`, yet `sessionId` is written first: the order comes from
  // the fields and not from the assignments.
  entry.runtime = "rt";
  entry.session_id = "s";
  EXPECT_EQ(log_entry_json(entry),
            R"({"source":"vesk","level":"warn","message":"m \"q\" é","timestamp":"2025-03-04 09:05:07.042",)"
            R"("sessionId":"s","runtime":"rt"})");
}

TEST(CreateLogEntry, stamps_local_time_and_fills_only_absent_ids_from_the_thread_context) {
  LogEntry plain = create_log_entry(LogLevel::info, "[t] plain");
  EXPECT_TRUE(test_support::is_log_timestamp(plain.timestamp))
      << plain.timestamp;
  // Holds because no context is bound to this thread yet; a binding left over from elsewhere would
  // fill the id.
  EXPECT_FALSE(plain.session_id);
  EXPECT_EQ(plain.source, "vesk");
  {
    ScopedThreadLogContext bound(LogContext{.session_id = "s1", .turn_id = "t1"});
    LogEntry entry = create_log_entry(LogLevel::info, "[t] bound");
    EXPECT_EQ(entry.session_id, "s1");
    EXPECT_EQ(entry.turn_id, "t1");
    EXPECT_FALSE(entry.tab_id);

    LogEntry preset;
    preset.session_id = "kept";
    // Fills the gaps and overwrites nothing: the preset session id stays "kept", while the missing
    // turn id is taken from the context as "t1".
    LogContext::fill(*LogContext::current(), preset);
    EXPECT_EQ(preset.session_id, "kept");
    EXPECT_EQ(preset.turn_id, "t1");
  }
  // The binding ended with the block above, so entries made from here on take no ids from it.
  EXPECT_FALSE(LogContext::current());
}

// The timestamp straight from the C library, as every line was stamped before the second's
// text was kept.
std::string converted_timestamp(std::chrono::system_clock::time_point when) {
  // Rounds down and not towards zero, so the milliseconds stay within 0 to 999 even before 1970:
  // an instant of -1 ms is second -1 with 999 ms.
  auto const seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch());
  auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch() - seconds).count();
  std::time_t const time = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&time, &local);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return text;
}

// One thread stamps a run of instants in this order: within a second, across seconds, minutes,
// days and a year, and back again (the clock set back); each is stamped as its own instant.
TEST(LocalTimestamp, stamps_each_instant_as_the_c_library_converts_it) {
  using namespace std::chrono_literals;
  // 2024-12-31 23:59:58.998 UTC.
  std::chrono::system_clock::time_point const start{1'735'689'598'998ms};
  // From 23:59:58.998, adding 2 ms reaches the next full second and 1'002 ms the first instant of
  // 2025 in UTC. The steps back to -1 ms, 0 ms and the day before would show a kept second that is
  // reused without checking that it still fits.
  std::chrono::milliseconds const offsets[] = {0ms,    1ms,   2ms,       3ms,         1'002ms, 1'003ms, 61'000ms,
                                               -1ms,   0ms,   86'400'000ms, 86'400'001ms, -86'400'000ms, 0ms};
  for (auto const offset : offsets) {
    auto const when = start + offset;
    EXPECT_EQ(local_timestamp(when), converted_timestamp(when)) << offset.count();
  }
  EXPECT_TRUE(test_support::is_log_timestamp(local_timestamp_now()));
}

// A thread's last lines may come after its thread-local objects are gone (the main thread's
// static destructors log): a line stamped from a thread-local destructor that runs after the
// timestamp's own is still stamped.
TEST(LocalTimestamp, stamps_a_line_written_while_its_thread_ends) {
  struct StampsAtExit {
    std::string* into;
    ~StampsAtExit() { *into = local_timestamp_now(); }
  };
  std::string stamped;
  // The join comes before `stamped` is read, so the thread's destructors have run by then and
  // their write into the string is finished.
  std::thread([&stamped] {
    // Made before the thread's first stamp, so destroyed after what that stamp keeps.
    thread_local StampsAtExit at_exit{&stamped};
    EXPECT_TRUE(test_support::is_log_timestamp(local_timestamp_now()));
  }).join();
  EXPECT_TRUE(test_support::is_log_timestamp(stamped)) << stamped;
}

}  // namespace
}  // namespace quillop::log

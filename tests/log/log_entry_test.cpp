#include "log/log_entry.hpp"

#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace quillop::log {
namespace {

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
  Case const cases[] = {
      {"no ids", entry_at(LogLevel::warn, "[file-lock] Breaking stale lock"),
       "2025-03-04 09:05:07.042 [VESK ] [WARN ] [file-lock] Breaking stale lock\n"},
      {"only a turn", only_turn, "2025-03-04 09:05:07.042 [VESK ] [INFO ] [turn=t9] [App] ready\n"},
      {"session and turn", session_and_turn, "2025-03-04 09:05:07.042 [VESK ] [INFO ] [sid=s1 turn=t9] [App] ready\n"},
      {"all six", all, "2025-03-04 09:05:07.042 [VESK ] [DEBUG] [sid=s turn=t req=r tab=tab1 rt=claude owner=o] [x] y\n"},
      {"error tag and a line break kept", entry_at(LogLevel::error, "a\nb"),
       "2025-03-04 09:05:07.042 [VESK ] [ERROR] a\nb\n"},
  };
  for (auto const& c : cases) EXPECT_EQ(format_log_line(c.entry), c.line) << c.name;
}

TEST(LogEntryJson, has_the_four_fixed_keys_then_the_present_ids_in_field_order) {
  LogEntry entry = entry_at(LogLevel::warn, "m \"q\" é");
  EXPECT_EQ(log_entry_json(entry),
            R"({"source":"vesk","level":"warn","message":"m \"q\" é","timestamp":"2025-03-04 09:05:07.042"})");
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
    LogContext::fill(*LogContext::current(), preset);
    EXPECT_EQ(preset.session_id, "kept");
    EXPECT_EQ(preset.turn_id, "t1");
  }
  EXPECT_FALSE(LogContext::current());
}

}  // namespace
}  // namespace quillop::log

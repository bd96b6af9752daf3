/*
 * Checks the logging functions that work on process-wide state: one day file, one buffered writer
 * and one stored event sink. A message goes to the file directly or, between init_buffered_writer
 * and close_buffered_writer, through the queue, and it also reaches the general log and the stored
 * sink. Because earlier tests may have written to the same day file, these tests search for their
 * own text or compare against the file's earlier content. The renderer boot events are checked at
 * the general log alone.
 */
#include "log/logger.hpp"
#include "log/log_text.hpp"

#include "log/boot_event.hpp"
#include "log/log_writer.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace quillop::log {
namespace {

using namespace std::chrono_literals;

// Copies both views into strings, since they need not outlive the call, and returns success. The
// mutex guards against emissions from several threads.
struct RecordingSink : EventSink {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::string(payload));
    return {};
  }
};

// Refuses each event with a fixed text, which a test then looks for in the logged error.
struct FailingSink : EventSink {
  std::expected<void, std::string> emit(std::string_view, std::string_view) override {
    return std::unexpected(std::string("window gone"));
  }
};

// Polls for up to 400 * 5 ms = 2 s, because a queued line reaches the file some time after the
// logging call returns. A needle ending in a line break matches only once the line is complete.
bool file_contains_eventually(std::filesystem::path const& path, std::string const& needle) {
  for (int i = 0; i < 400; ++i) {
    if (test_support::read_file(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(UnifiedLog, writes_the_day_file_in_the_home_data_folder_then_through_the_writer) {
  char const* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(logs_dir(), std::filesystem::path(home) / ".quillop" / "logs");
  EXPECT_EQ(get_log_file_path(), logs_dir() / ("unified-" + local_day_now() + ".log"));

  unified_log(LogLevel::warn, "[test] synchronous line");
  EXPECT_TRUE(file_contains_eventually(get_log_file_path(), "[VESK ] [WARN ] [test] synchronous line\n"));

  init_buffered_writer();
  // A repeated start must do no harm: the line queued afterwards still has to arrive.
  init_buffered_writer();
  unified_log(LogLevel::info, "[test] queued line");
  EXPECT_TRUE(file_contains_eventually(get_log_file_path(), "[VESK ] [INFO ] [test] queued line\n"));
}

// The end of the process: what the writer still holds is in the file once the close returns,
// and lines after it are written at once.
TEST(UnifiedLog, closing_the_writer_leaves_nothing_queued_and_later_lines_still_reach_the_file) {
  init_buffered_writer();
  unified_log(LogLevel::info, "[test] last queued line");
  close_buffered_writer();
  // Read once, without polling, because the close itself must wait until the queue is on disk.
  EXPECT_NE(test_support::read_file(get_log_file_path()).find("[VESK ] [INFO ] [test] last queued line\n"),
            std::string::npos);
  // A second close must be harmless, and the next line must be in the file as soon as the call
  // returns.
  close_buffered_writer();
  unified_log(LogLevel::warn, "[test] after the close");
  EXPECT_NE(test_support::read_file(get_log_file_path()).find("[VESK ] [WARN ] [test] after the close\n"),
            std::string::npos);
}

TEST(UnifiedLog, a_message_with_line_breaks_and_a_huge_one_each_stay_one_bounded_line) {
  // Remembers the earlier content so that only the bytes added by this test are examined.
  auto const before = test_support::read_file(get_log_file_path());
  // Written raw, the break would start a second line that looks like a genuine error entry. The
  // file must instead hold a backslash and an "n".
  unified_log(LogLevel::info, "[test] named x\n2025-03-04 09:05:08.000 [VESK ] [ERROR] [fake] forged");
  LogEntry entry = create_log_entry(LogLevel::warn, "");
  // Set after creation, so the full text is handed to unified_log_entry itself. The size is 12 +
  // 1048576 = 1048588 bytes, the number expected in the cut marker.
  entry.message = "[test] huge " + std::string(1 << 20, 'z');
  unified_log_entry(std::move(entry));
  // Waiting for the end of the second line also guarantees the final line break that the splitting
  // loop below relies on.
  ASSERT_TRUE(file_contains_eventually(get_log_file_path(), "bytes in all]\n"));
  auto const added = test_support::read_file(get_log_file_path()).substr(before.size());
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < added.size();) {
    auto const end = added.find('\n', start);
    lines.push_back(added.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << "each call is one line";
  EXPECT_TRUE(lines[0].ends_with("[test] named x\\n2025-03-04 09:05:08.000 [VESK ] [ERROR] [fake] forged"));
  EXPECT_TRUE(lines[1].ends_with(" …[cut, 1048588 bytes in all]"));
  // Bounds the whole line, with its time and tags, and not just the message.
  EXPECT_LT(lines[1].size(), kMaxLogMessageBytes + 64);
}

TEST(UnifiedLog, sends_log_vesk_once_the_first_handle_is_stored_and_keeps_it) {
  test_support::LogCapture general;
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  init_app_handle(first);
  // The first handle wins; this later one must never receive an event.
  init_app_handle(second);
  unified_log(LogLevel::error, "[test] to the interface");
  ASSERT_EQ(first->events.size(), 1u);
  EXPECT_EQ(first->events[0].first, "log:vesk");
  // Compared as text, so the order of the JSON fields matters as well as their values.
  EXPECT_NE(first->events[0].second.find(R"("source":"vesk","level":"error","message":"[test] to the interface")"),
            std::string::npos);
  EXPECT_TRUE(second->events.empty());
  auto const messages = general.lines();
  // The general log holds at least one message besides this one, so only the last is compared.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back(), std::pair(LogLevel::error, std::string("[test] to the interface")));
}

TEST(UnifiedLog, emit_log_uses_the_given_handle_and_reports_a_failed_emission) {
  test_support::LogCapture general;
  RecordingSink sink;
  emit_log(sink, LogLevel::info, "[sidecar] hello");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "log:vesk");

  FailingSink failing;
  emit_log(failing, LogLevel::info, "[sidecar] lost");
  // The failure does not reach the caller; it is logged as an error with the sink's own text at
  // the end.
  EXPECT_EQ(general.lines().back(), std::pair(LogLevel::error, std::string("Failed to emit log to frontend: window gone")));
}

TEST(RendererBootEvent, validates_and_logs_the_stage) {
  // When error is set the call must be refused, and level and message are not looked at.
  struct Case {
    char const* name;
    std::string stage;
    std::string label;
    std::optional<std::string> detail;
    std::optional<std::string> error;
    LogLevel level;
    std::string message;
  };
  // The "é" is character 2000 but takes bytes 2000 and 2001, so a limit counted in bytes would
  // split it. Counted in characters it is kept whole and the 1000 "b" are cut.
  std::string const long_detail = std::string(1999, 'a') + "é" + std::string(1000, 'b');
  Case const cases[] = {
      {"info stage without detail", "react-commit", "main", std::nullopt, std::nullopt, LogLevel::info,
       "[boot] stage=react-commit window=main"},
      {"error stage", "renderer-uncaught-error", "popup-1.x_y", std::string("boom"), std::nullopt, LogLevel::error,
       "[boot] stage=renderer-uncaught-error window=popup-1.x_y detail=boom"},
      {"rejection stage", "renderer-unhandled-rejection", "main", std::string(""), std::nullopt, LogLevel::error,
       "[boot] stage=renderer-unhandled-rejection window=main"},
      {"failed stage, line breaks become blanks", "theme-native-bootstrap-failed", "main", std::string("\r\n"),
       std::nullopt, LogLevel::error, "[boot] stage=theme-native-bootstrap-failed window=main detail=  "},
      {"detail cut at 2000 characters", "react-root-created", "main", long_detail, std::nullopt, LogLevel::info,
       "[boot] stage=react-root-created window=main detail=" + std::string(1999, 'a') + "é"},
      {"unknown stage", "theme-renderer-bootstrap-skipped", "main", std::nullopt,
       std::string("Unknown renderer boot stage: theme-renderer-bootstrap-skipped"), LogLevel::info, ""},
      {"label with a slash", "react-commit", "a/b", std::nullopt, std::string("Invalid renderer window label"),
       LogLevel::info, ""},
      {"empty label", "react-commit", "", std::nullopt, std::string("Invalid renderer window label"), LogLevel::info,
       ""},
      {"label of 65 bytes", "react-commit", std::string(65, 'w'), std::nullopt,
       std::string("Invalid renderer window label"), LogLevel::info, ""},
  };
  for (auto const& c : cases) {
    // A new capture for each case, so that the count of messages below belongs to this case alone.
    test_support::LogCapture general;
    std::optional<std::string_view> detail;
    if (c.detail) detail = *c.detail;
    auto result = record_renderer_boot_event(c.stage, c.label, detail);
    auto const messages = general.lines();
    if (c.error) {
      EXPECT_EQ(test_support::error_of(result), *c.error) << c.name;
      // A refused event must leave no trace in the log.
      EXPECT_TRUE(messages.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(result) << c.name;
    ASSERT_EQ(messages.size(), 1u) << c.name;
    EXPECT_EQ(messages[0].first, c.level) << c.name;
    EXPECT_EQ(messages[0].second, c.message) << c.name;
  }
  // Together with the refused label of 65 bytes, this pins the limit at exactly 64.
  EXPECT_TRUE(record_renderer_boot_event("react-commit", std::string(64, 'w'), std::nullopt));
}

}  // namespace
}  // namespace quillop::log

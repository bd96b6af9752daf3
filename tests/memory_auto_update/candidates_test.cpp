/*
 * Checks how a memory update batch picks the sessions it will work on. The fixture writes
 * sessions.json and one transcript per session, then runs collect_candidates under a clock set by
 * hand and compares the chosen ids and the skip counters in the summary. The tests after it take
 * the pieces on their own: drawing text out of message content, telling a human message from an
 * automatic one, formatting the summary and reading the answer to an update. Times are given as
 * seconds before the clock's now, so each age stays exact.
 */
#include "memory_auto_update/candidates.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "identity/data_folder.hpp"
#include "runtime/clock.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "time/rfc3339.hpp"

namespace quillop::memory_auto_update {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// In seconds, the unit that ago() and touch() take.
constexpr std::int64_t kHour = 3'600;

// Gives each test an empty data folder with a "sessions" folder in it. The summary is a member, so
// a test that collects more than once must reset it in between, as the loops here do.
class CandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = *identity::quillop_data_dir();
    stdfs::remove_all(data_);
    stdfs::create_directories(data_ / "sessions");
  }
  void TearDown() override { stdfs::remove_all(data_); }

  // The RFC 3339 text of `seconds_ago` before the clock's now.
  std::string ago(std::int64_t seconds_ago) const {
    auto const now = std::chrono::sys_time<std::chrono::milliseconds>(clock_.system_now());
    return time::format_rfc3339_utc(time::Instant(now - std::chrono::seconds(seconds_ago)),
                                    time::UtcDesignator::numeric);
  }
  // Builds one transcript line of a user. An empty `when` leaves the timestamp member out
  // altogether, which is what the cases without a time need. Serializing escapes the line breaks
  // in the text, so a reminder of several lines still fills just one line of the file.
  static std::string user(std::string const& text, std::string const& when) {
    boost::json::object line{{"role", "user"}, {"content", text}};
    if (!when.empty()) line["timestamp"] = when;
    return boost::json::serialize(line);
  }
  void sessions(std::string const& text) {
    test_support::write_file(data_ / "sessions.json", text);
  }
  // Replaces the whole file and ends every entry with a line break; an empty entry therefore
  // becomes a blank line.
  void transcript(std::string const& id, std::vector<std::string> const& lines) {
    std::string text;
    for (auto const& line : lines) text += line + "\n";
    test_support::write_file(data_ / "sessions" / (id + ".jsonl"), text);
  }
  // Sets the file's age by the test clock. Call it after transcript(), since writing the file
  // would set its time to the real now again. last_write_time takes file_clock, whose epoch may
  // differ from the system clock's, hence the conversion.
  void touch(std::string const& id, std::int64_t seconds_ago) {
    auto const now = std::chrono::sys_time<std::chrono::milliseconds>(clock_.system_now());
    stdfs::last_write_time(
        data_ / "sessions" / (id + ".jsonl"),
        std::chrono::file_clock::from_sys(now - std::chrono::seconds(seconds_ago)));
  }
  // Returns only the ids, in the order they were chosen; the counters are left in summary_ for the
  // test to look at.
  std::vector<std::string> collect(agent_config::MemoryAutoUpdateConfig const& settings = {},
                                   std::string const& workspace = "/work/proj") {
    std::vector<std::string> ids;
    for (auto& candidate : collect_candidates(workspace, settings, summary_, clock_))
      ids.push_back(candidate.session_id);
    return ids;
  }

  runtime::ManualClock clock_;
  stdfs::path data_;
  MemoryUpdateBatchSummary summary_;
};

// What can become of a session whose row has passed the workspace filter: chosen, or skipped for
// one reason.
enum class Outcome { candidate, inactive, min_interval, no_threshold, recent_input };

// Maps an outcome to the counter that must have risen. A candidate has no skip counter, so it
// yields 0.
std::uint32_t counter(MemoryUpdateBatchSummary const& summary, Outcome outcome) {
  switch (outcome) {
    case Outcome::candidate:
      return 0;
    case Outcome::inactive:
      return summary.skipped_inactive;
    case Outcome::min_interval:
      return summary.skipped_min_interval;
    case Outcome::no_threshold:
      return summary.skipped_no_threshold;
    case Outcome::recent_input:
      return summary.skipped_recent_input;
  }
  // Not reached for the named outcomes, which all return above; it gives the function a value on
  // every path the compiler considers.
  return 0;
}

// Human messages count only after the last update instruction in the file, and must reach the
// threshold. The session is skipped if that instruction is younger than the interval, or if the
// last human message is too fresh, too old or without any usable time. File order, not time,
// decides which entry is last.
TEST_F(CandidatesTest, TranscriptDecidesEachSessionByThresholdIntervalAndRecency) {
  struct Case {
    char const* name;
    std::vector<std::string> lines;
    std::uint32_t threshold;
    Outcome expected;
  };
  // A line that asks for a memory update. A negative age gives it no time at all: it still
  // restarts the count, but cannot block by the interval.
  auto const marker = [&](std::int64_t seconds_ago) {
    return user("<system-reminder>\n<MEMORY_UPDATE>go</MEMORY_UPDATE>\n</system-reminder>",
                seconds_ago < 0 ? "" : ago(seconds_ago));
  };
  // The limits are exact. A last message of 600 s is recent, one of 1,800 s is not; seven days are
  // still active, eight are not; a marker of 5 hours blocks, one of 24 does not. In "a later
  // instruction replaces the earlier" the marker is 5 hours old, but the instruction below it is
  // 30 hours old and wins by its place. Only "b" follows it, and 1 meets the threshold of 1.
  std::vector<Case> const cases = {
      {"three human, last an hour old",
       {user("a", ago(3 * kHour)), user("b", ago(2 * kHour)), user("c", ago(kHour))},
       3,
       Outcome::candidate},
      {"last ten minutes old",
       {user("a", ago(3 * kHour)), user("b", ago(2 * kHour)), user("c", ago(600))},
       3,
       Outcome::recent_input},
      {"exactly thirty minutes old is not recent", {user("a", ago(1'800))}, 1, Outcome::candidate},
      {"two human below three",
       {user("a", ago(2 * kHour)), user("b", ago(kHour))},
       3,
       Outcome::no_threshold},
      {"marker five hours old blocks",
       {marker(5 * kHour), user("a", ago(3 * kHour)), user("b", ago(2 * kHour)),
        user("c", ago(kHour))},
       3,
       Outcome::min_interval},
      {"marker exactly the interval old no longer blocks",
       {marker(24 * kHour), user("a", ago(kHour))},
       1,
       Outcome::candidate},
      {"marker 25 hours old, three after",
       {marker(25 * kHour), user("a", ago(3 * kHour)), user("b", ago(2 * kHour)),
        user("c", ago(kHour))},
       3,
       Outcome::candidate},
      {"marker 25 hours old, three before",
       {user("a", ago(30 * kHour)), user("b", ago(29 * kHour)), user("c", ago(28 * kHour)),
        marker(25 * kHour)},
       3,
       Outcome::no_threshold},
      {"marker without time counts only after it",
       {user("a", ago(3 * kHour)), marker(-1), user("b", ago(kHour))},
       2,
       Outcome::no_threshold},
      {"marker without time never blocks",
       {marker(-1), user("b", ago(kHour))},
       1,
       Outcome::candidate},
      {"a later instruction replaces the earlier",
       {marker(5 * kHour), user("a", ago(3 * kHour)), user("/UPDATE_MEMORY now", ago(30 * kHour)),
        user("b", ago(kHour))},
       1,
       Outcome::candidate},
      {"heartbeat is not human",
       {user("<system-reminder>\n<HEARTBEAT>ping</HEARTBEAT>\n</system-reminder>", ago(kHour))},
       1,
       Outcome::inactive},
      {"other reminder kind with text is human",
       {user("<system-reminder>\n<note>x</note>\n</system-reminder>\nhello", ago(kHour))},
       1,
       Outcome::candidate},
      {"human lines without time still count",
       {user("a", ""), user("b", ago(kHour))},
       2,
       Outcome::candidate},
      {"no time at all", {user("a", ""), user("b", "")}, 1, Outcome::inactive},
      {"last human eight days old", {user("a", ago(8 * 24 * kHour))}, 1, Outcome::inactive},
      {"last in file order wins over a later time",
       {user("a", ago(kHour)), user("b", ago(8 * 24 * kHour))},
       1,
       Outcome::inactive},
      {"exactly seven days old is not inactive",
       {user("a", ago(7 * 24 * kHour))},
       1,
       Outcome::candidate},
      {"bad timestamp has no time, no createdAt fallback",
       {R"({"role":"user","content":"a","timestamp":"yesterday","createdAt":")" + ago(kHour) +
        "\"}"},
       1,
       Outcome::inactive},
      {"createdAt and created_at are fallbacks",
       {R"({"role":"user","content":"a","createdAt":")" + ago(2 * kHour) + "\"}",
        R"({"role":"user","content":"b","created_at":")" + ago(kHour) + "\"}"},
       2,
       Outcome::candidate},
      {"malformed lines are skipped one by one",
       {R"({"role":"user","content":"a","createdAt":")" + ago(kHour) + R"(","created_at":")" +
            ago(kHour) + "\"}",
        R"({"role":"user","role":"user","content":"b","timestamp":")" + ago(kHour) + "\"}",
        R"({"role":5,"content":"c","timestamp":")" + ago(kHour) + "\"}",
        R"({"role":"user","content":"d)", "", user("e", ago(kHour))},
       2,
       Outcome::no_threshold},
      {"a known member repeated under an escaped spelling is refused",
       {R"({"\u0072ole":"user","role":"user","content":"a","timestamp":")" + ago(kHour) + "\"}",
        user("b", ago(kHour))},
       2,
       Outcome::no_threshold},
      {"repeats inside members or of unknown members are not the line's",
       {R"({"role":"user","content":[{"type":"text","text":"x","text":"a"}],"timestamp":")" +
            ago(kHour) + "\"}",
        R"({"role":"user","extra":1,"extra":2,"content":"b","timestamp":")" + ago(kHour) + "\"}",
        R"({"role":"user","content":"say \"role\": \"user\"","timestamp":")" + ago(kHour) + "\"}"},
       3,
       Outcome::candidate},
      {"assistant lines are not counted",
       {R"({"role":"assistant","content":"a","timestamp":")" + ago(kHour) + "\"}",
        user("b", ago(kHour))},
       2,
       Outcome::no_threshold},
  };
  // Among the malformed lines only "e" is readable, so the count is 1 against a threshold of 2.
  // Giving both createdAt and created_at refuses a line, just as repeating a known member does;
  // repeats of unknown members or inside nested values do not.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the counts of one session cannot hide or add to those of the
    // next.
    summary_ = {};
    sessions(R"([{"id":"s1","agentDir":"/work/proj"}])");
    transcript("s1", c.lines);
    agent_config::MemoryAutoUpdateConfig settings;
    settings.query_threshold = c.threshold;
    auto const ids = collect(settings);
    // The session counts as checked whatever becomes of it afterwards.
    EXPECT_EQ(summary_.checked, 1u);
    if (c.expected == Outcome::candidate) {
      EXPECT_EQ(ids, std::vector<std::string>{"s1"});
      EXPECT_EQ(summary_.skipped_inactive + summary_.skipped_min_interval +
                    summary_.skipped_no_threshold + summary_.skipped_recent_input,
                0u);
    } else {
      EXPECT_TRUE(ids.empty());
      EXPECT_EQ(counter(summary_, c.expected), 1u);
    }
  }
}

// The row decides first: another workspace, or no folder, drops it before it is counted. Among the
// rest, a lastActiveAt of 30 days ago is not final, as a transcript file touched one day ago
// brings the session back. A lastActiveAt that does not read, such as "soon", does not exclude the
// row.
TEST_F(CandidatesTest, RowsAreFilteredByWorkspaceIdentityAndDormancy) {
  sessions(
      "\xEF\xBB\xBF"
      R"([
    {"id":"mine","agentDir":"/work/proj/"},
    {"id":"other","agentDir":"/work/other"},
    {"id":"none"},
    {"id":"nulldir","agentDir":null},
    {"id":"old-touched","agentDir":"/work/proj","lastActiveAt":")" +
      ago(30 * 24 * kHour) + R"("},
    {"id":"old-missing","agentDir":"/work/proj","lastActiveAt":")" +
      ago(30 * 24 * kHour) + R"("},
    {"id":"old-stale","agentDir":"/work/proj","lastActiveAt":")" +
      ago(30 * 24 * kHour) + R"("},
    {"id":"bad-active","agentDir":"/work/proj","lastActiveAt":"soon"}
  ])");
  // "old-missing" is left out on purpose. The rows of other workspaces do get a transcript, so
  // their absence from the result comes from the filter and not from a missing file.
  for (auto const* id :
       {"mine", "other", "none", "nulldir", "old-touched", "old-stale", "bad-active"}) {
    transcript(id, {user("hello", ago(kHour))});
  }
  touch("old-touched", 24 * kHour);
  touch("old-stale", 20 * 24 * kHour);
  agent_config::MemoryAutoUpdateConfig settings;
  settings.query_threshold = 1;
  EXPECT_EQ(collect(settings), (std::vector<std::string>{"mine", "old-touched", "bad-active"}));
  // "mine", the three "old-" rows and "bad-active"; the other three rows never reach the count.
  EXPECT_EQ(summary_.checked, 5u);
  EXPECT_EQ(summary_.skipped_inactive, 2u);  // no transcript, and one not touched for 20 days
}

// A row's id names a file: one that the session area would refuse as a session id is never
// read and never becomes a candidate, even when a file of that name exists.
TEST_F(CandidatesTest, IdsThatAreNotSessionIdsAreNeverReadOrChosen) {
  // This is where "sessions/../x.jsonl" would lead. The file exists and would qualify, so only the
  // refusal of the id keeps it out.
  test_support::write_file(data_ / "x.jsonl", user("hello", ago(kHour)) + "\n");
  transcript("ok-1", {user("hello", ago(kHour))});
  transcript("with_underscore", {user("hello", ago(kHour))});
  sessions(R"([{"id":"../x","agentDir":"/work/proj"},{"id":"","agentDir":"/work/proj"},
               {"id":"with_underscore","agentDir":"/work/proj"},{"id":"ok-1","agentDir":"/work/proj"}])");
  agent_config::MemoryAutoUpdateConfig settings;
  settings.query_threshold = 1;
  EXPECT_EQ(collect(settings), std::vector<std::string>{"ok-1"});
  // Refused ids are not silently dropped: all four rows count as checked, and the three refused
  // ones as inactive.
  EXPECT_EQ(summary_.checked, 4u);
  EXPECT_EQ(summary_.skipped_inactive, 3u);
  EXPECT_FALSE(session_jsonl_path(data_, "../x"));
  EXPECT_EQ(session_jsonl_path(data_, "ok-1"), data_ / "sessions" / "ok-1.jsonl");
}

// One unreadable row gives up the whole list: "s1" in the second case is sound and has a
// transcript, yet is not chosen. A missing file is normal and logs nothing, the other cases log
// one warning each.
TEST_F(CandidatesTest, UnreadableSessionListsGiveNothing) {
  struct Case {
    char const* name;
    std::optional<std::string> content;  // none: no file
    bool warns;
  };
  std::vector<Case> const cases = {
      {"no file", std::nullopt, false},
      {"first row lacks id", R"([{"agentDir":"/work/proj"},{"id":"s1","agentDir":"/work/proj"}])",
       true},
      {"agentDir a number", R"([{"id":"s1","agentDir":5}])", true},
      {"not an array", R"({"id":"s1"})", true},
      {"not JSON", "[{", true},
  };
  transcript("s1", {user("hello", ago(kHour))});
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so that the case without content really runs without a file; removing a
    // missing file is no error.
    stdfs::remove(data_ / "sessions.json");
    if (c.content) sessions(*c.content);
    test_support::LogCapture log;
    summary_ = {};
    agent_config::MemoryAutoUpdateConfig settings;
    settings.query_threshold = 1;
    EXPECT_TRUE(collect(settings).empty());
    // Not even `checked` may rise, since no row was taken from the list.
    EXPECT_EQ(summary_, MemoryUpdateBatchSummary{});
    EXPECT_EQ(log.count(log::LogLevel::warn,
                        "[memory-auto-update] failed to parse sessions.json for /work/proj: "),
              c.warns ? 1u : 0u);
  }
}

// Strings, arrays and objects are followed down to their text; null, numbers and booleans give
// none.
TEST(MessageText, JoinsAndDescendsAsTheContentHoldsIt) {
  struct Case {
    char const* content;
    char const* text;
  };
  // The image between "a" and "b" adds an empty piece, which is why two line breaks stand there,
  // while "x" and "y" are next to each other and get one. An object's "text" is preferred to its
  // "content", and may itself be nested.
  Case const cases[] = {
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])", "a\n\nb"},
      {R"({"content":[{"text":"x"},"y"]})", "x\ny"},
      {R"({"text":{"content":"deep"},"content":"ignored"})", "deep"},
      {"null", ""},
      {"42", ""},
      {"true", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(message_text(boost::json::parse(c.content)), c.text);
  }
}

// An automatic message is never human, even with "hi" after the reminder. Any other reminder is
// left out of account, so the message needs text outside it or an attachment. Kinds are matched by
// case: "<heartbeat>" is not automatic. Blank space before a kind or a command is ignored.
TEST(HumanMessage, ReminderKindsTextAndAttachmentsDecide) {
  struct Case {
    char const* text;
    char const* attachments;  // nullptr: none
    bool automatic;
    bool human;
  };
  Case const cases[] = {
      {"<system-reminder>\n<HEARTBEAT>ping</HEARTBEAT>\n</system-reminder>", nullptr, true, false},
      {"  <MEMORY_UPDATE>x</MEMORY_UPDATE>", nullptr, true, false},
      {"\n/UPDATE_MEMORY", nullptr, true, false},
      {"<system-reminder>\n<CRON_TASK>t</CRON_TASK>\n</system-reminder>\nhi", nullptr, true, false},
      {"<system-reminder><quillop-session-event>e</quillop-session-event></system-reminder>",
       nullptr, true, false},
      {"<system-reminder>\n<heartbeat>x</heartbeat>\n</system-reminder>\nhi", nullptr, false, true},
      {"<system-reminder>\n<note>x</note>\n</system-reminder>\nhello", nullptr, false, true},
      {"<system-reminder>\n<note>x</note>\n</system-reminder>", nullptr, false, false},
      {"<system-reminder>\n<note>x</note>\n</system-reminder>", R"([{"type":"image"}])", false,
       true},
      {"", "[]", false, false},
      {"", R"([{"type":"image"}])", false, true},
      {"", "{}", false, true},
      {"", "null", false, false},
      {"   ", nullptr, false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_automatic_user_text(c.text), c.automatic);
    // Declared outside the condition because its address is passed on below. A null pointer means
    // that the message has no attachments member; JSON null and an empty array are present but
    // count as nothing, while an empty object counts.
    boost::json::value attachments;
    if (c.attachments) attachments = boost::json::parse(c.attachments);
    EXPECT_EQ(is_human_user_message(c.attachments ? &attachments : nullptr, c.text), c.human);
  }
}

// The names in the text are camel case, unlike the fields, and zero counters are printed too.
TEST(BatchSummary, FormatsEveryCounterInOrder) {
  // Designated initializers must follow the declaration order, so reordering the fields of the
  // struct breaks this line.
  MemoryUpdateBatchSummary summary{.completed_at = "2025-01-01T00:00:00+00:00",
                                   .checked = 4,
                                   .eligible = 1,
                                   .updated = 1,
                                   .skipped_recent_input = 0,
                                   .skipped_busy = 0,
                                   .skipped_inactive = 2,
                                   .skipped_no_threshold = 1,
                                   .skipped_min_interval = 0,
                                   .skipped_duplicate = 0,
                                   .failed = 7};
  // Adjacent literals join into one, so the expected text is a single line without breaks.
  EXPECT_EQ(format_batch_summary(summary),
            "Memory auto-update batch completed at 2025-01-01T00:00:00+00:00. checked=4, "
            "eligible=1, updated=1, "
            "skippedRecentInput=0, skippedBusy=0, skippedInactive=2, skippedNoThreshold=1, "
            "skippedMinInterval=0, "
            "skippedDuplicate=0, failed=7");
}

// Only "status" is required. A missing reason stays empty, and a missing flag reads as false.
TEST(UpdateResponse, ReadsStatusReasonAndTheTerminationFlag) {
  auto const plain = read_memory_update_response(R"({"status":"completed"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            (MemoryUpdateResponse{
                .status = "completed", .reason = std::nullopt, .termination_unconfirmed = false}));
  // The unknown member "x" is ignored, so an answer may carry more than is read here.
  auto const full = read_memory_update_response(
      R"({"status":"timeout","reason":"slow","terminationUnconfirmed":true,"x":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (MemoryUpdateResponse{
                       .status = "timeout", .reason = "slow", .termination_unconfirmed = true}));
  // Here a wrong type is as bad as a missing status: a numeric reason refuses the whole answer,
  // although its status is readable.
  for (auto const* bad : {R"({"reason":"x"})", "not json", R"({"status":1})",
                          R"({"status":"ok","reason":2})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_memory_update_response(bad));
  }
}

}  // namespace
}  // namespace quillop::memory_auto_update

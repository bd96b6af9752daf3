/*
 * Checks which stored sessions the history shows: counters in a session's stats, the transcript
 * files beside it and the row's own members each decide part of the answer. The larger tests walk
 * a table of cases and name the failing row. Transcript tests write a .jsonl or .json file named
 * after the id into a scratch sessions folder, and the draft tests start from one hidden row and
 * change one trait at a time. A damaged or unreadable transcript is expected to count as use, so a
 * doubtful session stays visible.
 */
#include "session/session_visibility.hpp"

#include "session_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace quillop::session::session_visibility {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

boost::json::value parse(std::string_view text) {
  return boost::json::parse(text);
}

TEST(StatsShowActivity, counts_only_positive_integers_of_the_known_counters) {
  struct Case {
    char const* stats;
    bool active;
  };
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so unsigned JSON
  // numbers have to be accepted as well. 1.0 is parsed as a double and does not count, although
  // its value is whole. The last two rows are valid JSON but no object, and must give false rather
  // than fail.
  Case const cases[] = {
      {R"({"messageCount": 1})", true},
      {R"({"totalInputTokens": 9})", true},
      {R"({"totalOutputTokens": 18446744073709551615})", true},
      {R"({"totalCacheReadTokens": 2})", true},
      {R"({"totalCacheCreationTokens": 3})", true},
      {R"({"messageCount": 0, "totalInputTokens": -5})", false},
      {R"({"messageCount": 2.5})", false},
      {R"({"messageCount": 1.0})", false},
      {R"({"messageCount": "3"})", false},
      {R"({"turnCount": 4, "otherTokens": 9})", false},
      {R"({})", false},
      {R"([1, 2])", false},
      {R"(7)", false},
  };
  for (auto const& c : cases) {
    auto const stats = parse(c.stats);
    EXPECT_EQ(stats_show_activity(&stats), c.active) << c.stats;
  }
  EXPECT_FALSE(stats_show_activity(nullptr));
}

class UserMessages : public ::testing::Test {
 protected:
  testing::ScratchHome home_;
  fs::path dir() const { return home_.sessions_dir(); }
  void SetUp() override { fs::create_directories(dir()); }
};

TEST_F(UserMessages, reads_the_line_transcript_then_the_older_whole_transcript) {
  struct Case {
    char const* name;
    std::optional<std::string> lines;
    std::optional<std::string> whole;
    bool has_user;
  };
  // The older file is still asked when the line file has no user line, as in the row where only
  // the older one holds a user. Blank lines and carriage returns are skipped, and a role counts
  // only as a top-level string. A line that fails to parse or is not UTF-8 gives true, since a
  // user message can't be ruled out.
  Case const cases[] = {
      {"no files", std::nullopt, std::nullopt, false},
      {"assistant lines only", "{\"role\":\"assistant\"}\r\n\n  \t\n{\"role\":\"tool\"}",
       std::nullopt, false},
      {"a user line after blanks", "\n{\"role\":\"assistant\"}\n  {\"role\":\"user\"}  \r\n",
       std::nullopt, true},
      {"a last line without a line break", "{\"role\":\"assistant\"}\n{\"role\":\"user\"}",
       std::nullopt, true},
      {"an unparsable line", "{\"role\":\"assistant\"}\n{\"role\":\n", std::nullopt, true},
      {"a line that is not an object", "[\"user\"]\n\"user\"\n", std::nullopt, false},
      {"a role that is not a string", "{\"role\":[\"user\"]}\n", std::nullopt, false},
      {"a nested role does not count", "{\"message\":{\"role\":\"user\"}}\n", std::nullopt, false},
      {"not UTF-8", "{\"role\":\"assistant\",\"x\":\"\xff\"}\n", std::nullopt, true},
      {"no user line, the older file has one", "{\"role\":\"assistant\"}\n",
       R"({"messages":[{"role":"assistant"},{"role":"user"}]})", true},
      {"only the older file, without a user", std::nullopt,
       R"({"messages":[{"role":"assistant"}]})", false},
      {"the older file without messages", std::nullopt, R"({"title":"x"})", false},
      {"the older file damaged", std::nullopt, R"({"messages":[)", true},
  };
  for (auto const& c : cases) {
    // Every row uses the id s1, so a file left by the row before would answer for this one.
    fs::remove_all(dir());
    fs::create_directories(dir());
    if (c.lines) write_file(dir() / "s1.jsonl", *c.lines);
    if (c.whole) write_file(dir() / "s1.json", *c.whole);
    EXPECT_EQ(session_has_user_messages("s1", dir()), c.has_user) << c.name;
  }
}

TEST_F(UserMessages, a_transcript_that_cannot_be_read_counts_as_holding_user_messages) {
  // A folder under the transcript's name exists but yields no text. Unlike removed permissions,
  // this makes the read fail for root too.
  fs::create_directories(dir() / "s1.jsonl");
  EXPECT_TRUE(session_has_user_messages("s1", dir()));
  fs::create_directories(dir() / "s2.json");
  EXPECT_TRUE(session_has_user_messages("s2", dir()));
}

TEST_F(UserMessages,
       an_id_that_is_no_plain_file_name_is_never_opened_and_counts_as_holding_user_messages) {
  // Transcripts without a user message where an unchecked id would lead.
  write_file(home_.data_dir() / "escape.jsonl", "{\"role\":\"assistant\"}\n");
  write_file(dir() / "a" / "b.jsonl", "{\"role\":\"assistant\"}\n");
  // The bytes c2 85 are U+0085, a control character outside ASCII, so a check for single bytes
  // below 0x20 would miss it. The last entry gives its length of 6 because a plain literal would
  // end at the NUL and leave just nul.
  std::string_view const refused[] = {"",
                                      "../escape",
                                      "..",
                                      "a..b",
                                      "a/b",
                                      "a\\b",
                                      "tab\tid",
                                      "line\nid",
                                      "del\x7fid",
                                      "c1\xc2\x85id",
                                      std::string_view("nul\0id", 6)};
  // Opening the file behind ../escape or a/b would give false, since both hold only an assistant
  // line, and a missing file would give false too. True therefore shows that the id was turned
  // away first.
  for (std::string_view id : refused) EXPECT_TRUE(session_has_user_messages(id, dir())) << id;
  // Ordinary ids, dots and non-ASCII letters included, are read as usual.
  for (std::string_view id : {"plain-id", "v1.2", "会话"}) {
    write_file(dir() / (std::string(id) + ".jsonl"), "{\"role\":\"assistant\"}\n");
    EXPECT_FALSE(session_has_user_messages(id, dir())) << id;
  }
}

class LegacyDraft : public UserMessages {
 protected:
  // A row that meets every condition of an unused draft, built anew on each call, so a case
  // changes only what it is about and leaves nothing behind for the next.
  static boost::json::object draft() {
    return parse(R"({
      "id": "d1", "agentDir": "/w", "title": "New Chat",
      "providerExecutionIdentity": {"kind": "runtime-backed-provider", "providerId": "codex-sub",
                                    "runtime": "codex", "runtimeSource": "managed-provider"},
      "origin": {"kind": "desktop"}, "source": "desktop", "titleSource": "auto",
      "cronTaskId": "", "lastMessagePreview": "", "stats": {"messageCount": 0}
    })")
        .as_object();
  }
};

TEST_F(LegacyDraft, an_unused_managed_codex_new_chat_is_hidden_and_any_sign_of_use_shows_it) {
  // No transcript exists for d1 here, so the answer rests on the row alone.
  EXPECT_TRUE(is_legacy_pre_query_managed_codex_draft(draft(), dir()));
  EXPECT_FALSE(is_history_visible_session(draft(), dir()));

  struct Case {
    char const* name;
    char const* changes;  // members merged into the draft; null removes one
    bool draft;
  };
  // The rows show which absences matter. A missing source or an origin without a known kind keeps
  // the draft, while a missing title, identity or id ends it. A false favorite and a numeric
  // cronTaskId count as unset. lastContextUsage and runtimeUsageTotals end it by being present,
  // even as null or an empty object.
  Case const cases[] = {
      {"prepared", R"({"materializationState": "prepared"})", false},
      {"another provider", R"({"providerExecutionIdentity": {"kind": "runtime-backed-provider",
          "providerId": "other", "runtime": "codex", "runtimeSource": "managed-provider"}})",
       false},
      {"the older identity form",
       R"({"providerExecutionIdentity": null, "runtime": "codex", "runtimeSource": "managed-provider",
           "providerId": "codex-sub"})",
       true},
      {"the older form of a system runtime",
       R"({"providerExecutionIdentity": null, "runtime": "codex", "runtimeSource": "system-cli",
           "providerId": "codex-sub"})",
       false},
      {"no identity at all", R"({"providerExecutionIdentity": null})", false},
      {"an unknown origin", R"({"origin": {"kind": "unknown"}})", true},
      {"an origin without a kind", R"({"origin": {"label": "x"}})", true},
      {"a cron origin", R"({"origin": {"kind": "cron"}})", false},
      {"no source", R"({"source": null})", true},
      {"a cli source", R"({"source": "cli"})", false},
      {"a favourite", R"({"favorite": true})", false},
      {"favorite false", R"({"favorite": false})", true},
      {"a cron task", R"({"cronTaskId": "task-1"})", false},
      {"a cron task id that is no text", R"({"cronTaskId": 5})", true},
      {"another title", R"({"title": "New Chat "})", false},
      {"no title", R"({"title": null})", false},
      {"a user title", R"({"titleSource": "user"})", false},
      {"a preview", R"({"lastMessagePreview": "hello"})", false},
      {"a null context usage", R"({"lastContextUsage": null})", false},
      {"usage totals", R"({"runtimeUsageTotals": {}})", false},
      {"a counter", R"({"stats": {"totalInputTokens": 1}})", false},
      {"no id", R"({"id": null})", false},
      {"an id that is no text", R"({"id": 7})", false},
  };
  for (auto const& c : cases) {
    auto row = draft();
    auto const changes = parse(c.changes);
    for (auto const& [key, value] : changes.as_object()) {
      // A null in the table removes the member, except where absence is not what is meant.
      if (value.is_null() && key != "lastContextUsage")
        row.erase(key);
      else
        row[key] = value;
    }
    EXPECT_EQ(is_legacy_pre_query_managed_codex_draft(row, dir()), c.draft) << c.name;
  }
}

TEST_F(LegacyDraft, a_user_message_in_its_transcript_shows_it) {
  write_file(dir() / "d1.jsonl", "{\"role\":\"assistant\"}\n");
  // An assistant line alone is no use by the user, so the row stays hidden. The second call has to
  // read the file again to notice the appended line; an answer kept from here would be wrong.
  EXPECT_FALSE(is_history_visible_session(draft(), dir()));
  testing::append_file(dir() / "d1.jsonl", "{\"role\":\"user\"}\n");
  EXPECT_TRUE(is_history_visible_session(draft(), dir()));
}

TEST(HistoryVisibility, hides_unmaterialised_and_maintenance_sessions) {
  struct Case {
    char const* row;
    bool visible;
  };
  // The maintenance kind is compared after trimming, and U+3000, the ideographic space, is trimmed
  // like a tab. Whole names are compared, so memory alone stays visible, as does a row that is not
  // an object at all.
  Case const cases[] = {
      {R"({"id": "a", "title": "Chat"})", true},
      {R"({"id": "a", "materializationState": "prepared"})", false},
      {R"({"id": "a", "materializationState": "materialized"})", true},
      {R"({"id": "a", "systemMaintenanceKind": "memory_molt"})", false},
      {R"({"id": "a", "systemMaintenanceKind": " \t memory_molt\n "})", false},
      {R"({"id": "a", "systemMaintenanceKind": "\u3000memory_gardener"})", false},
      {R"({"id": "a", "systemMaintenanceKind": "memory"})", true},
      {R"({"id": "a", "systemMaintenanceKind": 1})", true},
      {R"(["not", "an", "object"])", true},
  };
  for (auto const& c : cases)
    EXPECT_EQ(is_history_visible_session(parse(c.row), "/nonexistent"), c.visible) << c.row;
}

}  // namespace
}  // namespace quillop::session::session_visibility

// The session documents in the index: the full pass, the full and incremental reindex with
// their offsets and fallbacks, deletion, and a pass killed part-way.

#include "session_indexer_support.hpp"

#include "json/json.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include "fs/unique_fd.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace quillop::search::testing {
namespace {

namespace fsys = std::filesystem;
namespace field = session_field;
using boost::json::array;
using boost::json::object;
using session_indexer::full_reindex_session;
using session_indexer::index_all_sessions;
using session_indexer::reindex_session;

class SessionIndexerTest : public SessionData {
 protected:
  // The message ids of each message document of `session_id`, in the order they were added.
  std::vector<std::vector<std::string>> runs_of(std::string const& session_id) {
    std::vector<std::vector<std::string>> out;
    for (auto const& doc : documents_of(session_id)) {
      if (doc.text(session_field::role) == "title") continue;
      out.emplace_back();
      for (auto const id : doc.texts(session_field::message_id)) out.back().emplace_back(id);
    }
    return out;
  }
};

// The field's texts over `docs`, in order: a message document gives one per message it holds.
std::vector<std::string> texts(std::vector<StoredDocument> const& docs, std::size_t number) {
  std::vector<std::string> out;
  for (auto const& doc : docs)
    for (auto const text : doc.texts(number)) out.emplace_back(text);
  return out;
}

TEST_F(SessionIndexerTest, TheFullPassIndexesEachVisibleSessionOnce) {
  object untitled{{"id", "untitled"}, {"stats", object{{"messageCount", 12.5}}}};
  object empty_title{{"id", "empty"}, {"title", ""}, {"stats", object{{"messageCount", -1}}}};
  object prepared = row("prepared", "Never shown");
  prepared["materializationState"] = "prepared";
  write_rows(array{row("s1", "Parser work"), untitled, empty_title, prepared, object{{"title", "no id"}},
                   row("s1", "Listed twice")});
  write_transcript("s1", line("m1", "user", "We need to refactor the parser") + "\n  \nnot json\n" +
                             line("m2", "tool", "") + line("m3", "assistant", "Done"));
  write_transcript("untitled", line("u1", "user", "hi"));
  write_transcript("prepared", line("p1", "user", "secret"));

  auto added = index_all_sessions(state(), data_dir());
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 3u);

  auto const s1 = documents_of("s1");
  ASSERT_EQ(s1.size(), 2u);  // the title, and one document for both short messages
  EXPECT_EQ(texts(s1, field::message_id), (std::vector<std::string>{"s1_title", "m1", "m3"}));
  EXPECT_EQ(texts(s1, field::role), (std::vector<std::string>{"title", "user", "assistant"}));
  EXPECT_EQ(texts(s1, field::content),
            (std::vector<std::string>{"Parser work", "We need to refactor the parser", "Done"}));
  EXPECT_EQ(texts(s1, field::title), (std::vector<std::string>(2, "Parser work")));
  EXPECT_EQ(texts(s1, field::timestamp), (std::vector<std::string>{"2026-01-02T03:04:05Z", "t-m1", "t-m3"}));
  EXPECT_EQ(texts(s1, field::agent_dir), (std::vector<std::string>(2, "/agents/a")));
  EXPECT_EQ(s1[1].number(field::message_count), 2u);

  auto const untitled_docs = documents_of("untitled");
  ASSERT_EQ(untitled_docs.size(), 2u);
  EXPECT_EQ(texts(untitled_docs, field::title), (std::vector<std::string>(2, "New Chat")));
  EXPECT_EQ(untitled_docs[0].text(field::source), "desktop");
  EXPECT_EQ(untitled_docs[0].number(field::message_count), 0u);
  auto const empty_docs = documents_of("empty");
  ASSERT_EQ(empty_docs.size(), 1u);
  EXPECT_EQ(empty_docs[0].text(field::title), "");
  EXPECT_EQ(empty_docs[0].number(field::message_count), 0u);
  EXPECT_TRUE(documents_of("prepared").empty());

  EXPECT_EQ(offset_of("s1"), fsys::file_size(transcript("s1")));
  EXPECT_EQ(offset_of("empty"), 0u);  // no transcript, no offset
  EXPECT_EQ(doc_count(), 5u);

  // A second pass finds everything indexed.
  auto again = index_all_sessions(state(), data_dir());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(doc_count(), 5u);
}

TEST_F(SessionIndexerTest, TheFullPassRemovesASessionHiddenSinceAndItsOffset) {
  write_rows(array{row("s1", "One")});
  write_transcript("s1", line("m1", "user", "hello"));
  ASSERT_TRUE(index_all_sessions(state(), data_dir()));
  ASSERT_GT(offset_of("s1"), 0u);

  object hidden = row("s1", "One");
  hidden["systemMaintenanceKind"] = " memory_molt ";
  write_rows(array{hidden});
  auto added = index_all_sessions(state(), data_dir());
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 0u);
  EXPECT_TRUE(documents_of("s1").empty());
  EXPECT_EQ(offset_of("s1"), 0u);
  EXPECT_FALSE(fsys::exists(index_dir() / "offsets" / "s1.offset"));
}

TEST_F(SessionIndexerTest, TheFullPassRefusesAnUnreadableSessionList) {
  struct Case {
    char const* content;  // none: no file
    char const* error;
  };
  Case const cases[] = {
      {nullptr, "Failed to read sessions.json: "},
      {"[{", "Failed to parse sessions.json: "},
      {"{\"id\":\"x\"}", "Failed to parse sessions.json: "},
  };
  for (auto const& c : cases) {
    std::error_code ignored;
    fsys::remove(data_dir() / "sessions.json", ignored);
    if (c.content) test_support::write_file(data_dir() / "sessions.json", c.content);
    auto added = index_all_sessions(state(), data_dir());
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().starts_with(c.error)) << added.error();
  }
  EXPECT_EQ(doc_count(), 0u);
}

TEST_F(SessionIndexerTest, AnIdThatCouldNameAFileElsewhereGetsItsTitleOnly) {
  // What "../x" would reach from the sessions folder and from the offsets folder.
  test_support::write_file(data_dir() / "x.jsonl", line("leak", "user", "outside the sessions folder"));
  fsys::create_directories(index_dir() / "offsets");
  test_support::write_file(index_dir() / "x.offset", "5");
  write_rows(array{row("../x", "Odd id"), row("a\x01", "Control")});

  auto added = index_all_sessions(state(), data_dir());
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 2u);
  EXPECT_EQ(texts(documents_of("../x"), field::role), std::vector<std::string>{"title"});
  EXPECT_EQ(texts(documents_of("a\x01"), field::role), std::vector<std::string>{"title"});

  ASSERT_TRUE(reindex_session(state(), "../x", sessions_dir()));
  ASSERT_TRUE(session_indexer::delete_session(state(), "../x"));
  EXPECT_TRUE(documents_of("../x").empty());
  EXPECT_EQ(test_support::read_file(index_dir() / "x.offset"), "5");
  EXPECT_TRUE(fsys::exists(data_dir() / "x.jsonl"));
  EXPECT_TRUE(test_support::entries_of(index_dir() / "offsets").empty());
}

TEST_F(SessionIndexerTest, AFullReindexReplacesOrRemovesTheSession) {
  write_rows(array{row("s1", "Old")});
  write_transcript("s1", line("m1", "user", "first"));
  ASSERT_TRUE(index_all_sessions(state(), data_dir()));
  std::uint64_t const offset = offset_of("s1");

  write_rows(array{row("s1", "New")});
  append_transcript("s1", line("m2", "user", "second"));
  auto added = full_reindex_session(state(), "s1", sessions_dir());
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(*added);
  auto const docs = documents_of("s1");
  EXPECT_EQ(texts(docs, field::title), (std::vector<std::string>(2, "New")));
  EXPECT_EQ(texts(docs, field::content), (std::vector<std::string>{"New", "first", "second"}));
  EXPECT_EQ(offset_of("s1"), offset);  // the callers move the offset

  write_rows(array{});
  added = full_reindex_session(state(), "s1", sessions_dir());
  ASSERT_TRUE(added) << added.error();
  EXPECT_FALSE(*added);
  EXPECT_TRUE(documents_of("s1").empty());
}

// Lines share a message document up to its text budget; a line longer than the budget has one
// of its own; an appended line joins the last document while that has room.
TEST_F(SessionIndexerTest, LinesShareMessageDocumentsUpToTheirTextBudget) {
  std::size_t const budget = session_indexer::kMessageDocumentBytes;
  std::string const part(budget * 2 / 5, 'x');
  std::string const whole(budget + 1, 'y');
  write_rows(array{row("s1", "T")});
  write_transcript("s1", line("m0", "user", part) + line("m1", "assistant", part) + line("m2", "user", part) +
                             line("m3", "tool", whole) + line("m4", "user", "short"));
  ASSERT_TRUE(index_all_sessions(state(), data_dir()));
  using Runs = std::vector<std::vector<std::string>>;
  EXPECT_EQ(runs_of("s1"), (Runs{{"m0", "m1"}, {"m2"}, {"m3"}, {"m4"}}));
  auto const docs = documents_of("s1");
  ASSERT_EQ(docs.size(), 5u);
  EXPECT_EQ(texts({docs[1]}, field::role), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(texts({docs[1]}, field::timestamp), (std::vector<std::string>{"t-m0", "t-m1"}));
  EXPECT_EQ(texts({docs[1]}, field::content), (std::vector<std::string>{part, part}));

  append_transcript("s1", line("m5", "assistant", "joins the last"));
  ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir()));
  EXPECT_EQ(runs_of("s1"), (Runs{{"m0", "m1"}, {"m2"}, {"m3"}, {"m4", "m5"}}));
  append_transcript("s1", line("m6", "user", whole) + line("m7", "user", "after it"));
  ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir()));
  EXPECT_EQ(runs_of("s1"), (Runs{{"m0", "m1"}, {"m2"}, {"m3"}, {"m4", "m5"}, {"m6"}, {"m7"}}));
  // A full tail takes nothing more.
  write_transcript("s2", line("n0", "user", whole));
  write_rows(array{row("s1", "T"), row("s2", "U")});
  ASSERT_TRUE(index_all_sessions(state(), data_dir()));
  append_transcript("s2", line("n1", "user", "next"));
  ASSERT_TRUE(reindex_session(state(), "s2", sessions_dir()));
  EXPECT_EQ(runs_of("s2"), (Runs{{"n0"}, {"n1"}}));
  EXPECT_EQ(offset_of("s2"), fsys::file_size(transcript("s2")));
}

// A transcript line padded (inside its object) to `size` bytes.
std::string padded(std::string const& id, std::string const& content, std::size_t size) {
  std::string text = SessionData::line(id, "user", content);
  EXPECT_LE(text.size(), size);
  text.insert(text.size() - 2, std::string(size - std::min(size, text.size()), ' '));
  return text;
}

// The three paths of a reindex and their fallbacks, from a session indexed by the full pass
// with offset 100.
TEST_F(SessionIndexerTest, AReindexTakesThePathItsOffsetAsksFor) {
  std::string const first = padded("m0", "start", 100);
  std::string const textless = "   \n" + line("m3", "tool", "");
  std::string const chinese = line("m1", "user", "索引");
  std::string const cut = chinese.substr(0, chinese.find("索") + 1);

  struct Case {
    char const* name;
    std::string appended;                  // after the first 100 bytes
    char const* row_title;                 // the title in sessions.json when reindexed
    std::uint64_t offset;                  // afterwards
    std::vector<std::string> message_ids;  // afterwards, title document left out
    char const* title;                     // of every document afterwards
    std::string perf;                      // a text the performance line holds
  };
  Case const cases[] = {
      {"complete line", padded("m1", "appended", 80), "T", 180, {"m0", "m1"}, "T",
       "sessionId=s1 sizeBytes=80 count=1 detail.blocked_reason=none"},
      {"partial line", padded("m1", "x", 70) + std::string(20, 'p'), "T", 170, {"m0", "m1"}, "T",
       "status=skipped sessionId=s1 sizeBytes=70 count=1 detail.blocked_reason=partial_line"},
      {"not json", "not json at all\n" + padded("m2", "later", 80), "T", 196, {"m0", "m2"}, "T",
       "sizeBytes=96 detail.reason=json_parse_error_full_reindex"},
      {"blank and textless lines", textless, "T", 100 + textless.size(), {"m0"}, "T",
       "count=0 detail.blocked_reason=none"},
      {"title changed too", padded("m1", "appended", 80), "Renamed", 180, {"m0", "m1"}, "Renamed",
       "sizeBytes=80 detail.reason=title_changed_full_reindex"},
      // The line with the cut character is left for the next run, which reads it whole once
      // the writer has finished the character (next test).
      {"cut character", cut, "T", 100, {"m0"}, "T",
       "detail.reason=utf8_boundary_fallback_full_reindex"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    write_rows(array{row("s1", "T")});
    write_transcript("s1", first);
    ASSERT_TRUE(session_indexer::delete_session(state(), "s1"));
    ASSERT_TRUE(index_all_sessions(state(), data_dir()));
    ASSERT_EQ(offset_of("s1"), 100u);

    append_transcript("s1", c.appended);
    write_rows(array{row("s1", c.row_title)});
    test_support::LogCapture log;
    auto done = reindex_session(state(), "s1", sessions_dir());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(offset_of("s1"), c.offset);
    auto docs = documents_of("s1");
    ASSERT_FALSE(docs.empty());
    EXPECT_EQ(docs[0].text(field::role), "title");
    auto ids = texts(docs, field::message_id);
    ids.erase(ids.begin());
    EXPECT_EQ(ids, c.message_ids);
    EXPECT_EQ(texts(docs, field::title), std::vector<std::string>(docs.size(), c.title));
    auto const perf = log.starting_with("[perf]");
    EXPECT_TRUE(std::ranges::any_of(perf, [&](std::string const& text) {
      return text.find("phase=search_reindex_incremental") != std::string::npos &&
             text.find(c.perf) != std::string::npos;
    })) << (perf.empty() ? std::string("no [perf] line") : perf.back());
  }
}

TEST_F(SessionIndexerTest, ACharacterCutByTheWriterIsIndexedOnceItsLineIsComplete) {
  write_rows(array{row("s1", "T")});
  write_transcript("s1", line("m0", "user", "start"));
  ASSERT_TRUE(index_all_sessions(state(), data_dir()));
  std::string const chinese = line("m1", "user", "索引");
  std::size_t const cut = chinese.find("索") + 1;
  append_transcript("s1", chinese.substr(0, cut));
  ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir()));
  append_transcript("s1", chinese.substr(cut));
  ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir()));
  EXPECT_EQ(texts(documents_of("s1"), field::message_id), (std::vector<std::string>{"s1_title", "m0", "m1"}));
  EXPECT_EQ(offset_of("s1"), fsys::file_size(transcript("s1")));
}

// A session read whole while the writer is half-way through its last line (the line feed
// not written yet): once the line is complete, the next reindex takes it in, whichever road
// read the session whole.
TEST_F(SessionIndexerTest, ALineStillBeingWrittenWhenTheSessionIsReadWholeIsIndexedOnceComplete) {
  std::string const unfinished = line("m1", "assistant", "finished later");
  std::size_t const cut = unfinished.find("later");
  struct Case {
    char const* name;
    std::function<void()> read_whole;
  };
  Case const cases[] = {
      {"the full pass", [&] { ASSERT_TRUE(index_all_sessions(state(), data_dir())); }},
      {"the full path of a reindex", [&] { ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir())); }},
      {"the fallback of a changed title",
       [&] {
         write_transcript("s1", line("m0", "user", "start"));
         ASSERT_TRUE(index_all_sessions(state(), data_dir()));
         append_transcript("s1", unfinished.substr(0, cut));
         write_rows(array{row("s1", "Renamed")});
         ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir()));
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(session_indexer::delete_session(state(), "s1"));
    write_rows(array{row("s1", "T")});
    write_transcript("s1", line("m0", "user", "start") + unfinished.substr(0, cut));
    c.read_whole();
    append_transcript("s1", unfinished.substr(cut) + line("m2", "user", "next"));
    auto done = reindex_session(state(), "s1", sessions_dir());
    ASSERT_TRUE(done) << done.error();
    auto ids = texts(documents_of("s1"), field::message_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"s1_title", "m0", "m1", "m2"}));
    EXPECT_EQ(offset_of("s1"), fsys::file_size(transcript("s1")));
  }
}

// A write cut short by a crash inside a character, with the next line appended after it: the
// transcript is no longer UTF-8 as a whole, but only the damaged line is lost (the sidecar
// passes over it too); the session's other messages stay findable, also those indexed before.
TEST_F(SessionIndexerTest, ALineCutInsideACharacterCostsThatLineOnly) {
  std::string const chinese = line("m1", "user", "索引");
  std::string const torn = chinese.substr(0, chinese.find("索") + 1) + line("m2", "user", "glued");
  struct Case {
    char const* name;
    bool indexed_before;  // the session was indexed before the damage was appended
  };
  for (auto const& c : {Case{"the full pass", false}, Case{"a reindex of the appended damage", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(session_indexer::delete_session(state(), "s1"));
    write_rows(array{row("s1", "T")});
    write_transcript("s1", line("m0", "user", "start"));
    if (c.indexed_before) {
      ASSERT_TRUE(index_all_sessions(state(), data_dir()));
    }
    append_transcript("s1", torn + line("m3", "user", "after"));
    if (c.indexed_before) {
      auto done = reindex_session(state(), "s1", sessions_dir());
      ASSERT_TRUE(done) << done.error();
    } else {
      ASSERT_TRUE(index_all_sessions(state(), data_dir()));
    }
    EXPECT_EQ(texts(documents_of("s1"), field::message_id), (std::vector<std::string>{"s1_title", "m0", "m3"}));
    EXPECT_EQ(offset_of("s1"), fsys::file_size(transcript("s1")));
  }
}

// A complete line that is not JSON never becomes one: the reindex that meets it says so and
// rebuilds the session in full, passing over that line, so that the lines after it, and
// every line appended later, are indexed.
TEST_F(SessionIndexerTest, AnUnparsableLineIsPassedOverByAFullReindex) {
  write_rows(array{row("s1", "T")});
  write_transcript("s1", line("m0", "user", "start"));
  ASSERT_TRUE(index_all_sessions(state(), data_dir()));
  std::uint64_t const offset = offset_of("s1");
  append_transcript("s1", "{broken\n" + line("m1", "user", "after"));
  {
    test_support::LogCapture log;
    ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir()));
    EXPECT_TRUE(log.contains("[search] incremental parse failed for session s1 at offset " + std::to_string(offset) +
                             ": "));
    EXPECT_TRUE(log.contains("detail.reason=json_parse_error_full_reindex"));
  }
  EXPECT_EQ(offset_of("s1"), fsys::file_size(transcript("s1")));

  append_transcript("s1", line("m2", "user", "later"));
  test_support::LogCapture log;
  ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir()));
  EXPECT_FALSE(log.contains("incremental parse failed"));
  EXPECT_EQ(texts(documents_of("s1"), field::message_id), (std::vector<std::string>{"s1_title", "m0", "m1", "m2"}));
  EXPECT_EQ(offset_of("s1"), fsys::file_size(transcript("s1")));
}

TEST_F(SessionIndexerTest, AReindexWithoutNewBytesRefreshesTheTitleDocumentOnly) {
  write_rows(array{row("s1", "Before")});
  write_transcript("s1", line("m0", "user", "start"));
  ASSERT_TRUE(index_all_sessions(state(), data_dir()));
  std::uint64_t const offset = offset_of("s1");

  object renamed = row("s1", "After");
  renamed["lastActiveAt"] = "2026-02-02T00:00:00Z";
  write_rows(array{renamed});
  test_support::LogCapture log;
  ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir()));
  auto docs = documents_of("s1");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].text(field::title), "After");
  EXPECT_EQ(docs[0].text(field::last_active_at), "2026-02-02T00:00:00Z");
  EXPECT_EQ(docs[1].text(field::title), "Before");  // message documents stay as they were
  EXPECT_EQ(offset_of("s1"), offset);
  EXPECT_TRUE(log.starting_with("[perf]").empty());

  // A row without a title refreshes with "(无标题)"; the next append sees the difference from
  // the full pass's "New Chat" and rebuilds the session.
  write_rows(array{object{{"id", "s1"}}});
  ASSERT_TRUE(session_indexer::delete_session(state(), "s1"));
  ASSERT_TRUE(index_all_sessions(state(), data_dir()));
  EXPECT_EQ(documents_of("s1")[0].text(field::title), "New Chat");
  append_transcript("s1", line("m1", "user", "more"));
  ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir()));
  // The rebuild is a full one, so it writes "New Chat" again: every append rebuilds this session.
  EXPECT_EQ(texts(documents_of("s1"), field::title), std::vector<std::string>(2, "New Chat"));
  EXPECT_TRUE(log.contains("detail.reason=title_changed_full_reindex"));
}

TEST_F(SessionIndexerTest, AReindexFollowsTheSessionOutOfViewAndBack) {
  write_rows(array{row("s1", "T")});
  write_transcript("s1", line("m0", "user", "start"));
  ASSERT_TRUE(index_all_sessions(state(), data_dir()));

  // Hidden: both the refresh and the append path remove it with its offset.
  object hidden = row("s1", "T");
  hidden["materializationState"] = "prepared";
  for (bool append : {false, true}) {
    write_rows(array{row("s1", "T")});
    ASSERT_TRUE(full_reindex_session(state(), "s1", sessions_dir()));
    session_indexer::write_session_offset(index_dir(), "s1", fsys::file_size(transcript("s1")));
    if (append) append_transcript("s1", line("m" + std::to_string(append), "user", "more"));
    write_rows(array{hidden});
    ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir()));
    EXPECT_TRUE(documents_of("s1").empty()) << append;
    EXPECT_EQ(offset_of("s1"), 0u);
  }

  // The file shrank below the offset: the full path, the offset set to the new length.
  write_rows(array{row("s1", "T")});
  ASSERT_TRUE(full_reindex_session(state(), "s1", sessions_dir()));
  session_indexer::write_session_offset(index_dir(), "s1", 10'000);
  write_transcript("s1", line("n0", "user", "replaced"));
  ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir()));
  EXPECT_EQ(texts(documents_of("s1"), field::message_id), (std::vector<std::string>{"s1_title", "n0"}));
  EXPECT_EQ(offset_of("s1"), fsys::file_size(transcript("s1")));

  // The transcript is gone but the row remains: rebuilt from the row alone, no offset.
  fsys::remove(transcript("s1"));
  ASSERT_TRUE(reindex_session(state(), "s1", sessions_dir()));
  EXPECT_EQ(texts(documents_of("s1"), field::message_id), std::vector<std::string>{"s1_title"});
  EXPECT_EQ(offset_of("s1"), 0u);
}

// A pass over 2,000 sessions killed part-way, then a restart: every title and every session's
// lines with text are in the index exactly once (a session's few short lines share one
// message document).
TEST_F(SessionIndexerTest, APassKilledPartWayLeavesNothingLostOrDoubled) {
  constexpr int kSessions = 2000;
  array rows;
  for (int i = 0; i < kSessions; ++i) {
    std::string const id = "s" + std::to_string(i);
    rows.push_back(row(id, "Session " + std::to_string(i)));
    std::string text;
    for (int j = 0; j < 1 + i % 2; ++j) text += line(id + "-" + std::to_string(j), "user", "words " + id);
    text += line(id + "-empty", "tool", "");
    write_transcript(id, text);
  }
  write_rows(rows);

  // The index folder is watched from before the child opens it; the kill follows the first
  // write the pass makes to it, so it lands inside the pass's commit.
  fsys::create_directories(index_dir());
  quillop::fs::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto opened = SessionIndexState::open(index_dir());
    char const byte = 1;
    [[maybe_unused]] auto written = ::write(ready[1], &byte, 1);
    if (opened) [[maybe_unused]] auto added = index_all_sessions(**opened, data_dir());
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_GE(::inotify_add_watch(watch.get(), index_dir().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO), 0);
  pollfd wait_for_write{watch.get(), POLLIN, 0};
  // Bounded so that a pass that never writes cannot hang the test; it is killed either way.
  EXPECT_EQ(::poll(&wait_for_write, 1, 20'000), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));

  auto index = SessionIndex::create(index_dir(), data_dir(), index_all_sessions);
  ASSERT_TRUE(index) << index.error();
  auto added = (*index)->index_all_sessions();
  ASSERT_TRUE(added) << added.error();
  auto count = (*index)->doc_count();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2u * kSessions);
  added = (*index)->index_all_sessions();
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 0u);
  EXPECT_EQ((*index)->doc_count().value_or(0), 2u * kSessions);
}

}  // namespace
}  // namespace quillop::search::testing

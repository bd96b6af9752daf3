// Session search over an index built by the full pass: one hit per visible session, its
// snippet and highlights, the counts, refused queries, and recovery from a damaged index.

#include "session_indexer_support.hpp"

#include "json/json.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillop::search::testing {
namespace {

namespace fsys = std::filesystem;
using boost::json::array;
using boost::json::object;
using session_indexer::index_all_sessions;

class SessionSearchTest : public SessionData {
 protected:
  std::expected<SessionSearchResult, std::string> search(std::string_view query, std::size_t limit = 20) {
    return session_indexer::search(state(), data_dir(), query, limit);
  }
  void index() {
    auto added = index_all_sessions(state(), data_dir());
    ASSERT_TRUE(added) << added.error();
  }
};

// A capital sigma lower-cases to a final or an inner one by what follows it: a Greek word
// glued to the next by punctuation is still found by the word alone, and by the compound typed
// in either case.
TEST_F(SessionSearchTest, FindsEnglishAndChineseWordsWithTheirSnippets) {
  write_rows(array{row("en", "Planning"), row("zh", "数据库"), row("caps", "Notes"), row("lower", "Notes")});
  write_transcript("en", line("m1", "user", "We need to refactor the parser before Friday"));
  write_transcript("zh", line("m2", "user", "我们需要优化数据库索引的性能"));
  write_transcript("caps", line("c1", "user", "see ΛΟΓΟΣ.TXT here"));
  write_transcript("lower", line("l1", "user", "see δρόμος.md here"));
  index();

  struct Case {
    char const* query;
    char const* session;
    char const* snippet;
    std::vector<Highlight> highlights;
  };
  Case const cases[] = {
      {"refactor", "en", "...need to refactor the parser before...", {{11, 19}}},
      {"REFACTOR", "en", "...need to refactor the parser before...", {{11, 19}}},
      {"索引", "zh", "我们需要优化数据库索引的性能", {{9, 11}}},
      {"λογος", "caps", "...ΛΟΓΟΣ.TXT...", {{3, 8}}},
      {"ΛΟΓΟΣ", "caps", "...ΛΟΓΟΣ.TXT...", {{3, 8}}},
      {"ΔΡΌΜΟΣ.MD", "lower", "...δρόμος.md...", {{3, 12}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = search(c.query);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->hits.size(), 1u);
    auto const& hit = found->hits[0];
    EXPECT_EQ(hit.session_id, c.session);
    EXPECT_EQ(hit.match_type, "content");
    EXPECT_EQ(hit.snippet, c.snippet);
    EXPECT_EQ(hit.snippet_highlights, c.highlights);
    EXPECT_EQ(hit.matched_role, "user");
    EXPECT_EQ(hit.agent_dir, "/agents/a");
    EXPECT_EQ(hit.last_active_at, "2026-01-02T03:04:05Z");
    EXPECT_EQ(hit.source, "desktop");
    EXPECT_EQ(hit.turn_count, 2u);
    EXPECT_EQ(found->total_count, 1u);
  }
}

TEST_F(SessionSearchTest, ASessionMatchingEverywhereIsOneHitFromItsBestDocument) {
  write_rows(array{row("s1", "Über Foo")});
  write_transcript("s1", line("m1", "user", "foo one") + line("m2", "assistant", "foo two") +
                             line("m3", "user", "foo three"));
  index();
  auto found = search("foo");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_EQ(found->total_count, 1u);
  auto const& hit = found->hits[0];
  // The title's boost puts the title document first.
  EXPECT_EQ(hit.match_type, "title");
  EXPECT_EQ(hit.snippet, std::nullopt);
  EXPECT_TRUE(hit.snippet_highlights.empty());
  EXPECT_EQ(hit.matched_role, std::nullopt);
  EXPECT_EQ(hit.title_highlights, (std::vector<Highlight>{{5, 8}}));
  EXPECT_GT(hit.score, 0.0f);
}

// The lines of a short session share one document: a hit shows the line that holds the
// query's first text, else one that holds any of them; a phrase never runs across two lines.
TEST_F(SessionSearchTest, AHitShowsTheLineOfItsDocumentThatHoldsTheQuery) {
  write_rows(array{row("s1", "Notes")});
  write_transcript("s1", line("m1", "user", "alpha beta") + line("m2", "assistant", "gamma zeta") +
                             line("m3", "tool", "zeta again"));
  index();
  ASSERT_EQ(documents_of("s1").size(), 2u);
  struct Case {
    char const* query;
    std::optional<std::string> role;  // none: no hit
    std::optional<std::string> snippet;
  };
  Case const cases[] = {
      {"zeta", "assistant", "...zeta"},
      {"again", "tool", "...again"},
      {"\"zeta again\"", "tool", "zeta again"},
      {"omega beta", "user", std::nullopt},  // the first text is in no line: no snippet
      {"\"beta gamma\"", std::nullopt, std::nullopt},
      {"\"zeta zeta\"", std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = search(c.query);
    ASSERT_TRUE(found) << found.error();
    if (!c.role) {
      EXPECT_TRUE(found->hits.empty());
      continue;
    }
    ASSERT_EQ(found->hits.size(), 1u);
    EXPECT_EQ(found->hits[0].match_type, "content");
    EXPECT_EQ(found->hits[0].matched_role, c.role);
    EXPECT_EQ(found->hits[0].snippet, c.snippet);
  }
}

TEST_F(SessionSearchTest, CountsEverySessionAmongTheCandidatesButAnswersAtMostTheLimit) {
  array rows;
  for (int i = 0; i < 5; ++i) {
    std::string const id = "s" + std::to_string(i);
    rows.push_back(row(id, "Session"));
    write_transcript(id, line(id + "m", "user", "needle in session " + id));
  }
  object hidden = row("hidden", "Session");
  hidden["materializationState"] = "prepared";
  rows.push_back(hidden);
  write_transcript("hidden", line("hm", "user", "needle hidden"));
  rows.push_back(row("gone", "Session"));
  write_transcript("gone", line("gm", "user", "needle gone"));
  write_rows(rows);
  index();

  // Marked hidden or dropped from the list after indexing: never answered, never counted.
  rows.pop_back();
  rows.push_back(row("late", "Session"));
  object late_hidden = row("s4", "Session");
  late_hidden["systemMaintenanceKind"] = "memory_gardener";
  rows.at(4) = late_hidden;
  // A later row with the same id does not change the first one's verdict.
  rows.push_back(row("s4", "Session"));
  write_rows(rows);

  struct Case {
    std::size_t limit;
    std::size_t hits;
    std::uint64_t total;
  };
  for (auto const& c : {Case{2, 2, 4}, Case{20, 4, 4}, Case{0, 0, 0}}) {
    auto found = search("needle", c.limit);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->hits.size(), c.hits) << c.limit;
    EXPECT_EQ(found->total_count, c.total) << c.limit;
    for (auto const& hit : found->hits) {
      EXPECT_NE(hit.session_id, "hidden");
      EXPECT_NE(hit.session_id, "gone");
      EXPECT_NE(hit.session_id, "s4");
    }
  }
}

TEST_F(SessionSearchTest, AnswersNothingWithoutAReadableSessionList) {
  write_rows(array{row("s1", "Title")});
  write_transcript("s1", line("m1", "user", "needle"));
  index();
  for (char const* content : {"", "not json", "{\"id\":\"s1\"}"}) {
    test_support::write_file(data_dir() / "sessions.json", content);
    auto found = search("needle");
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->hits.empty()) << content;
    EXPECT_EQ(found->total_count, 0u) << content;
  }
  // With a byte-order mark it reads normally.
  test_support::write_file(data_dir() / "sessions.json", "\xEF\xBB\xBF" + json::serialize(array{row("s1", "Title")}));
  EXPECT_EQ(search("needle")->hits.size(), 1u);
}

TEST_F(SessionSearchTest, QueriesBeyondSingleWords) {
  write_rows(array{row("a", "Alpha"), row("b", "Beta")});
  write_transcript("a", line("a1", "user", "quick brown fox"));
  write_transcript("b", line("b1", "user", "brown quick dog"));
  index();
  struct Case {
    char const* query;
    std::vector<std::string> sessions;  // sorted
  };
  Case const cases[] = {
      {"\"quick brown\"", {"a"}},
      {"brown -fox", {"b"}},
      {"brown AND -fox", {"b"}},
      {"-fox AND brown", {"b"}},
      {"brown OR -fox", {"b"}},
      {"+fox brown", {"a"}},
      {"fox OR dog", {"a", "b"}},
      {"title:beta", {"b"}},
      {"-fox", {}},  // excluded words alone find nothing
      {"foo bar", {}},
  };
  for (auto const& c : cases) {
    auto found = search(c.query);
    ASSERT_TRUE(found) << c.query << ": " << found.error();
    std::vector<std::string> sessions;
    for (auto const& hit : found->hits) sessions.push_back(hit.session_id);
    std::ranges::sort(sessions);
    EXPECT_EQ(sessions, c.sessions) << c.query;
  }
  // The first piece of the query is absent from the message: a hit without a snippet.
  auto found = search("foo fox");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_EQ(found->hits[0].snippet, std::nullopt);
}

// Quotes are query syntax: a quoted phrase, one piece or Chinese, gets its snippet and its
// highlight as the text between the quotes; glued and Chinese neighbours do not hide it.
TEST_F(SessionSearchTest, QuotedPhrasesAreFoundWithTheirSnippets) {
  write_rows(array{row("en", "Planning"), row("zh", "训练")});
  write_transcript("en", line("m1", "user", "see window.zephyrine lattice in config.yaml"));
  write_transcript("zh", line("m2", "user", "服务器用GPU加速训练模型"));
  index();
  struct Case {
    char const* query;
    char const* session;
    char const* snippet;
    std::vector<Highlight> highlights;
  };
  Case const cases[] = {
      {"\"zephyrine lattice\"", "en", "...window.zephyrine lattice in...", {{10, 27}}},
      {"yaml", "en", "...window.zephyrine lattice in config.yaml", {{38, 42}}},
      {"\"yaml\"", "en", "...window.zephyrine lattice in config.yaml", {{38, 42}}},
      {"\"用GPU加速训练\"", "zh", "服务器用GPU加速训练模型", {{3, 11}}},
      {"用GPU加速训练", "zh", "服务器用GPU加速训练模型", {{3, 11}}},
      {"+\"config.yaml\" -nothing", "en", "...window.zephyrine lattice in config.yaml", {{31, 42}}},
      // A phrase of blanks, or an empty one, asks for nothing: no blank is highlighted and the
      // snippet is cut around the words the query does ask for.
      {"\"zephyrine lattice\" \" \"", "en", "...window.zephyrine lattice in...", {{10, 27}}},
      {"\" \" yaml", "en", "...window.zephyrine lattice in config.yaml", {{38, 42}}},
      {"\"\" yaml", "en", "...window.zephyrine lattice in config.yaml", {{38, 42}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = search(c.query);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->hits.size(), 1u);
    EXPECT_EQ(found->hits[0].session_id, c.session);
    EXPECT_EQ(found->hits[0].snippet, c.snippet);
    EXPECT_EQ(found->hits[0].snippet_highlights, c.highlights);
  }
}

// A phrase finds its words however they are spaced, cased or glued by punctuation: the hit
// shows the text that stands for it, in the snippet and in the title, as typed or not.
TEST_F(SessionSearchTest, APhraseFoundInOtherSpacingShowsTheTextThatMatched) {
  write_rows(array{row("comma", "Notes"), row("blanks", "Notes"), row("line", "Notes"), row("glued", "Notes"),
                   row("second", "Notes"), row("title", "Plan: Lumen, Quartz"), row("sigma", "Notes")});
  write_transcript("comma", line("c1", "user", "gamma Alpha, beta delta"));
  write_transcript("blanks", line("b1", "user", "gamma Kappa  THETA delta"));
  write_transcript("line", line("l1", "user", "gamma omicron\nrho delta"));
  write_transcript("glued", line("g1", "user", "gamma tau.upsilon delta"));
  write_transcript("second", line("s1", "user", "nothing to see") + line("s2", "assistant", "then Chi; psi again"));
  write_transcript("title", line("t1", "user", "unrelated words"));
  write_transcript("sigma", line("g1", "user", "see ΟΔΟΣ ΚΑΙ here"));
  index();
  struct Case {
    char const* query;
    char const* session;
    char const* match_type;
    std::optional<std::string> role;
    std::optional<std::string> snippet;
    std::vector<Highlight> snippet_highlights;
    std::vector<Highlight> title_highlights;
  };
  Case const cases[] = {
      {"\"alpha beta\"", "comma", "content", "user", "...Alpha, beta...", {{3, 14}}, {}},
      {"\"kappa theta\"", "blanks", "content", "user", "...Kappa  THETA...", {{3, 15}}, {}},
      {"\"omicron rho\"", "line", "content", "user", "...omicron\nrho...", {{3, 14}}, {}},
      {"\"tau upsilon\"", "glued", "content", "user", "...tau.upsilon...", {{3, 14}}, {}},
      {"\"chi psi\"", "second", "content", "assistant", "...Chi; psi...", {{3, 11}}, {}},
      {"\"lumen quartz\"", "title", "title", std::nullopt, std::nullopt, {}, {{6, 19}}},
      // Lower-cased whole, the typed compound has an inner sigma where its word ends in a final one.
      {"\"ΟΔΟΣ'ΚΑΙ\"", "sigma", "content", "user", "...ΟΔΟΣ ΚΑΙ...", {{3, 11}}, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = search(c.query);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->hits.size(), 1u);
    auto const& hit = found->hits[0];
    EXPECT_EQ(hit.session_id, c.session);
    EXPECT_EQ(hit.match_type, c.match_type);
    EXPECT_EQ(hit.matched_role, c.role);
    EXPECT_EQ(hit.snippet, c.snippet);
    EXPECT_EQ(hit.snippet_highlights, c.snippet_highlights);
    EXPECT_EQ(hit.title_highlights, c.title_highlights);
  }
}

// Code, paths and command lines are searched as text: no refusal, and the message found.
TEST_F(SessionSearchTest, CodeLikeQueriesFindTheirText) {
  write_rows(array{row("code", "Code"), row("other", "Other")});
  write_transcript("code", line("c1", "user", "call fetch() and foo::bar::baz() from http://x.example/api/v2 with -v --verbose flag"));
  write_transcript("other", line("o1", "user", "nothing like that here"));
  index();
  for (char const* query : {"fetch()", "foo::bar::baz()", "http://x.example/api/v2", "-v --verbose flag", "\"-v --verbose flag\"",
                            "(fetch", "baz())", "x.example AND"}) {
    auto found = search(query);
    ASSERT_TRUE(found) << query << ": " << found.error();
    ASSERT_EQ(found->hits.size(), 1u) << query;
    EXPECT_EQ(found->hits[0].session_id, "code") << query;
  }
}

// A lone term typed with punctuation finds the term wherever it stands; the snippet shows the
// text the term stands in when the message never spells the query, and the query's own text
// when it does.
TEST_F(SessionSearchTest, ATermTypedWithPunctuationShowsTheTextItWasFoundBy) {
  write_rows(array{row("spaced", "Notes"), row("exact", "Notes")});
  write_transcript("spaced", line("s1", "user", "we call fetch () here"));
  write_transcript("exact", line("e1", "user", "fetch data, then fetch() again"));
  index();
  auto found = search("fetch()");
  ASSERT_TRUE(found) << found.error();
  std::map<std::string, SessionSearchHit> by_session;
  for (auto const& hit : found->hits) by_session.emplace(hit.session_id, hit);
  ASSERT_EQ(by_session.size(), 2u);
  auto const& spaced = by_session.at("spaced");
  EXPECT_EQ(spaced.snippet, "...call fetch ()...");
  EXPECT_EQ(spaced.snippet_highlights, (std::vector<Highlight>{{8, 13}}));
  auto const& exact = by_session.at("exact");
  EXPECT_EQ(exact.snippet, "...data, then fetch()...");
  EXPECT_EQ(exact.snippet_highlights, (std::vector<Highlight>{{14, 21}}));
}

TEST_F(SessionSearchTest, RefusedQueriesRebuildNothing) {
  write_rows(array{row("s1", "Title")});
  index();
  close_state();
  auto index = SessionIndex::create(index_dir(), data_dir(), index_all_sessions);
  ASSERT_TRUE(index) << index.error();
  test_support::LogCapture log;
  for (char const* query : {"message_count:3", "\"abc"}) {
    auto found = session_indexer::search(**index, query, 20);
    ASSERT_FALSE(found) << query;
    EXPECT_TRUE(found.error().starts_with("Query parse error: ")) << found.error();
  }
  EXPECT_FALSE(log.contains("rebuilding derived index"));
}

TEST_F(SessionSearchTest, ADamagedIndexIsRebuiltAndTheSearchAnswered) {
  // Enough postings that the search must read the damaged table rather than a cached block.
  array rows;
  for (int i = 0; i < 200; ++i) {
    std::string const id = "s" + std::to_string(i);
    rows.push_back(row(id, "Title"));
    write_transcript(id, line(id + "m", "user", "needle w" + std::to_string(i)));
  }
  write_rows(rows);
  index();
  close_state();
  auto index = SessionIndex::create(index_dir(), data_dir(), index_all_sessions);
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE(session_indexer::search(**index, "w1", 20));

  // Garbage over the postings table while the index is open, as a torn write leaves it.
  fsys::path const postings = index_dir() / "postlist.glass";
  ASSERT_TRUE(fsys::exists(postings));
  {
    std::ofstream out(postings, std::ios::binary | std::ios::in | std::ios::out);
    out << std::string(fsys::file_size(postings), '\x5a');
  }
  test_support::LogCapture log;
  auto found = session_indexer::search(**index, "w199", 20);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_EQ(found->hits[0].session_id, "s199");
  EXPECT_EQ(log.count(log::LogLevel::warn,
                      "[search] Session index corruption detected during session search; rebuilding derived index"),
            1u);
  EXPECT_EQ((*index)->doc_count().value_or(0), 400u);
}

// Searches while the watcher's reindexes commit one after another: a candidate replaced in
// between (an appended line rewrites its session's last message document) is no match any
// more, and no search fails for it.
TEST_F(SessionSearchTest, ASearchWhileSessionsAreReindexedNeverFails) {
  array rows;
  for (int i = 0; i < 20; ++i) {
    std::string const id = "s" + std::to_string(i);
    rows.push_back(row(id, "T"));
    std::string text;
    for (int j = 0; j < 3; ++j) text += line(id + "-" + std::to_string(j), "user", "alpha words " + std::to_string(j));
    write_transcript(id, text);
  }
  write_rows(rows);
  index();
  // Long lines, so that each commit rewrites many of the index's blocks.
  std::string filler;
  for (int w = 0; w < 400; ++w) filler += " word" + std::to_string(w);
  std::atomic<bool> done = false;
  std::thread reindexing([&] {
    for (int k = 0; k < 200; ++k) {
      std::string const id = "s" + std::to_string(k % 20);
      append_transcript(id, line(id + "-x" + std::to_string(k), "user", "alpha more" + filler));
      auto reindexed = session_indexer::reindex_session(state(), id, sessions_dir());
      EXPECT_TRUE(reindexed) << reindexed.error();
    }
    done = true;
  });
  std::uint64_t failed = 0;
  std::string last_error;
  while (!done) {
    auto found = search("alpha", 50);
    if (!found) {
      ++failed;
      last_error = found.error();
    }
  }
  reindexing.join();
  EXPECT_EQ(failed, 0u) << failed << " searches failed, the last with: " << last_error;
  auto found = search("alpha", 50);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->total_count, 20u);
}

}  // namespace
}  // namespace quillop::search::testing

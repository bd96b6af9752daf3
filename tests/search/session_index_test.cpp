/*
 * Checks how the session index opens, wipes itself on a schema change and recovers from damage,
 * each time on a scratch folder. The open tests prepare files by hand and then call
 * `SessionIndexState::open`. The recovery tests build a `SessionIndex` with a refill callback,
 * then damage its table on disk or return an error that carries the corruption marker from inside
 * `with_recovery`. Document counts, the number of refills and the captured log together tell a
 * rebuilt index from an untouched one.
 */
#include "search/session_index.hpp"

#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace quillop::search {
namespace {

namespace f = session_field;
using test_support::LogCapture;
using test_support::ScratchDir;

TEST(SchemaVersion, ParsesTheStoredText) {
  struct Case {
    char const* text;
    std::optional<std::uint32_t> version;
  };
  // Blanks around the number, a single plus and leading zeros are accepted. The largest 32-bit
  // value, 4294967295, still parses, while one more overflows and gives no version, just like text
  // that is not a number.
  Case const cases[] = {
      {"3", 3},          {" 3\n", 3},   {"+3", 3},         {"03", 3},          {"4294967295", 4294967295u},
      {"4294967296", {}}, {"-3", {}},   {"3.0", {}},       {"", {}},           {" ", {}},
      {"++3", {}},       {"3a", {}},    {"+", {}},
  };
  // The text is printed in quotes so that a failing empty or blank case can be recognised.
  for (auto const& c : cases) EXPECT_EQ(session_indexer::parse_schema_version(c.text), c.version) << '"' << c.text << '"';
}

// Commits a single title document. The assertion leaves just this helper when it fails, so a
// caller carries on with the test already marked as failed.
void add_title(SessionIndexState& state, std::string const& session) {
  auto written = state.index().write(
      [&](store::Batch& batch) -> std::expected<void, std::string> {
        StoredDocument doc(f::count);
        doc.set_text(f::session_id, session);
        doc.set_text(f::role, "title");
        doc.set_text(f::title, "title of " + session);
        batch.add(doc);
        return {};
      },
      "Failed to commit session index");
  ASSERT_TRUE(written.has_value()) << written.error();
}

// Both results are used unchecked, so this needs an open index that can be read.
std::uint64_t documents_in(SessionIndexState& state) {
  return *state.index().searcher("count")->doc_count("count");
}

class SessionIndexOpen : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return scratch_.path() / "sessions"; }
  // An index with one document and a file of ours beside it, then closed.
  void make_index() {
    auto state = SessionIndexState::open(dir());
    ASSERT_TRUE(state.has_value()) << state.error();
    add_title(**state, "old");
    // This file is not part of the search tables, so it shows whether a wipe takes the whole
    // folder or just the documents.
    std::filesystem::create_directories(dir() / "offsets");
    test_support::write_file(dir() / "offsets" / "old.offset", "12");
  }
  ScratchDir scratch_;
};

// Each case starts from an index of the current version, swaps its version file and opens it
// again. Text that parses to 7, such as " 7\n", keeps the one document. "6" is reported as Some(6)
// and "-3" as None, and both leave an empty index.
TEST_F(SessionIndexOpen, SchemaVersionDecidesTheWipe) {
  struct Case {
    char const* name;
    std::optional<std::string> version_file;  // none: no file
    std::optional<std::string> warned;         // the stored version as shown; none: no wipe
  };
  Case const cases[] = {
      {"current", "7", {}},
      {"blank before and line end after", " 7\n", {}},
      {"plus sign", "+7", {}},
      {"leading zero", "07", {}},
      {"parts lower-cased with their whole word", "6", "Some(6)"},
      {"words in parts at five separators only", "5", "Some(5)"},
      {"one document per message", "4", "Some(4)"},
      {"the analysis before compounds and bigrams", "3", "Some(3)"},
      {"older", "2", "Some(2)"},
      {"minus sign", "-3", "None"},
      {"decimal point", "3.0", "None"},
      {"empty", "", "None"},
      {"missing", std::nullopt, "None"},
  };
  for (auto const& c : cases) {
    // The state opened by the previous case is gone by now, as it was local to the loop body, so
    // its folder can be removed and built anew.
    std::filesystem::remove_all(dir());
    make_index();
    // Opening the index in `make_index` has already written a current version file. Without this
    // removal the "missing" case would find that one.
    std::filesystem::remove(dir() / ".schema_version");
    if (c.version_file) test_support::write_file(dir() / ".schema_version", *c.version_file);
    // The capture starts after the preparation, so the counts below cover the second open.
    LogCapture log;
    auto state = SessionIndexState::open(dir());
    ASSERT_TRUE(state.has_value()) << c.name << ": " << state.error();
    std::string const warning = c.warned ? "[search] Session index schema version mismatch (stored=" + *c.warned +
                                               ", current=7), rebuilding"
                                         : "";
    if (c.warned) {
      EXPECT_EQ(log.count(log::LogLevel::warn, warning), 1u) << c.name;
      EXPECT_EQ(documents_in(**state), 0u) << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir() / "offsets")) << c.name;
    } else {
      EXPECT_FALSE(log.contains("schema version mismatch")) << c.name;
      EXPECT_EQ(documents_in(**state), 1u) << c.name;
      EXPECT_TRUE(std::filesystem::exists(dir() / "offsets" / "old.offset")) << c.name;
    }
    // The file is put into plain form even when nothing was wiped: "+7" and "07" also end up as
    // "7".
    EXPECT_EQ(test_support::read_file(dir() / ".schema_version"), "7") << c.name;
  }
}

// An old version alone is no reason to wipe: there must be an index that it describes. The
// folder's other contents stay, and the version file is brought up to date.
TEST_F(SessionIndexOpen, AVersionFileWithoutAnIndexWipesNothing) {
  std::filesystem::create_directories(dir());
  test_support::write_file(dir() / ".schema_version", "2");
  test_support::write_file(dir() / "keep.txt", "x");
  LogCapture log;
  auto state = SessionIndexState::open(dir());
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_FALSE(log.contains("schema version mismatch"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "keep.txt"));
  EXPECT_EQ(test_support::read_file(dir() / ".schema_version"), "7");
}

// A plain file in the folder's place must come back as an error value. Just the start of the
// message is compared, as the rest depends on the system.
TEST_F(SessionIndexOpen, AFileWhereTheFolderShouldBe) {
  test_support::write_file(dir(), "not a folder");
  auto state = SessionIndexState::open(dir());
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(state.error().starts_with("Failed to create session index dir: ")) << state.error();
}

TEST(ResetSessionIndexDir, RemovesWhateverIsThere) {
  ScratchDir scratch;
  // A path with nothing there counts as already reset, so callers need not check first.
  EXPECT_TRUE(session_indexer::reset_session_index_dir(scratch / "nothing").has_value());
  std::filesystem::create_directories(scratch / "folder" / "deep");
  test_support::write_file(scratch / "folder" / "deep" / "f", "x");
  EXPECT_TRUE(session_indexer::reset_session_index_dir(scratch / "folder").has_value());
  EXPECT_FALSE(std::filesystem::exists(scratch / "folder"));
  test_support::write_file(scratch / "file", "x");
  EXPECT_TRUE(session_indexer::reset_session_index_dir(scratch / "file").has_value());
  std::filesystem::create_directories(scratch / "target");
  std::filesystem::create_directory_symlink(scratch / "target", scratch / "link");
  EXPECT_TRUE(session_indexer::reset_session_index_dir(scratch / "link").has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(scratch / "link"));
  EXPECT_TRUE(std::filesystem::exists(scratch / "target"));  // a link is removed, not followed
  // A path below a plain file cannot be inspected. That has to be an error, and must not be taken
  // for the missing folder that succeeds above.
  test_support::write_file(scratch / "plain", "x");
  auto blocked = session_indexer::reset_session_index_dir(scratch / "plain" / "below");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("Failed to inspect corrupt session index: ")) << blocked.error();
}

// Overwrites the index's posting table with garbage of the same size, as a torn disk write
// would leave it, or cuts it short.
void damage_postlist(std::filesystem::path const& dir, bool truncate) {
  // This is a table file of Xapian's glass backend. The existence check makes the tests fail
  // clearly if the storage layout changes, instead of damaging nothing.
  auto const table = dir / "postlist.glass";
  ASSERT_TRUE(std::filesystem::exists(table));
  auto const size = std::filesystem::file_size(table);
  if (truncate) {
    std::filesystem::resize_file(table, size / 2);
    return;
  }
  // Opening for both reading and writing keeps the present contents and length, where writing
  // alone would first cut the file to zero.
  std::ofstream out(table, std::ios::binary | std::ios::in | std::ios::out);
  out << std::string(size, '\x5a');
}

// Starts each test with 3000 documents, while the refill callback writes a single one. A count of
// 1 therefore means rebuilt and refilled, and 0 means rebuilt without a refill.
class SessionIndexRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // A rebuild calls the refill only if this file exists, so it has to be in place before a test
    // causes damage.
    test_support::write_file(scratch_ / "sessions.json", "[]");
    auto created = SessionIndex::create(scratch_.path() / "search_index" / "sessions", scratch_.path(),
                                        [this](SessionIndexState& state, std::filesystem::path const& data_dir)
                                            -> std::expected<std::uint64_t, std::string> {
                                          // The callback must be given the data folder passed to
                                          // `create`, not the index folder.
                                          EXPECT_EQ(data_dir, scratch_.path());
                                          ++refills_;
                                          add_title(state, "refilled");
                                          return 1;
                                        });
    ASSERT_TRUE(created.has_value()) << created.error();
    index_ = *created;
    fill();
  }

  // Enough documents that the posting table has many blocks, most of them not in any
  // handle's cache: a word searched for the first time is read from the disk.
  void fill() {
    auto written = index_->with_recovery<int>("test", [](SessionIndexState& state) -> std::expected<int, std::string> {
      auto done = state.index().write(
                 [](store::Batch& batch) -> std::expected<void, std::string> {
                   for (int i = 0; i < 3000; ++i) {
                     StoredDocument doc(f::count);
                     doc.set_text(f::session_id, "s" + std::to_string(i));
                     doc.set_text(f::role, "user");
                     // Document 2987 holds "title w2987 x20909". Each w word belongs to one
                     // document, so a search for it counts 1, while "title" is in all of them.
                     doc.set_text(f::content, "title w" + std::to_string(i) + " x" + std::to_string(i * 7));
                     batch.add(doc);
                   }
                   return {};
                 },
                 "Failed to commit session index");
      // The error text is passed on unchanged, because `with_recovery` looks for the corruption
      // marker in it.
      if (!done) return std::unexpected(done.error());
      return 0;
    });
    ASSERT_TRUE(written.has_value()) << written.error();
  }

  // The number of documents that hold `word`, their stored fields read.
  std::expected<std::uint64_t, std::string> search_for(std::string const& word) {
    // The operation may be run again after a failure, so it builds its query and searcher inside
    // the lambda and keeps nothing from an earlier run.
    return index_->with_recovery<std::uint64_t>("session search", [&](SessionIndexState& state) -> std::expected<std::uint64_t, std::string> {
      auto query = parse_query(word, session_schema(), {{"title", 3.0}, {"content", 1.0}});
      auto searcher = state.index().searcher("Search error");
      if (!searcher) return std::unexpected(searcher.error());
      // The limit is above the number of documents these tests store, so the size of the result is
      // a true count and not a cap.
      auto top = searcher->top(*query, 5000, "Search error");
      if (!top) return std::unexpected(top.error());
      // Reading the stored fields makes damage outside the posting table show up as an error too.
      for (auto const& hit : *top)
        if (auto doc = searcher->document(hit.id, "Doc retrieval error"); !doc) return std::unexpected(doc.error());
      return top->size();
    });
  }

  // Declared first and so destroyed last: the index is released before the scratch folder it was
  // opened in.
  ScratchDir scratch_;
  std::shared_ptr<SessionIndex> index_;
  std::atomic<int> refills_ = 0;
};

TEST_F(SessionIndexRecovery, DamageWhileRunningRebuildsAndAnswers) {
  for (bool truncate : {true, false}) {
    SCOPED_TRACE(truncate ? "truncated" : "overwritten");
    refills_ = 0;
    // A search before the damage proves that the index works and that its handles are already in
    // use when the file changes beneath them.
    ASSERT_EQ(search_for("w1").value_or(0), 1u);
    damage_postlist(index_->index_dir(), truncate);
    LogCapture log;
    // This word has not been searched before, so its postings have to come from the damaged file
    // and not from a cache.
    auto found = search_for("w2987");
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, 0u);  // the rebuilt index holds what the refill put there
    // The fallback value 9 can never equal the expected 1, so a failed search cannot pass as a
    // match.
    EXPECT_EQ(search_for("refilled").value_or(9), 1u);
    // One refill for two searches: the second found a healthy index and did not rebuild again.
    EXPECT_EQ(refills_, 1);
    EXPECT_EQ(log.count(log::LogLevel::warn,
                        "[search] Session index corruption detected during session search; rebuilding derived index"),
              1u);
    EXPECT_EQ(*index_->doc_count(), 1u);
    // The rebuild left one document, so the index is filled again to give the next kind of damage
    // a large table to hit.
    fill();
  }
}

// Ordinary errors, such as a bad query, must not cost the user the index: without the marker there
// is no rebuild, no warning and no refill.
TEST_F(SessionIndexRecovery, AnErrorWithoutTheMarkerIsReturnedAsItIs) {
  LogCapture log;
  auto refused = index_->with_recovery<int>("session search", [](SessionIndexState&) -> std::expected<int, std::string> {
    return std::unexpected(std::string("Query parse error: Field does not exist: 'nosuch'"));
  });
  EXPECT_EQ(refused.error(), "Query parse error: Field does not exist: 'nosuch'");
  EXPECT_FALSE(log.contains("corruption detected"));
  EXPECT_EQ(refills_, 0);
}

TEST_F(SessionIndexRecovery, WithoutSessionsJsonTheRebuildIndexesNothing) {
  std::filesystem::remove(scratch_ / "sessions.json");
  int runs = 0;
  auto outcome = index_->with_recovery<int>("session delete", [&](SessionIndexState&) -> std::expected<int, std::string> {
    // The first two runs report corruption and the third succeeds, so the returned 3 also proves
    // how often the operation ran.
    if (++runs <= 2) return std::unexpected(std::string(store::kCorruptionMarker) + " commit failed: gone");
    return runs;
  });
  EXPECT_EQ(outcome.value_or(0), 3);  // shared try, exclusive try, then on the new index
  EXPECT_EQ(refills_, 0);
  EXPECT_EQ(*index_->doc_count(), 0u);
}

TEST_F(SessionIndexRecovery, AFailedRebuildLeavesRecoveryPendingUntilOneSucceeds) {
  auto const parent = scratch_.path() / "search_index";
  auto const moved = scratch_.path() / "moved";
  // The marked failure's operation takes the folder's place away, so the reset cannot look.
  auto blocked = index_->with_recovery<int>("session reindex", [&](SessionIndexState&) -> std::expected<int, std::string> {
    // The operation is run more than once before the rebuild, so the move is guarded. A second
    // rename would carry the blocking file over the saved folder's name.
    if (!std::filesystem::exists(moved)) {
      std::filesystem::rename(parent, moved);
      // With a plain file as its parent, the index folder can no longer be inspected, which makes
      // the reset fail.
      test_support::write_file(parent, "in the way");
    }
    return std::unexpected(std::string(store::kCorruptionMarker));
  });
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("Failed to inspect corrupt session index: ")) << blocked.error();
  // Until a rebuild succeeds, other calls are refused with this message instead of reading an
  // index that is no longer there.
  EXPECT_EQ(index_->doc_count().error(), "session index recovery is pending");

  // Taking the blocking file away lets the reset succeed. The old index stays under its moved
  // name, so the documents counted below cannot come from it.
  std::filesystem::remove(parent);
  std::filesystem::create_directories(parent);
  LogCapture log;
  // This operation itself never fails, so the rebuild comes from the pending state alone. The
  // warning names this call, not the reindex that first met the damage.
  auto healed = index_->with_recovery<int>("session search", [](SessionIndexState&) -> std::expected<int, std::string> { return 7; });
  EXPECT_EQ(healed.value_or(0), 7);
  EXPECT_TRUE(log.contains("corruption detected during session search"));
  EXPECT_EQ(*index_->doc_count(), 1u);  // refilled from sessions.json
}

// Here the damage is met by `create` itself, before any operation runs. It resets the folder and
// returns a usable, empty index instead of an error.
TEST(SessionIndexCreate, DamageFoundAtOpenResetsTheFolder) {
  ScratchDir scratch;
  auto const dir = scratch.path() / "sessions";
  {
    auto state = SessionIndexState::open(dir);
    ASSERT_TRUE(state.has_value());
    for (int i = 0; i < 20; ++i) add_title(**state, "s" + std::to_string(i));
  }
  // The block above has closed the state, so the table is removed from an index that nobody holds
  // open.
  std::filesystem::remove(dir / "postlist.glass");
  LogCapture log;
  int refills = 0;
  auto created = SessionIndex::create(dir, scratch.path(), [&](SessionIndexState&, std::filesystem::path const&)
                                                                -> std::expected<std::uint64_t, std::string> {
    ++refills;
    return 0;
  });
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(log.count(log::LogLevel::warn, "[search] Session index is corrupt during open; rebuilding derived index: "), 1u);
  EXPECT_EQ(refills, 0);  // the start-up pass fills it
  EXPECT_EQ(*(*created)->doc_count(), 0u);
}

}  // namespace
}  // namespace quillop::search

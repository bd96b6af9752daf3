#include "search/store.hpp"

#include "search/session_index.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>
#include <xapian.h>

#include <algorithm>
#include <cerrno>

namespace quillop::search::store_tests {
namespace {

namespace f = session_field;
using test_support::ScratchDir;

StoredDocument message(std::string session, std::string role, std::string title, std::string content) {
  StoredDocument doc(f::count);
  doc.set_text(f::session_id, std::move(session));
  doc.set_text(f::role, std::move(role));
  doc.set_text(f::title, std::move(title));
  doc.set_text(f::content, std::move(content));
  return doc;
}

std::vector<DefaultField> const kDefaults{{"title", 3.0}, {"content", 1.0}};

// A query and the session ids of its hits, best first.
struct QueryCase {
  char const* query;
  std::vector<std::string> expected;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { index_ = open(); }

  std::unique_ptr<store::Index> open() {
    auto opened = store::Index::open(dir_.path(), session_schema(), {});
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  void add(std::vector<StoredDocument> docs) {
    auto written = index_->write(
        [&](store::Batch& batch) -> std::expected<void, std::string> {
          for (auto const& doc : docs) batch.add(doc);
          return {};
        },
        "commit failed");
    ASSERT_TRUE(written.has_value()) << written.error();
  }

  // The session ids of the hits of `query`, best first.
  std::vector<std::string> hits(std::string_view query, std::size_t count = 10) {
    auto parsed = parse_query(query, session_schema(), kDefaults);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    auto searcher = index_->searcher("Search error");
    EXPECT_TRUE(searcher.has_value());
    auto top = searcher->top(*parsed, count, "Search error");
    EXPECT_TRUE(top.has_value()) << top.error();
    std::vector<std::string> out;
    for (auto const& hit : *top) out.emplace_back(searcher->document(hit.id, "Doc retrieval error")->text(f::session_id));
    return out;
  }

  std::uint64_t count() { return *index_->searcher("count")->doc_count("count"); }

  // Replaces the 2,000 documents s0 to s1999 by new ones (new numbers) in one commit.
  void rewrite(int round) {
    auto written = index_->write(
        [&](store::Batch& batch) -> std::expected<void, std::string> {
          for (int i = 0; i < 2000; ++i) {
            batch.delete_documents_with(f::session_id, "s" + std::to_string(i));
            batch.add(message("s" + std::to_string(i), "user", "", "round" + std::to_string(round) + " w" + std::to_string(i)));
          }
          return {};
        },
        "commit failed");
    ASSERT_TRUE(written.has_value()) << written.error();
  }

  ScratchDir dir_;
  std::unique_ptr<store::Index> index_;
};

TEST_F(StoreTest, FindsWordsPhrasesAndFieldsAsQueried) {
  add({message("s-title", "title", "Parser work", ""),
       message("s-content", "user", "", "We need to refactor the parser before Friday"),
       message("s-reversed", "user", "", "the parser needs a refactor"),
       message("s-cn", "user", "", "我们需要优化数据库索引的性能")});
  QueryCase const cases[] = {
      {"\"refactor the parser\"", {"s-content"}},
      // A word the analyzer cuts in three is their phrase.
      {"need-to-refactor", {"s-content"}},
      {"refactor -friday", {"s-reversed"}},
      {"+friday parser", {"s-content"}},
      {"title:parser", {"s-title"}},
      {"content:parser AND needs", {"s-reversed"}},
      // An AND and NOT chain keeps what every kept item finds and none of the dropped.
      {"parser AND refactor NOT friday AND needs", {"s-reversed"}},
      {"parser NOT friday AND refactor", {"s-reversed"}},
      {"parser AND refactor NOT needs NOT friday", {}},
      {"parser NOT needs AND refactor", {"s-content"}},
      {"索引", {"s-cn"}},
      {"数据库索引", {"s-cn"}},
      {"索引性能", {}},  // not next to each other
      {"session_id:s-cn", {"s-cn"}},
      {"session_id:S-CN", {}},  // raw values are exact
      {"-parser", {}},
  };
  for (auto const& c : cases) EXPECT_EQ(hits(c.query), c.expected) << c.query;
  // The title's boost puts a title hit ahead of the messages that hold the word.
  auto ranked = hits("parser");
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked.front(), "s-title");
  EXPECT_TRUE(hits("parser", 0).empty());
}

TEST_F(StoreTest, StoredFieldsComeBackAsWritten) {
  StoredDocument doc(f::count);
  doc.set_text(f::session_id, "s1");
  doc.set_text(f::title, "");
  doc.set_text(f::content, "line\none \xe2\x80\x94 ok");
  doc.set_number(f::message_count, 1ull << 40);
  add({doc});
  auto searcher = index_->searcher("x");
  auto ids = searcher->documents_with(f::session_id, "s1", "x");
  ASSERT_EQ(ids->size(), 1u);
  auto back = searcher->document(ids->front(), "x");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, doc);
  EXPECT_FALSE(back->has(f::role));
  EXPECT_EQ(back->text(f::role), "");
  EXPECT_EQ(back->number(f::message_count), 1ull << 40);
}

// A field holding a list: a raw field has a term per item, a text field the items' tokens, and
// a phrase matches inside one item only.
TEST_F(StoreTest, ListFieldsIndexEachItem) {
  StoredDocument doc(f::count);
  doc.set_text(f::session_id, "s1");
  doc.set_texts(f::message_id, {"m1", "m2"});
  doc.set_texts(f::content, {"alpha beta", "gamma delta", "索引"});
  add({doc});
  QueryCase const cases[] = {
      {"\"alpha beta\"", {"s1"}},
      {"\"gamma delta\"", {"s1"}},
      {"\"beta gamma\"", {}},  // the end of one item and the start of the next
      {"\"delta 索引\"", {}},
      {"索引", {"s1"}},
      {"message_id:m2", {"s1"}},
      {"message_id:m3", {}},
  };
  for (auto const& c : cases) EXPECT_EQ(hits(c.query), c.expected) << c.query;
  auto searcher = index_->searcher("x");
  auto ids = searcher->documents_with(f::message_id, "m1", "x");
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(*searcher->document(ids->front(), "x"), doc);

  // A document removed by its number goes alone.
  add({message("s2", "user", "", "alpha")});
  auto removed = index_->write(
      [&](store::Batch& batch) -> std::expected<void, std::string> {
        batch.delete_document(ids->front());
        return {};
      },
      "commit failed");
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(hits("alpha"), std::vector<std::string>{"s2"});
}

TEST_F(StoreTest, DeletionRemovesEveryDocumentOfTheValue) {
  add({message("a", "title", "t", ""), message("a", "user", "", "x"), message("b", "user", "", "x")});
  auto deleted = index_->write(
      [](store::Batch& batch) -> std::expected<void, std::string> {
        batch.delete_documents_with(f::session_id, "a");
        return {};
      },
      "commit failed");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(hits("x"), std::vector<std::string>{"b"});
}

TEST_F(StoreTest, AFailedBatchLeavesNothingBehind) {
  add({message("kept", "user", "", "x")});
  auto failed = index_->write(
      [](store::Batch& batch) -> std::expected<void, std::string> {
        batch.delete_documents_with(f::session_id, "kept");
        batch.add(message("new", "user", "", "x"));
        return std::unexpected(std::string("Failed to read session file"));
      },
      "commit failed");
  EXPECT_EQ(failed.error(), "Failed to read session file");
  // A later batch commits only its own changes.
  add({message("later", "user", "", "y")});
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(hits("x"), std::vector<std::string>{"kept"});
}

TEST_F(StoreTest, ASearcherSeesTheCommitsBeforeIt) {
  add({message("one", "user", "", "x")});
  auto before = index_->searcher("x");
  add({message("two", "user", "", "x")});
  // The view taken before the commit stays as it was; a pooled handle taken afterwards is
  // reopened and sees the commit.
  EXPECT_EQ(*before->doc_count("x"), 1u);
  { auto discard = std::move(before); }
  EXPECT_EQ(count(), 2u);
  add({message("three", "user", "", "x")});
  EXPECT_EQ(count(), 3u);
}

TEST_F(StoreTest, AReaderTheWriterOutranIsReopenedOnce) {
  rewrite(0);
  auto old = index_->searcher("Search error");
  ASSERT_TRUE(old.has_value());
  // Two more revisions free and reuse the blocks the old view still points at.
  rewrite(1);
  rewrite(2);
  rewrite(3);
  auto query = parse_query("w1500", session_schema(), kDefaults);
  auto top = old->top(*query, 10, "Search error");
  ASSERT_TRUE(top.has_value()) << top.error();
  ASSERT_EQ(top->size(), 1u);
  auto doc = old->document(top->front().id, "Doc retrieval error");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->text(f::content), "round3 w1500");
}

// A busy writer can outrun the reopened handle too: its commits landing between the reopen
// and the read. The read is tried again on a handle reopened each time, so a search does not
// fail while the watcher reindexes.
TEST_F(StoreTest, AReaderTheWriterOutranAgainAfterTheReopenIsReopenedAgain) {
  rewrite(0);
  auto old = index_->searcher("Search error");
  ASSERT_TRUE(old.has_value());
  auto query = parse_query("w1500", session_schema(), kDefaults);
  auto top = old->top(*query, 10, "Search error");
  ASSERT_TRUE(top.has_value()) << top.error();
  ASSERT_EQ(top->size(), 1u);
  rewrite(1);
  rewrite(2);
  rewrite(3);
  int round = 4;
  int reopens = 0;
  // The first three reopens are each outrun by three more commits before the read.
  index_->set_after_reopen_for_tests([&] {
    if (++reopens > 3) return;
    for (int i = 0; i < 3; ++i) rewrite(round++);
  });
  auto doc = old->document_if_present(top->front().id, "Doc retrieval error");
  index_->set_after_reopen_for_tests({});
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(reopens, 4);
  // Each round replaces the document under a new id: found before, it is gone, not a failure.
  EXPECT_FALSE(doc->has_value());
}

// A writer that commits between every reopen and its read, as a reader descheduled beside the
// watcher's reindexes meets it: however often it outruns the handle, each kind of read ends
// with the last commit's answer instead of the engine's "modified" failure.
TEST_F(StoreTest, AReaderTheWriterOutrunsAfterEveryReopenStillReads) {
  rewrite(0);
  auto const query = parse_query("w1500", session_schema(), kDefaults);
  ASSERT_TRUE(query.has_value()) << query.error();
  struct Case {
    char const* name;
    // The read, and what it found as text.
    std::function<std::expected<std::string, std::string>(store::Searcher&, std::uint32_t)> read;
    std::string expected;
  };
  std::vector<Case> const cases{
      {"top", [&](store::Searcher& s, std::uint32_t) -> std::expected<std::string, std::string> {
         auto top = s.top(*query, 10, "Search error");
         if (!top) return std::unexpected(top.error());
         return std::to_string(top->size());
       }, "1"},
      {"document if present", [](store::Searcher& s, std::uint32_t id) -> std::expected<std::string, std::string> {
         auto doc = s.document_if_present(id, "Doc retrieval error");
         if (!doc) return std::unexpected(doc.error());
         return *doc ? "found" : "gone";
       }, "gone"},
      {"documents with", [](store::Searcher& s, std::uint32_t) -> std::expected<std::string, std::string> {
         auto ids = s.documents_with(f::session_id, "s1500", "Search error");
         if (!ids) return std::unexpected(ids.error());
         return std::to_string(ids->size());
       }, "1"},
  };
  int round = 1;
  for (auto const& c : cases) {
    auto old = index_->searcher("Search error");
    ASSERT_TRUE(old.has_value());
    auto top = old->top(*query, 10, "Search error");
    ASSERT_TRUE(top.has_value()) << top.error();
    ASSERT_EQ(top->size(), 1u);
    for (int i = 0; i < 3; ++i) rewrite(round++);
    int reopens = 0;
    index_->set_after_reopen_for_tests([&] {
      ++reopens;
      for (int i = 0; i < 3; ++i) rewrite(round++);
    });
    auto const read = c.read(*old, top->front().id);
    index_->set_after_reopen_for_tests({});
    EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error();
    if (read) {
      EXPECT_EQ(*read, c.expected) << c.name;
    }
    EXPECT_GE(reopens, 1) << c.name << ": the writer outran the handle at least once";
  }
}

// The reopened view reads the last commit: a document found before and replaced since is no
// longer there, which is not a failure; one left alone is read as it was.
TEST_F(StoreTest, ADocumentReplacedSinceItWasFoundIsGoneAfterTheReopen) {
  add({message("kept", "user", "", "w1500 kept")});
  rewrite(0);
  auto old = index_->searcher("Search error");
  ASSERT_TRUE(old.has_value());
  auto query = parse_query("w1500", session_schema(), kDefaults);
  auto top = old->top(*query, 10, "Search error");
  ASSERT_TRUE(top.has_value()) << top.error();
  ASSERT_EQ(top->size(), 2u);
  rewrite(1);
  rewrite(2);
  rewrite(3);
  std::vector<std::string> read;
  for (auto const& hit : *top) {
    auto doc = old->document_if_present(hit.id, "Doc retrieval error");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    read.emplace_back(*doc ? (*doc)->text(f::content) : "gone");
  }
  std::ranges::sort(read);
  EXPECT_EQ(read, (std::vector<std::string>{"gone", "w1500 kept"}));
}

TEST_F(StoreTest, ReopensWhatWasCommitted) {
  add({message("s", "user", "", "persisted words")});
  index_->close();
  index_ = open();
  EXPECT_EQ(hits("persisted"), std::vector<std::string>{"s"});
}

TEST_F(StoreTest, LongRawValuesStillMeet) {
  std::string const long_id(400, 'x');
  std::string other = long_id;
  other.back() = 'y';
  add({message(long_id, "user", "", "a"), message(other, "user", "", "a")});
  auto searcher = index_->searcher("x");
  EXPECT_EQ(searcher->documents_with(f::session_id, long_id, "x")->size(), 1u);
  EXPECT_EQ(searcher->document(searcher->documents_with(f::session_id, other, "x")->at(0), "x")->text(f::session_id), other);
}

TEST(EngineError, MarksDamageAndMissingFiles) {
  auto text_of = [](auto error) { return store::engine_error("Search error", std::make_exception_ptr(error)); };
  std::string const marker(store::kCorruptionMarker);
  EXPECT_TRUE(text_of(Xapian::DatabaseCorruptError("Db block overwritten")).starts_with(marker + " Search error: "));
  EXPECT_TRUE(text_of(Xapian::DatabaseOpeningError("Couldn't open postlist", ENOENT)).starts_with(marker + " Search error: "));
  EXPECT_NE(text_of(Xapian::DatabaseOpeningError("Couldn't open postlist", ENOENT)).find("FileDoesNotExist"), std::string::npos);
  EXPECT_TRUE(text_of(Xapian::DatabaseNotFoundError("No database here")).starts_with(marker));
  EXPECT_TRUE(text_of(Xapian::DatabaseError("EOF reading block 27")).starts_with(marker));
  EXPECT_EQ(text_of(Xapian::DatabaseError("Error writing block 3", ENOSPC)).find(marker), std::string::npos);
  EXPECT_EQ(text_of(Xapian::DatabaseOpeningError("Couldn't open postlist", EACCES)).find(marker), std::string::npos);
  EXPECT_TRUE(text_of(Xapian::DatabaseLockError("locked")).starts_with("Search error: DatabaseLockError: locked"));
  EXPECT_EQ(text_of(std::runtime_error("boom")), "Search error: boom");
}

TEST(StoredDocument, DamagedRecordsReadAsNone) {
  StoredDocument doc(3);
  doc.set_text(0, "abc");
  doc.set_texts(1, {"x", "", "yz"});
  doc.set_number(2, 7);
  std::string const record = doc.encode();
  EXPECT_EQ(StoredDocument::decode(record, 3), doc);
  EXPECT_EQ(doc.text(1), "x");  // a list reads as its first item
  EXPECT_EQ(doc.texts(1), (std::vector<std::string_view>{"x", "", "yz"}));
  EXPECT_EQ(doc.texts(0), std::vector<std::string_view>{"abc"});
  EXPECT_TRUE(doc.texts(2).empty());
  for (std::size_t cut = 0; cut < record.size(); ++cut)
    EXPECT_FALSE(StoredDocument::decode(record.substr(0, cut), 3).has_value()) << cut;
  EXPECT_FALSE(StoredDocument::decode(record + "x", 3).has_value());
  std::string bad_tag = record;
  bad_tag[1] = 9;
  EXPECT_FALSE(StoredDocument::decode(bad_tag, 3).has_value());
}

// Compaction rewrites the tables in place of the old ones: the index answers as before, a
// searcher taken before keeps its view, writes go on, and the folder holds no leftovers.
TEST_F(StoreTest, CompactionKeepsTheIndexAndItsUsers) {
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<StoredDocument> docs;
    for (int i = 0; i < 50; ++i)
      docs.push_back(message("s" + std::to_string(batch * 50 + i), "user", "", "word" + std::to_string(i) + " config.yaml 服务器用GPU加速训练"));
    add(docs);
  }
  auto before = index_->searcher("Search error");
  ASSERT_TRUE(before.has_value());
  auto const size_of_tables = [&] {
    std::uintmax_t total = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir_.path()))
      if (entry.path().extension() == ".glass") total += entry.file_size();
    return total;
  };
  auto const grown = size_of_tables();
  auto compacted = index_->compact("Failed to compact");
  ASSERT_TRUE(compacted.has_value()) << compacted.error();
  EXPECT_LT(size_of_tables(), grown);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".compacting"));
  EXPECT_EQ(*before->doc_count("count"), 1000u);
  EXPECT_EQ(hits("\"用GPU加速训练\"", 2000).size(), 1000u);
  EXPECT_EQ(hits("word7 yaml", 2000).size(), 1000u);
  add({message("late", "user", "", "written after the compaction")});
  EXPECT_EQ(hits("compaction"), (std::vector<std::string>{"late"}));
  EXPECT_EQ(count(), 1001u);

  // Reopened from disk, it is the same index.
  index_.reset();
  index_ = open();
  EXPECT_EQ(count(), 1001u);
  EXPECT_EQ(hits("word7").size(), 10u);
}

}  // namespace
}  // namespace quillop::search::store_tests

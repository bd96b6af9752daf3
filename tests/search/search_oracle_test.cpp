// The search against a substring oracle on a small generated corpus: every planted phrase,
// quoted, is found in every session and every file whose bytes hold it, and each hit shows
// where (a snippet for a session, matching lines for a file).

#include "search/file_indexer.hpp"
#include "search/session_index.hpp"
#include "search/session_indexer.hpp"
#include "search_corpus.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace quillop::search {
namespace {

namespace corpus = testing::corpus;

// Set-up builds the corpus, both indexes and the oracle maps once for the suite, and the tests
// share them through the static members. The tests only search the indexes, so they may run in any
// order.
class SearchOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new test_support::ScratchDir();
    generated_ = corpus::generate(scratch_->path(), corpus::Options{});
    auto index = SessionIndex::create(generated_.data_dir / "search_index" / "sessions", generated_.data_dir,
                                      session_indexer::index_all_sessions);
    ASSERT_TRUE(index) << index.error();
    // The shared pointer itself lives on the heap, so that teardown decides when the suite lets go
    // of the index instead of leaving it to static destruction.
    sessions_ = new std::shared_ptr<SessionIndex>(std::move(*index));
    // Creating the index does not fill it, so the first pass over the sessions has to be run here,
    // before a test searches.
    auto indexed = (*sessions_)->index_all_sessions();
    ASSERT_TRUE(indexed) << indexed.error();
    files_ = new FileIndexManager(generated_.data_dir / "search_index" / "workspaces");
    auto refreshed = files_->refresh_or_create(generated_.workspace.native());
    ASSERT_TRUE(refreshed) << refreshed.error();
    // The oracle names files, but the search answers with sessions. Each file is mapped to its
    // session, and the set merges several files of one session into one entry.
    for (auto const& [phrase, files] : corpus::files_holding(generated_.data_dir / "sessions", corpus::phrases()))
      for (auto const& file : files) session_holders_[phrase].insert(corpus::session_of(file));
    file_holders_ = corpus::files_holding(generated_.workspace, corpus::phrases());
  }
  // Both indexes go before the scratch folder they were opened in. Deleting is also fine after a
  // set-up that stopped early, as the pointers start as null.
  static void TearDownTestSuite() {
    delete files_;
    delete sessions_;
    delete scratch_;
  }

  static inline test_support::ScratchDir* scratch_ = nullptr;
  static inline corpus::Corpus generated_{};
  static inline std::shared_ptr<SessionIndex>* sessions_ = nullptr;
  static inline FileIndexManager* files_ = nullptr;
  // The oracle: which sessions and files hold each phrase.
  static inline std::map<std::string, std::set<std::string>> session_holders_{};
  static inline std::map<std::string, std::set<std::string>> file_holders_{};
};

// The parameter is an unsigned char because `std::tolower` is undefined for negative values, which
// bytes above 127 would give where char is signed.
std::string lowered_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST_F(SearchOracle, every_quoted_phrase_is_found_in_every_session_that_holds_it) {
  for (auto const& phrase : corpus::phrases()) {
    // For a phrase missing from the map, `[]` yields an empty set, which the next line reports
    // instead of letting an empty result match it.
    auto const& expected = session_holders_[phrase];
    ASSERT_FALSE(expected.empty()) << phrase << " was not planted";
    // The limit is the number of expected sessions. With three holders, one wrong session among
    // the three hits would push a holder out and the sets would differ.
    auto const result = session_indexer::search(**sessions_, "\"" + phrase + "\"", expected.size());
    ASSERT_TRUE(result) << phrase << ": " << result.error();
    std::set<std::string> found;
    for (auto const& hit : result->hits) {
      found.insert(hit.session_id);
      ASSERT_TRUE(hit.snippet.has_value()) << phrase << " in " << hit.session_id;
      // Both sides are lowered, so a snippet may show the phrase in another case than the one it
      // was planted in.
      EXPECT_NE(lowered_ascii(*hit.snippet).find(lowered_ascii(phrase)), std::string::npos) << *hit.snippet;
      EXPECT_FALSE(hit.snippet_highlights.empty()) << *hit.snippet;
    }
    EXPECT_EQ(found, expected) << phrase;
  }
}

TEST_F(SearchOracle, every_quoted_phrase_is_found_in_every_file_that_holds_it) {
  for (auto const& phrase : corpus::phrases()) {
    auto const& expected = file_holders_[phrase];
    ASSERT_FALSE(expected.empty()) << phrase << " was not planted";
    // As for sessions, the limit is the number of holders, so a wrong file among the hits costs a
    // right one its place.
    auto const result = files_->search("\"" + phrase + "\"", generated_.workspace.native(), expected.size(), 10);
    ASSERT_TRUE(result) << phrase << ": " << result.error();
    std::set<std::string> found;
    for (auto const& hit : result->hits) {
      found.insert(hit.path);
      EXPECT_FALSE(hit.matches.empty()) << phrase << " in " << hit.path;
    }
    EXPECT_EQ(found, expected) << phrase;
  }
}

// The same phrases unquoted find the same places (more may come, as the words are ORed).
TEST_F(SearchOracle, unquoted_one_piece_phrases_are_found_too) {
  for (auto const& phrase : corpus::phrases()) {
    // A phrase with a space would become several ORed words, and places holding just one of them
    // could use up the limit.
    if (phrase.find(' ') != std::string::npos) continue;
    auto const& expected = session_holders_[phrase];
    auto const result = session_indexer::search(**sessions_, phrase, expected.size());
    ASSERT_TRUE(result) << phrase << ": " << result.error();
    std::set<std::string> found;
    for (auto const& hit : result->hits) found.insert(hit.session_id);
    EXPECT_EQ(found, expected) << phrase;
  }
}

}  // namespace
}  // namespace quillop::search

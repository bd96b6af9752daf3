#include "search/analyzer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quillop::search {
namespace {

using Tokens = std::vector<std::string>;

struct Golden {
  char const* name;
  std::string text;
  Tokens tokens;
};

// The analyzer is shared by the index and the query side; these goldens pin its cuts, so a
// change of ICU data or of the rules shows up here rather than as missing hits.
TEST(Analyzer, Goldens) {
  std::string const a39(39, 'a');
  std::string const a40(40, 'a');
  // "é" is two bytes: 19 of them and one "a" make 39 bytes, 20 of them make 40.
  std::string e19a;
  for (int i = 0; i < 19; ++i) e19a += "é";
  e19a += "a";
  std::string e20;
  for (int i = 0; i < 20; ++i) e20 += "é";
  Golden const cases[] = {
      {"empty", "", {}},
      {"latin words lower-cased, punctuation dropped", "Hello, World! We need to REFACTOR.",
       {"hello", "world", "we", "need", "to", "refactor"}},
      {"blanks and symbols alone", "  ... !!! -- ", {}},
      {"digits and decimals", "version 2.0 costs 42 dollars", {"version", "2.0", "costs", "42", "dollars"}},
      {"apostrophe stays inside a word", "don't stop", {"don't", "stop"}},
      {"full case mapping", "ÜBER İstanbul", {"über", "i\xcc\x87stanbul"}},
      {"39 bytes kept", a39 + " x", {a39, "x"}},
      {"40 bytes dropped", a40 + " x", {"x"}},
      {"39 bytes of two-byte letters kept", e19a, {e19a}},
      {"40 bytes of two-byte letters dropped", e20 + " y", {"y"}},
      {"chinese words by dictionary", "我们需要优化数据库索引的性能",
       {"我们", "需要", "优", "化", "数据", "库", "索引", "的", "性能"}},
      {"mixed scripts", "用 Xapian 建索引", {"用", "xapian", "建", "索引"}},
      {"invalid utf-8 read with replacement", std::string("ab\xff" "cd"), {"ab", "cd"}},
  };
  for (auto const& c : cases) EXPECT_EQ(analyzer::analyze(c.text), c.tokens) << c.name;
}

// "term@position" for each posting, in the order the analyzer gives them.
std::vector<std::string> rendered(std::vector<analyzer::Posting> const& postings) {
  std::vector<std::string> out;
  for (auto const& p : postings) out.push_back(p.term + "@" + std::to_string(p.position));
  return out;
}

TEST(Analyzer, IndexTerms) {
  struct Case {
    char const* name;
    std::string text;
    std::vector<std::string> postings;
  };
  Case const cases[] = {
      {"plain words one position each", "Hello big World", {"hello@1", "big@2", "world@3"}},
      {"a glued word whole and its parts", "open config.yaml now",
       {"open@1", "config.yaml@2", "config@2", "yaml@3", "now@4"}},
      {"dots and underscores inside a word split it", "a.b foo_bar v1.2",
       {"a.b@1", "a@1", "b@2", "foo_bar@3", "foo@3", "bar@4", "v1.2@5", "v1@5", "2@6"}},
      {"colons, slashes and hyphens already end ICU's words", "a:b x/y c-d", {"a@1", "b@2", "x@3", "y@4", "c@5", "d@6"}},
      {"a leading separator only trims", "_private x", {"_private@1", "private@1", "x@2"}},
      {"apostrophes and commas between digits split a word too", "Xapian’s don't 8080,8081",
       {"xapian’s@1", "xapian@1", "s@2", "don't@3", "don@3", "t@4", "8080,8081@5", "8080@5", "8081@6"}},
      {"a long glued word keeps its short parts",
       "com.example.averyveryveryverylongpackagename.thing.Widget",
       {"com@1", "example@2", "averyveryveryverylongpackagename@3", "thing@4", "widget@5"}},
      // ICU cuts this run 服务|器用: the word 服务器 is no token of it, but its bigrams are.
      {"a han run: words, bigrams and the tail, one position per character", "服务器用",
       {"服务@1", "器用@3", "服务@1", "务器@2", "器用@3", "用@4"}},
      {"runs apart from latin words", "用GPU加速",
       {"用@1", "用@1", "gpu@2", "加速@3", "加速@3", "速@4"}},
      {"punctuation ends a run", "加速。训练",
       {"加速@1", "加速@1", "速@2", "训练@3", "训练@3", "练@4"}},
  };
  for (auto const& c : cases) EXPECT_EQ(rendered(analyzer::index_terms(c.text)), c.postings) << c.name;
}

TEST(Analyzer, QueryTerms) {
  struct Case {
    char const* name;
    std::string text;
    analyzer::QueryTerms terms;
  };
  Case const cases[] = {
      {"words", "Big World", {{"big", "world"}, std::nullopt}},
      {"a glued word by its parts", "window.zephyrine lattice", {{"window", "zephyrine", "lattice"}, std::nullopt}},
      {"a han run by its bigrams", "加速训练", {{"加速", "速训", "训练"}, std::nullopt}},
      {"a followed run ends with its tail", "用GPU加速训练", {{"用", "gpu", "加速", "速训", "训练"}, std::nullopt}},
      {"a run before a word", "加速GPU", {{"加速", "速", "gpu"}, std::nullopt}},
      {"a lone character at the end is a prefix", "GPU加", {{"gpu"}, std::string("加")}},
      {"a lone character alone", "用", {{}, std::string("用")}},
      {"punctuation alone", "...", {{}, std::nullopt}},
  };
  for (auto const& c : cases) EXPECT_EQ(analyzer::query_terms(c.text), c.terms) << c.name;
}

// The point of the postings: a query's phrase meets the index's positions whatever the
// neighbours of the text in the document did to ICU's segmentation.
TEST(Analyzer, QueryPhraseMeetsTheIndexPositions) {
  struct Case {
    std::string document;
    std::string query;
    bool found;
  };
  Case const cases[] = {
      {"服务器用GPU加速训练", "用GPU加速训练", true},
      {"我们的服务器用GPU加速训练模型", "GPU加速训练", true},
      {"window.zephyrine lattice", "zephyrine lattice", true},
      {"see config.yaml", "config.yaml", true},
      {"see window.zephyrine.lattice", "zephyrine.lattice", true},
      {"the Xapian’s index", "Xapian", true},
      {"the Xapian’s index", "Xapian's index", true},
      {"ports 8080,8081 open", "8081 open", true},
      {"用 服务", "用服务", false},
      {"加速 训练", "加速训练", false},
      {"zephyrine other lattice", "zephyrine lattice", false},
  };
  for (auto const& c : cases) {
    auto const postings = analyzer::index_terms(c.document);
    auto const query = analyzer::query_terms(c.query);
    ASSERT_FALSE(query.phrase.empty()) << c.query;
    bool found = false;
    for (auto const& start : postings) {
      if (start.term != query.phrase.front()) continue;
      bool all = true;
      for (std::size_t i = 1; i < query.phrase.size() && all; ++i)
        all = std::ranges::any_of(postings, [&](analyzer::Posting const& p) {
          return p.term == query.phrase[i] && p.position == start.position + i;
        });
      found = found || all;
    }
    EXPECT_EQ(found, c.found) << c.document << " / " << c.query;
  }
}

// Where a phrase stands in a text, as the index's terms of the text spell it: the text from
// its first term to its last, whatever spaces, case or punctuation lie between them.
TEST(Analyzer, PhraseRangesCoverTheTextThatMatched) {
  struct Case {
    std::string document;
    std::string query;
    std::vector<std::string> texts;
  };
  Case const cases[] = {
      {"服务器用GPU加速训练模型", "用GPU加速训练", {"用GPU加速训练"}},
      {"服务器用GPU加速训练模型", "GPU加", {"GPU加"}},
      {"gamma Alpha, beta and alpha.BETA", "alpha beta", {"Alpha, beta", "alpha.BETA"}},
      {"a a a", "a a", {"a a", "a a"}},
      {"ports 8080,8081 open", "8081 open", {"8081 open"}},
      {"zephyrine other lattice", "zephyrine lattice", {}},
      {"加速 训练", "加速训练", {}},
  };
  for (auto const& c : cases) {
    std::vector<std::string> texts;
    for (auto const& [start, end] : analyzer::phrase_ranges(c.document, analyzer::query_terms(c.query)))
      texts.push_back(c.document.substr(start, end - start));
    EXPECT_EQ(texts, c.texts) << c.document << " / " << c.query;
  }
}

// A word that begins with a Han character and goes on with something else (a combining mark, a
// variation selector) is one word: its range starts at that first character.
TEST(Analyzer, AWordThatBeginsWithAHanCharacterStandsWhereThatCharacterDoes) {
  struct Case {
    std::string document;
    std::string query;
    std::vector<std::string> texts;
  };
  Case const cases[] = {
      {"gamma 数\u0307, beta", "数\u0307 beta", {"数\u0307, beta"}},
      {"gamma 葛\U000E0100, beta", "葛\U000E0100 beta", {"葛\U000E0100, beta"}},
      {"gamma 数\u0307", "数", {"数"}},
  };
  for (auto const& c : cases) {
    std::vector<std::string> texts;
    for (auto const& [start, end] : analyzer::phrase_ranges(c.document, analyzer::query_terms(c.query)))
      texts.push_back(c.document.substr(start, end - start));
    EXPECT_EQ(texts, c.texts) << c.document << " / " << c.query;
  }
}

}  // namespace
}  // namespace quillop::search

#include "search/analyzer.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillop::search

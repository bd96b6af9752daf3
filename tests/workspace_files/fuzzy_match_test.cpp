#include "workspace_files/fuzzy_match.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillop::workspace_files {
namespace {

std::optional<std::int64_t> score_of(std::string const& query, std::string const& name) {
  return FuzzyMatcher(query).score(name);
}

// Each expected score is worked out by hand from the weights: 16 per placed character, the
// first one's position bonus doubled, +4 for a character right after the previous, -3 to
// open a gap and -1 for each further skipped character, -2 for a case mismatch.
TEST(FuzzyMatcher, scores_the_best_placement_with_the_weights) {
  struct Case {
    std::string query;
    std::string name;
    std::optional<std::int64_t> expected;
  };
  Case const cases[] = {
      {"abc", "abc", 32 + 20 + 20},
      // b and c each follow a word break (+7) after a one-character gap (-3).
      {"abc", "a_b_c.txt", 32 + 20 + 20},
      {"abc", "acb.txt", std::nullopt},
      {"ad", "abcd", 32 + (16 - 4)},
      // Not the leftmost a: the one after the break, followed at once by b, scores more.
      {"ab", "a_ab", (16 + 14) + 20},
      // C: a camel hump (6, doubled) with a case mismatch; m after a gap; p adjacent; the
      // second n, right before t, beats the first.
      {"cmpnt", "MyComponent.tsx", (16 + 12 - 2) + (16 - 3) + 20 + (16 - 5) + 20},
      {"2", "v2", 16 + 12},
      {"readme", "readme.txt", 32 + 5 * 20},
      {"readme", "README.md", (32 - 2) + 5 * (20 - 2)},
      {"README", "README.md", 32 + 5 * 20},
      {"README", "readme.md", std::nullopt},
      {"Readme", "README.md", std::nullopt},
      // Blanks are characters like any other.
      {"a b", "a b.txt", 32 + 20 + (16 + 7 + 4)},
      {"a b", "ab", std::nullopt},
      {" readme", "readme", std::nullopt},
      // Beyond ASCII: case folds by the Unicode mapping, and a capital makes it strict.
      {"über", "Über.txt", (32 - 2) + 3 * 20},
      {"Über", "über.txt", std::nullopt},
      {"a", "\xFF" "a", 16},
      {"", "anything", 0},
      {"abcd", "abc", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(score_of(c.query, c.name), c.expected) << c.query << " in " << c.name;
}

TEST(FuzzyMatcher, ranks_the_names_a_user_means_first) {
  struct Case {
    std::string query;
    std::string better;
    std::string worse;
  };
  Case const cases[] = {
      {"readme", "readme.txt", "README.md"},
      {"main", "main.c", "domain.c"},
      {"fb", "foo_bar.c", "fooba.c"},
      {"tree", "tree.cpp", "the_ree.cpp"},
  };
  for (auto const& c : cases) {
    auto const better = score_of(c.query, c.better);
    auto const worse = score_of(c.query, c.worse);
    ASSERT_TRUE(better && worse) << c.query;
    EXPECT_GT(*better, *worse) << c.query << ": " << c.better << " over " << c.worse;
  }
}

TEST(FuzzyMatcher, case_is_strict_only_for_a_query_with_a_capital) {
  EXPECT_FALSE(FuzzyMatcher("readme").case_sensitive());
  EXPECT_FALSE(FuzzyMatcher("read_me 2").case_sensitive());
  EXPECT_TRUE(FuzzyMatcher("readMe").case_sensitive());
  EXPECT_TRUE(FuzzyMatcher("Ärger").case_sensitive());
}

TEST(FuzzyMatcher, one_matcher_scores_many_names_alike) {
  FuzzyMatcher matcher("cmpnt");
  auto const first = matcher.score("MyComponent.tsx");
  EXPECT_EQ(matcher.score("x"), std::nullopt);
  EXPECT_EQ(matcher.score("a much longer name without the letters"), std::nullopt);
  EXPECT_EQ(matcher.score("MyComponent.tsx"), first);
}

}  // namespace
}  // namespace quillop::workspace_files

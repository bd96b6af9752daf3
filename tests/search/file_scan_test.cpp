#include "search/file_scan.hpp"

#include "json/json.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>


#include <string>
#include <vector>

namespace quillop::search::file_indexer {
namespace {

using test_support::LogCapture;
using test_support::ScratchDir;
using Ranges = std::vector<std::vector<std::uint64_t>>;

void put(std::filesystem::path const& path, std::string const& content) {
  std::filesystem::create_directories(path.parent_path());
  test_support::write_file(path, content);
}

struct LineCase {
  std::string_view name;
  std::string content;
  std::string_view lowered_query;
  std::size_t max = 10;
  // One entry per expected line: number, content, highlights.
  std::vector<FileMatchLine> lines;
};

TEST(FileMatchLines, finds_lines_and_highlights_in_utf16_units) {
  std::string const long_line = std::string(220, 'x') + "needle" + std::string(24, 'y');
  std::string const cut_line = std::string(198, 'a') + "\xE4\xB8\xAD" + "zz";  // 中 straddles byte 200
  std::vector<LineCase> const cases = {
      {"two terms, any case", "foo and BAR\n", "foo bar", 10, {{1, "foo and BAR", {{0, 3}, {8, 11}}}}},
      {"occurrences of one term do not overlap", "ababab", "ab", 10, {{1, "ababab", {{0, 2}, {2, 4}, {4, 6}}}}},
      {"same start keeps term order, overlaps kept", "abc", "ab abc", 10, {{1, "abc", {{0, 2}, {0, 3}}}}},
      {"a match past the cut has no highlight", long_line, "needle", 10,
       {{1, std::string(200, 'x') + "...", {}}}},
      {"the cut moves back to a character boundary", cut_line + " q", "\xE4\xB8\xAD", 10,
       {{1, std::string(198, 'a') + "...", {}}}},
      {"a range crossing the cut ends at the kept length", std::string(195, 'b') + "needleXXXXXXXX", "needle", 10,
       {{1, std::string(195, 'b') + "needl...", {{195, 200}}}}},
      {"Chinese characters count one unit each", "我们需要优化数据库索引的性能", "索引", 10,
       {{1, "我们需要优化数据库索引的性能", {{9, 11}}}}},
      {"an emoji before the match shifts by two", "\xF0\x9F\x98\x80 hit", "hit", 10,
       {{1, "\xF0\x9F\x98\x80 hit", {{3, 6}}}}},
      {"a longer lower-case form before the match shifts nothing", "\xC4\xB0zmir hit", "hit", 10,
       {{1, "\xC4\xB0zmir hit", {{6, 9}}}}},
      {"a shorter lower-case form before the match shifts nothing", "\xE2\x84\xAA hit", "hit", 10,
       {{1, "\xE2\x84\xAA hit", {{2, 5}}}}},
      {"CRLF lines lose their carriage return", "one\r\ntwo hit\r\n", "hit", 10, {{2, "two hit", {{4, 7}}}}},
      {"a last line without a line end counts", "a\n\nhit", "hit", 10, {{3, "hit", {{0, 3}}}}},
      {"the piece after a final line end is no line", "hit\n", "hit", 10, {{1, "hit", {{0, 3}}}}},
      {"lines stop at the cap", "hit\nhit\nhit\n", "hit", 2, {{1, "hit", {{0, 3}}}, {2, "hit", {{0, 3}}}}},
      {"a blank query finds nothing", "anything\n", " \t ", 10, {}},
      {"no line holds a term", "alpha\nbeta\n", "gamma", 10, {}},
      {"terms split at Unicode white space", "x\xE3\x80\x80y", "x\xE3\x80\x80y", 10,
       {{1, "x\xE3\x80\x80y", {{0, 1}, {2, 3}}}}},
      {"a lone term typed with punctuation stands where its term does in a text that never spells it",
       "we call fetch () here\nfetch(url)\n", "fetch()", 10,
       {{1, "we call fetch () here", {{8, 13}}}, {2, "fetch(url)", {{0, 5}}}}},
      {"a lone term typed with punctuation stands only where a text that spells it does",
       "fetch data\ncall Fetch() now\n", "fetch()", 10, {{2, "call Fetch() now", {{5, 12}}}}},
  };
  for (auto const& c : cases) {
    auto const found = find_matching_lines(c.content, c.lowered_query, c.max);
    EXPECT_EQ(found, c.lines) << c.name;
  }
}

// A phrase that runs across line ends is placed on the lines it touches by where it lies: a
// text of two million empty lines before a hundred thousand occurrences across line ends
// once handed every occurrence to every line (some 200 billion visits).
TEST(FileMatchLines, a_phrase_across_many_line_ends_is_placed_line_by_line) {
  std::uint64_t const empty_lines = 2'000'000;
  std::string content(empty_lines, '\n');
  for (int k = 0; k < 100'000; ++k) content += "a\nb\n";
  std::vector<FileMatchLine> expected;
  for (std::uint64_t k = 1; k <= 10; ++k)
    expected.push_back(FileMatchLine{empty_lines + k, k % 2 == 1 ? "a" : "b", {{0, 1}}});
  EXPECT_EQ(find_matching_lines(content, std::vector<std::string>{"a b"}, 10), expected);
}

// A phrase whose first word begins with a Han character followed by a mark is highlighted from
// that character on.
TEST(FileMatchLines, a_phrase_from_a_han_character_with_a_mark_is_highlighted_whole) {
  EXPECT_EQ(find_matching_lines("gamma 数\u0307, beta\n", std::vector<std::string>{"数\u0307 beta"}, 10),
            (std::vector<FileMatchLine>{{1, "gamma 数\u0307, beta", {{6, 14}}}}));
}

TEST(FileMatchLines, result_json_keys_are_camel_case_in_table_order) {
  FileSearchResult result;
  result.hits.push_back(FileSearchHit{.path = "a/b.txt", .name = "b.txt", .match_count = 1,
                                      .matches = {{1, "x", {{0, 1}}}}});
  result.total_files = 1;
  result.total_matches = 1;
  result.query_time_ms = 1.5;
  EXPECT_EQ(json::serialize(json::to_value(result), json::Layout::compact, json::KeyOrder::as_given),
            R"({"hits":[{"path":"a/b.txt","name":"b.txt","matchCount":1,"matches":[{"lineNumber":1,)"
            R"("lineContent":"x","highlights":[[0,1]]}]}],"totalFiles":1,"totalMatches":1,"queryTimeMs":1.5})");
}

class DirectScan : public ::testing::Test {
 protected:
  FileSearchResult scan(std::string_view query, std::size_t limit = 50, std::size_t max = 10) {
    return direct_search_workspace_files(query, dir_.path().native(), limit, max, std::chrono::steady_clock::now());
  }
  std::vector<std::string> paths(FileSearchResult const& result) {
    std::vector<std::string> out;
    for (auto const& hit : result.hits) out.push_back(hit.path);
    return out;
  }
  // Queries and the files each finds by its name alone (no line matches).
  struct NameCase {
    std::string_view query;
    std::vector<std::string> paths;
  };
  void expect_found_by_name(std::vector<NameCase> const& cases) {
    for (auto const& c : cases) {
      auto const result = scan(c.query);
      EXPECT_EQ(paths(result), c.paths) << c.query;
      EXPECT_EQ(result.total_matches, 0u) << c.query;
    }
  }
  ScratchDir dir_;
  LogCapture log_;
};

TEST_F(DirectScan, visits_depth_first_in_name_order_with_name_only_hits) {
  put(dir_ / "b.txt", "the needle here\nno\nneedle again\n");
  put(dir_ / "a/z.txt", "needle");
  put(dir_ / "a/needle-notes.md", "nothing relevant");
  put(dir_ / "node_modules/needle.js", "needle");
  put(dir_ / ".hidden/needle.txt", "needle");
  put(dir_ / "needle.png", "needle");
  put(dir_ / "c.txt", "unrelated");
  auto const result = scan("NEEDLE");
  EXPECT_EQ(paths(result), (std::vector<std::string>{"a/needle-notes.md", "a/z.txt", "b.txt"}));
  ASSERT_EQ(result.hits.size(), 3u);
  EXPECT_EQ(result.hits[0].match_count, 1u);
  EXPECT_TRUE(result.hits[0].matches.empty());
  EXPECT_EQ(result.hits[2].match_count, 2u);
  EXPECT_EQ(result.total_files, 3u);
  EXPECT_EQ(result.total_matches, 3u);
  EXPECT_TRUE(log_.contains("[search] Direct workspace scan for \"NEEDLE\" in " + dir_.path().native() +
                            " -> 3 hits, 4 files scanned ("));
}

TEST_F(DirectScan, a_name_match_needs_the_whole_query_blank_included) {
  put(dir_ / "report-2023.txt", "nothing");
  EXPECT_TRUE(scan("report 2024").hits.empty());
  EXPECT_EQ(paths(scan("report-2023")), (std::vector<std::string>{"report-2023.txt"}));
}

TEST_F(DirectScan, a_query_that_asks_for_no_text_matches_no_file_name) {
  // The index answers these with nothing; the scan that stands in for it must agree rather
  // than take every name as holding the empty text.
  put(dir_ / "needle.txt", "other words");
  put(dir_ / "b.txt", "a b");
  for (std::string_view const query : {"-needle", "NOT needle", "\"\"", "-\"a b\"", "\"  \""}) {
    auto const result = scan(query);
    EXPECT_TRUE(result.hits.empty()) << query << ": " << ::testing::PrintToString(paths(result));
    EXPECT_EQ(result.total_matches, 0u) << query;
  }
  // A name still matches the text a query does ask for.
  EXPECT_EQ(paths(scan("needle -other")), (std::vector<std::string>{"needle.txt"}));
}

// A phrase finds its words however they are spaced, cased or glued by punctuation, as the
// index does: the line that holds them is a match, highlighted where they stand.
TEST_F(DirectScan, a_phrase_in_other_spacing_gives_its_line_and_range) {
  put(dir_ / "comma.txt", "intro\ngamma Alpha, beta delta\n");
  put(dir_ / "blanks.txt", "gamma Kappa  THETA delta");
  put(dir_ / "glued.txt", "gamma tau.upsilon delta\nupsilon tau\n");
  put(dir_ / "lines.txt", "gamma omicron\nrho delta\n");
  put(dir_ / "crlf.txt", "gamma psi\r\n\r\nchi delta\r\n");
  struct Case {
    std::string_view query;
    std::string path;
    std::vector<FileMatchLine> lines;
  };
  std::vector<Case> const cases = {
      {"\"alpha beta\"", "comma.txt", {{2, "gamma Alpha, beta delta", {{6, 17}}}}},
      {"\"kappa theta\"", "blanks.txt", {{1, "gamma Kappa  THETA delta", {{6, 18}}}}},
      {"\"tau upsilon\"", "glued.txt", {{1, "gamma tau.upsilon delta", {{6, 17}}}}},
      // A phrase across line ends: each line it touches, with its share of the phrase.
      {"\"omicron rho\"", "lines.txt", {{1, "gamma omicron", {{6, 13}}}, {2, "rho delta", {{0, 3}}}}},
      {"\"psi chi\"", "crlf.txt", {{1, "gamma psi", {{6, 9}}}, {3, "chi delta", {{0, 3}}}}},
  };
  for (auto const& c : cases) {
    auto const result = scan(c.query);
    ASSERT_EQ(paths(result), (std::vector<std::string>{c.path})) << c.query;
    EXPECT_EQ(result.hits[0].matches, c.lines) << c.query;
    EXPECT_EQ(result.total_matches, c.lines.size()) << c.query;
  }
}

// A file name holds a phrase however the name glues its words, as the index finds it; a plain
// query still needs its whole text, blank included, in the name.
TEST_F(DirectScan, a_name_holds_a_phrase_glued_by_punctuation) {
  put(dir_ / "alpha-beta.md", "nothing\n");
  put(dir_ / "gamma_delta.txt", "nothing\n");
  expect_found_by_name({
      {"\"alpha beta\"", {"alpha-beta.md"}},
      {"+gamma +delta", {"gamma_delta.txt"}},
      {"alpha beta", {}},
      {"\"beta alpha\"", {}},
  });
}

// A query with syntax asks for its words wherever they stand: a name that holds one of them,
// in any order, is a match, as the index finds it by its name.
TEST_F(DirectScan, a_name_holds_a_word_of_a_query_with_syntax_in_any_order) {
  put(dir_ / "gamma_delta.txt", "nothing\n");
  put(dir_ / "beta.md", "nothing\n");
  put(dir_ / "other.md", "nothing\n");
  expect_found_by_name({
      {"+delta +gamma", {"gamma_delta.txt"}},
      {"delta AND gamma", {"gamma_delta.txt"}},
      {"alpha OR beta", {"beta.md"}},
      {"\"delta gamma\"", {}},
  });
}

// A file asked for by its path is a match, as the index finds it by its path.
TEST_F(DirectScan, a_file_asked_for_by_its_path_is_a_match) {
  put(dir_ / "src/main.rs", "fn start() {}\n");
  put(dir_ / "src/other.rs", "fn other() {}\n");
  EXPECT_EQ(paths(scan("path:src/main.rs")), (std::vector<std::string>{"src/main.rs"}));
  EXPECT_TRUE(scan("path:src/none.rs").hits.empty());
}

// A capital sigma lower-cases to a final or an inner one by what follows it, so a word glued
// to the next by punctuation and the same word typed alone differ in that one letter.
TEST_F(DirectScan, a_word_ending_in_sigma_is_found_glued_or_alone) {
  put(dir_ / "caps.txt", "see ΛΟΓΟΣ.TXT here\n");
  put(dir_ / "δρόμος.md", "nothing\n");  
  struct Case {
    std::string_view query;
    std::string path;
    std::vector<FileMatchLine> lines;
  };
  std::vector<Case> const cases = {
      {"λογος", "caps.txt",
       {{1, "see ΛΟΓΟΣ.TXT here", {{4, 9}}}}},
      {"ΔΡΌΜΟΣ.MD",
       "δρόμος.md", {}},
  };
  for (auto const& c : cases) {
    auto const result = scan(c.query);
    ASSERT_EQ(paths(result), (std::vector<std::string>{c.path})) << c.query;
    EXPECT_EQ(result.hits[0].matches, c.lines) << c.query;
  }
}

TEST_F(DirectScan, empty_answers_for_zero_limit_blank_query_or_missing_folder) {
  put(dir_ / "a.txt", "needle");
  EXPECT_TRUE(scan("needle", 0).hits.empty());
  EXPECT_TRUE(scan("   ").hits.empty());
  auto const missing = direct_search_workspace_files("needle", (dir_ / "nope").native(), 50, 10,
                                                     std::chrono::steady_clock::now());
  EXPECT_TRUE(missing.hits.empty());
  EXPECT_FALSE(log_.contains("[search] Direct workspace scan"));
}

TEST_F(DirectScan, stops_at_the_hit_limit_and_at_the_file_ceiling) {
  for (int i = 0; i < 5; ++i) put(dir_ / ("f" + std::to_string(i) + ".txt"), "needle");
  auto const limited = scan("needle", 2);
  EXPECT_EQ(paths(limited), (std::vector<std::string>{"f0.txt", "f1.txt"}));
  EXPECT_TRUE(log_.contains("-> 2 hits, 2 files scanned (stopped early) ("));

  ScratchDir many;
  for (int i = 0; i < 2100; ++i) test_support::write_file(many / ("n" + std::to_string(i) + ".txt"), "x");
  auto const result =
      direct_search_workspace_files("needle", many.path().native(), 50, 10, std::chrono::steady_clock::now());
  EXPECT_TRUE(result.hits.empty());
  EXPECT_TRUE(log_.contains("-> 0 hits, 2000 files scanned (stopped early) ("));
}

}  // namespace
}  // namespace quillop::search::file_indexer

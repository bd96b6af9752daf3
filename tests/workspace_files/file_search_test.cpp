/*
 * Searches a folder tree for names that match a fuzzy query and checks what is found, in which
 * order and where the walk stops. Most tests build a small workspace and go through
 * `walk_and_match`, which returns the ranked and shortened list. The tests about limits and
 * starting points call `walk` directly, because it exposes the raw hits and the running count of
 * examined entries that the caller passes in.
 */
#include "workspace_files/file_search.hpp"

#include "workspace_files/fuzzy_match.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>
#include <set>
#include <string>
#include <vector>

namespace quillop::workspace_files::search {
namespace {

namespace fs = std::filesystem;
using testing::ScratchHome;

std::vector<std::string> paths_of(std::vector<FileSearchResult> const& results) {
  std::vector<std::string> paths;
  for (auto const& result : results) paths.push_back(result.path);
  return paths;
}

// For tests where the order is not the point; a path listed twice would not show here.
std::set<std::string> path_set(std::vector<FileSearchResult> const& results) {
  auto const paths = paths_of(results);
  return {paths.begin(), paths.end()};
}

class FileSearch : public ScratchHome {
 protected:
  FileSearch() { fs::create_directories(root_); }
  void touch(std::string const& relative) { write(root_ / relative, "x"); }
  fs::path const root_ = home() / "ws";
};

TEST_F(FileSearch, finds_names_by_the_matching_rules) {
  touch("README.md");
  touch("docs/readme.txt");
  touch("a_b_c.txt");
  touch("acb.txt");
  struct Case {
    std::string query;
    std::set<std::string> found;
  };
  // A lower-case query ignores case, while a capital letter makes the match exact: `README` skips
  // `readme.txt`, and `Readme` fits neither file. Letters may have gaps between them but must keep
  // their order, so `abc` finds `a_b_c.txt` and not `acb.txt`.
  Case const cases[] = {
      {"readme", {"README.md", "docs/readme.txt"}},
      {"README", {"README.md"}},
      {"Readme", {}},
      {"abc", {"a_b_c.txt"}},
      {"acb", {"acb.txt"}},
      {"zzz", {}},
  };
  for (auto const& c : cases) EXPECT_EQ(path_set(walk_and_match(root_, c.query)), c.found) << c.query;
}

// The skipped entries have `keep` in their own name or in a name below them, so they are missing
// because of what they are and not because the query fails to match.
TEST_F(FileSearch, hidden_entries_dependency_folders_and_links_are_never_found) {
  touch("keep.md");
  touch(".env");
  touch(".git/keep.txt");
  touch(".github/workflows/keep.yml");
  touch("node_modules/keep/index.js");
  touch("src/node_modules/keep.js");
  write(external() / "keep-outside/keep.txt", "x");
  fs::create_symlink(external() / "keep-outside", root_ / "keep-link");
  fs::create_symlink(root_ / "keep.md", root_ / "keep-file-link.md");
  EXPECT_EQ(path_set(walk_and_match(root_, "keep")), std::set<std::string>{"keep.md"});
  EXPECT_TRUE(walk_and_match(root_, "env").empty());
  EXPECT_TRUE(walk_and_match(root_, "node").empty());
}

TEST_F(FileSearch, a_matching_folder_is_a_dir_and_its_contents_are_searched) {
  touch("widgets/widget.ts");
  auto const found = walk_and_match(root_, "widget");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (FileSearchResult{.path = "widgets", .name = "widgets", .type = FileSearchType::dir}));
  EXPECT_EQ(found[1],
            (FileSearchResult{.path = "widgets/widget.ts", .name = "widget.ts", .type = FileSearchType::file}));
}

TEST_F(FileSearch, the_best_twenty_come_first_and_equal_scores_put_the_shorter_path_first) {
  touch("src/a.ts");
  touch("a.ts");
  // With these thirty there are 32 matches, more than are kept. The two short paths take the first
  // places and the other places all go to files from `deep`.
  for (int i = 0; i < 30; ++i) touch(fmt::format("deep/x{:02}_a.ts", i));
  auto const found = walk_and_match(root_, "a.ts");
  ASSERT_EQ(found.size(), kResultsKept);
  EXPECT_EQ(found[0].path, "a.ts");
  EXPECT_EQ(found[1].path, "src/a.ts");
  for (std::size_t i = 2; i < found.size(); ++i) EXPECT_EQ(found[i].path.substr(0, 6), "deep/x");
}

TEST_F(FileSearch, nine_levels_are_searched_and_not_ten) {
  // This file lies below eight folders, which puts it on the ninth level; the next one lies below
  // nine folders and is out of reach.
  touch("1/2/3/4/5/6/7/8/target9.txt");
  touch("1/2/3/4/5/6/7/8/9/target10.txt");
  EXPECT_EQ(paths_of(walk_and_match(root_, "target")),
            std::vector<std::string>{"1/2/3/4/5/6/7/8/target9.txt"});
}

TEST_F(FileSearch, every_listed_entry_counts_towards_the_limit_but_nothing_below_a_skipped_one) {
  for (int i = 0; i < 5; ++i) touch(fmt::format("m{}.txt", i));
  for (int i = 0; i < 3; ++i) touch(fmt::format(".hidden{}", i));
  touch("node_modules/m/index.js");
  touch(".git/m1");
  fs::create_symlink(root_ / "m0.txt", root_ / "m-link");
  struct Case {
    std::string name;
    std::size_t examined_before;
    std::size_t hits;
    std::size_t examined_after;
  };
  Case const cases[] = {
      // 5 files, 3 hidden files, node_modules, .git and the link: 11 entries, 5 hits.
      {"a fresh count", 0, 5, 11},
      {"the count reached on entry", kEntriesExamined, 0, kEntriesExamined},
      {"room for three", kEntriesExamined - 3, 0, kEntriesExamined},
  };
  for (auto const& c : cases) {
    FuzzyMatcher matcher("m");
    std::vector<ScoredResult> hits;
    std::size_t examined = c.examined_before;
    walk(root_, root_, 0, matcher, hits, examined);
    EXPECT_EQ(examined, c.examined_after) << c.name;
    // The exact number of hits is known only when all 11 entries fit under the limit. Otherwise up
    // to three hits are possible, depending on the listing order.
    if (c.examined_before + 11 <= kEntriesExamined) {
      EXPECT_EQ(hits.size(), c.hits) << c.name;
    } else {
      EXPECT_LE(hits.size(), 3u) << c.name;
    }
    // A slash would mean a hit from inside `node_modules` or `.git`, both of which hold a matching
    // name.
    for (auto const& hit : hits) EXPECT_EQ(hit.result.path.find('/'), std::string::npos) << c.name;
  }
}

TEST_F(FileSearch, the_walk_stops_at_fifty_thousand_entries) {
  // One folder of 50,005 matching names: exactly 50,000 are examined, all of them hits.
  for (std::size_t i = 0; i < kEntriesExamined + 5; ++i) std::ofstream(root_ / fmt::format("f{}", i));
  FuzzyMatcher matcher("f");
  std::vector<ScoredResult> hits;
  std::size_t examined = 0;
  walk(root_, root_, 0, matcher, hits, examined);
  // Five more names than the limit are present, so the count ends here because of the limit and
  // not because the folder ran out.
  EXPECT_EQ(examined, kEntriesExamined);
  EXPECT_EQ(hits.size(), kEntriesExamined);
}

TEST_F(FileSearch, a_walk_started_below_the_root_answers_paths_from_the_root) {
  touch("src/lib/match.c");
  FuzzyMatcher matcher("match");
  std::vector<ScoredResult> hits;
  std::size_t examined = 0;
  // The starting folder and its depth are passed separately from the root, and the answered path
  // still begins with `src/`.
  walk(root_, root_ / "src", 1, matcher, hits, examined);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].result.path, "src/lib/match.c");
}

TEST(FileSearchResultJson, has_path_name_and_type_in_order) {
  EXPECT_EQ(boost::json::serialize(to_json(FileSearchResult{.path = "a/b", .name = "b", .type = FileSearchType::dir})),
            R"({"path":"a/b","name":"b","type":"dir"})");
  // The type is left out here, which shows that `file` is the default.
  EXPECT_EQ(boost::json::serialize(to_json(FileSearchResult{.path = "c", .name = "c"})),
            R"({"path":"c","name":"c","type":"file"})");
}

}  // namespace
}  // namespace quillop::workspace_files::search

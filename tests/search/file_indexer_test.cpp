/*
 * Checks how a workspace folder becomes a searchable index on disk and how that index stays in
 * step with its files. The first tests pin the slot name and the manifest text; the rest use one
 * FileIndexManager over two scratch folders, usually writing files, refreshing and then searching.
 * Refresh results are pairs of total and changed files. Since the index and the direct scan can
 * give the same hits, captured log lines tell which of them answered, and whether an index was
 * built, refreshed, loaded or rebuilt.
 */
#include "search/file_indexer.hpp"

#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace quillop::search {
namespace {

using test_support::LogCapture;
using test_support::ScratchDir;
using Pair = std::pair<std::uint64_t, std::uint64_t>;

// Creates missing parent folders, so a nested path such as src/b.ts can be written in one call.
void put(std::filesystem::path const& path, std::string const& content) {
  std::filesystem::create_directories(path.parent_path());
  test_support::write_file(path, content);
}

// Sets a fixed time, so that a change shows even when two writes fall close together. A failed
// ASSERT leaves only this helper, not the calling test.
void set_mtime(std::filesystem::path const& path, long seconds) {
  struct timeval const times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(FileIndexSlots, slot_names_are_fnv1a_in_sixteen_hex_digits) {
  // The name is the 64-bit FNV-1a hash of the path's bytes. The empty path mixes in no byte and so
  // gives the hash's starting value, cbf29ce484222325.
  for (auto const& [workspace, name] : {std::pair<std::string_view, std::string_view>{"/Users/dev/project", "69ec7da86ce9cbcc"},
                                        {"", "cbf29ce484222325"},
                                        {"a", "af63dc4c8601ec8c"}})
    EXPECT_EQ(file_indexer::slot_name(workspace), name) << workspace;
}

TEST(FileIndexManifestText, is_pretty_without_a_final_line_end_and_reads_back) {
  FileStates const files = {{"a.txt", {1, 2}}};
  auto const text = file_indexer::manifest_text("/w", files);
  // Compared byte for byte: two blanks of indentation per level and nothing after the last brace.
  EXPECT_EQ(text, "{\n  \"schemaVersion\": 6,\n  \"workspace\": \"/w\",\n  \"files\": {\n    \"a.txt\": {\n"
                  "      \"mtimeMs\": 1,\n      \"size\": 2\n    }\n  }\n}");
  auto const read = file_indexer::parse_manifest(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->workspace, "/w");
  EXPECT_EQ(read->files, files);
}

TEST(FileIndexManifestText, refuses_missing_keys_repeated_keys_and_a_byte_order_mark) {
  struct Case {
    std::string_view name;
    std::string text;
    bool accepted;
  };
  // The accepted text carries schemaVersion 3 while manifest_text writes 6, so the parser does not
  // refuse a manifest for its version. Repeated keys are refused at the top level and inside
  // "files", where two entries for "a" would give two different states for one file.
  std::vector<Case> const cases = {
      {"unknown keys are ignored", R"({"schemaVersion":3,"workspace":"/w","files":{},"extra":1})", true},
      {"missing files", R"({"schemaVersion":3,"workspace":"/w"})", false},
      {"file entry without size", R"({"schemaVersion":3,"workspace":"/w","files":{"a":{"mtimeMs":1}}})", false},
      {"repeated top key", R"({"schemaVersion":3,"workspace":"/w","workspace":"/x","files":{}})", false},
      {"repeated file", R"({"schemaVersion":3,"workspace":"/w","files":{"a":{"mtimeMs":1,"size":1},)"
                        R"("a":{"mtimeMs":2,"size":2}}})",
       false},
      {"byte-order mark", "\xEF\xBB\xBF{\"schemaVersion\":3,\"workspace\":\"/w\",\"files\":{}}", false},
      {"not an object", R"([3,"/w",{}])", false},
  };
  for (auto const& c : cases) EXPECT_EQ(file_indexer::parse_manifest(c.text).has_value(), c.accepted) << c.name;
}

// The indexed folder and the index data lie in separate scratch folders, so the index never meets
// its own files as workspace content.
class FileIndex : public ::testing::Test {
 protected:
  std::string workspace() const { return workspace_.path().native(); }
  std::filesystem::path index_dir() const { return manager_.index_dir(workspace()); }
  // The pair holds the number of files in the workspace, then the number found changed. Files
  // indexed by a first build are not changes: three new files give {3, 0}.
  std::expected<Pair, std::string> refresh() { return manager_.refresh_or_create(workspace()); }
  // Sorts the paths, so the expected lists do not depend on the order in which search returns its
  // hits. A failed search is reported here and gives an empty list, since a function that returns
  // a value cannot use ASSERT.
  std::vector<std::string> hit_paths(std::string_view query) {
    auto result = manager_.search(query, workspace(), 50, 10);
    EXPECT_TRUE(result) << result.error();
    std::vector<std::string> paths;
    if (result)
      for (auto const& hit : result->hits) paths.push_back(hit.path);
    std::ranges::sort(paths);
    return paths;
  }

  ScratchDir workspace_;
  ScratchDir data_;
  // Members are built in the order they are declared, so data_ must stay above this line, which
  // reads its path.
  FileIndexManager manager_{data_.path() / "workspaces"};
  // Collects lines over the whole test, so a check that a line is absent covers every earlier step
  // as well.
  LogCapture log_;
};

TEST_F(FileIndex, a_first_refresh_builds_and_the_next_finds_nothing_changed) {
  put(workspace_ / "a.txt", "alpha");
  put(workspace_ / "src/b.ts", "beta");
  put(workspace_ / "c.md", "gamma");
  EXPECT_EQ(refresh(), (Pair{3, 0}));
  EXPECT_EQ(log_.count("[search] Indexed 3 files for workspace: " + workspace()), 1u);
  // The same pair as before, but by another road: nothing differs from the manifest, so no
  // "Refreshed" line is logged.
  EXPECT_EQ(refresh(), (Pair{3, 0}));
  EXPECT_FALSE(log_.contains("[search] Refreshed workspace index"));
  // The version stands in a file of its own beside the manifest, as a bare number without a line
  // end.
  EXPECT_EQ(test_support::read_file(index_dir() / ".schema_version"), "6");
  auto manifest = file_indexer::parse_manifest(test_support::read_file(index_dir() / ".file_index_manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->files.size(), 3u);
  EXPECT_EQ(manifest->workspace, workspace());
}

TEST_F(FileIndex, a_file_that_is_not_text_counts_as_changed_on_every_refresh) {
  put(workspace_ / "good.txt", "fine");
  // A lone 0xE9 byte is not valid UTF-8. The file counts towards the total of 2 but is not
  // indexed, so the next comparison finds it changed again.
  put(workspace_ / "latin1.txt", "caf\xe9");
  EXPECT_EQ(refresh(), (Pair{2, 1}));
  EXPECT_TRUE(log_.contains("[search] Indexed 1 files for workspace: " + workspace()));
  EXPECT_EQ(refresh(), (Pair{2, 1}));
  // Two refreshes give two such lines, though the first call also built the index: the unreadable
  // file already shows as one change there.
  EXPECT_EQ(log_.count("[search] Refreshed workspace index: 1 changed, 2 total for " + workspace() + " ("), 2u);
}

TEST_F(FileIndex, edits_deletions_and_touches_are_indexed_by_the_next_refresh) {
  put(workspace_ / "edit.txt", "old words");
  put(workspace_ / "gone.txt", "vanishing words");
  put(workspace_ / "touch.txt", "steady words");
  ASSERT_EQ(refresh(), (Pair{3, 0}));
  EXPECT_EQ(hit_paths("vanishing"), (std::vector<std::string>{"gone.txt"}));

  put(workspace_ / "edit.txt", "new phrase here");
  // The edit also changes the size, from 9 bytes to 15; the fixed time makes the manifest entry
  // predictable.
  set_mtime(workspace_ / "edit.txt", 1'000'000);
  std::filesystem::remove(workspace_ / "gone.txt");
  // Two files remain, and two changes were found: one edit and one deletion. A deleted file counts
  // as changed but no longer in the total.
  EXPECT_EQ(refresh(), (Pair{2, 2}));
  EXPECT_EQ(hit_paths("phrase"), (std::vector<std::string>{"edit.txt"}));
  // The old text must be gone, not merely joined by the new one, or an edited file would still be
  // found by words it no longer holds.
  EXPECT_TRUE(hit_paths("old").empty());
  EXPECT_TRUE(hit_paths("vanishing").empty());
  auto manifest = file_indexer::parse_manifest(test_support::read_file(index_dir() / ".file_index_manifest.json"));
  ASSERT_TRUE(manifest);
  // 1,000,000 seconds become 1,000,000,000 milliseconds, and "new phrase here" is 15 bytes long.
  EXPECT_EQ(manifest->files.at("edit.txt"), (FileState{1'000'000'000, 15}));
  EXPECT_FALSE(manifest->files.contains("gone.txt"));

  // Only the time changes here, not the text. That is enough to count as one change, because files
  // are compared by their recorded state.
  set_mtime(workspace_ / "touch.txt", 2'000'000);
  EXPECT_EQ(refresh(), (Pair{2, 1}));
}

TEST_F(FileIndex, a_persisted_index_that_fails_its_checks_is_rebuilt) {
  put(workspace_ / "a.txt", "alpha");
  // One manager per index at a time: the engine lets one writer hold a folder.
  ASSERT_EQ(FileIndexManager(data_.path() / "workspaces").refresh_or_create(workspace()), (Pair{1, 0}));
  struct Case {
    std::string_view name;
    // Spoils one small file in the index folder and leaves the index data alone, so only the check
    // under test can call for the rebuild.
    std::function<void(std::filesystem::path const&)> damage;
    std::string warning;
  };
  // A version that reads as a number is quoted as Some(n); text such as "three" is reported as
  // None and leads to the same rebuild.
  std::vector<Case> const cases = {
      {"an old schema version", [](auto const& dir) { test_support::write_file(dir / ".schema_version", "2"); },
       "[search] Workspace index schema version mismatch for " + workspace() + " (stored=Some(2), current=6); "
       "rebuilding"},
      {"parts lower-cased with their whole word",
       [](auto const& dir) { test_support::write_file(dir / ".schema_version", "5"); },
       "[search] Workspace index schema version mismatch for " + workspace() + " (stored=Some(5), current=6); "
       "rebuilding"},
      {"words in parts at five separators only",
       [](auto const& dir) { test_support::write_file(dir / ".schema_version", "4"); },
       "[search] Workspace index schema version mismatch for " + workspace() + " (stored=Some(4), current=6); "
       "rebuilding"},
      {"the analysis before compounds and bigrams",
       [](auto const& dir) { test_support::write_file(dir / ".schema_version", "3"); },
       "[search] Workspace index schema version mismatch for " + workspace() + " (stored=Some(3), current=6); "
       "rebuilding"},
      {"an unreadable version", [](auto const& dir) { test_support::write_file(dir / ".schema_version", "three"); },
       "[search] Workspace index schema version mismatch for " + workspace() + " (stored=None, current=6); rebuilding"},
      {"a missing manifest", [](auto const& dir) { std::filesystem::remove(dir / ".file_index_manifest.json"); },
       "[search] Workspace index manifest missing or invalid for " + workspace() + "; rebuilding"},
      {"another workspace's manifest",
       [](auto const& dir) {
         // This manifest is well formed and written by the current code, so it parses; only the
         // workspace it names is wrong.
         test_support::write_file(dir / ".file_index_manifest.json", file_indexer::manifest_text("/elsewhere", {}));
       },
       "[search] Workspace index manifest mismatch for " + workspace() + "; rebuilding"},
  };
  for (auto const& c : cases) {
    // A new manager holds nothing in memory and has to go to the disk. Being local to the loop, it
    // is gone before the next case opens the same folder.
    FileIndexManager fresh(data_.path() / "workspaces");
    c.damage(index_dir());
    // A rebuild reports like a first build: one file in total, none changed.
    EXPECT_EQ(fresh.refresh_or_create(workspace()), (Pair{1, 0})) << c.name;
    // The log runs on across the cases, but their warnings all differ, so a line left by an
    // earlier case cannot satisfy a later one.
    EXPECT_TRUE(log_.contains(c.warning)) << c.name;
    // The rebuild writes the version back, so each case starts from a sound index and its damage
    // does not reach the next.
    EXPECT_EQ(test_support::read_file(index_dir() / ".schema_version"), "6") << c.name;
    auto found = fresh.search("alpha", workspace(), 50, 10);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->hits.size(), 1u) << c.name;
  }
}

TEST_F(FileIndex, a_path_that_is_not_a_folder_gets_an_empty_index) {
  auto const missing = (workspace_ / "nope").native();
  // A missing folder is no error; it counts as a workspace without files.
  EXPECT_EQ(manager_.refresh_or_create(missing), (Pair{0, 0}));
  EXPECT_TRUE(log_.contains("[search] Indexed 0 files for workspace: " + missing));
  // The empty index is saved like any other, manifest included.
  EXPECT_TRUE(std::filesystem::exists(manager_.index_dir(missing) / ".file_index_manifest.json"));
}

TEST_F(FileIndex, index_search_gives_lines_name_hits_and_the_stored_text) {
  put(workspace_ / "notes.txt", "first line\nWe need to refactor the parser\n");
  put(workspace_ / "refactor-plan.md", "nothing here");
  put(workspace_ / "other.txt", "unrelated");
  ASSERT_EQ(refresh(), (Pair{3, 0}));
  auto found = manager_.search("refactor", workspace(), 50, 10);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->hits.size(), 2u);
  EXPECT_EQ(found->total_files, 2u);
  // Only matching lines are summed here. The hit by name adds to total_files but not to this
  // number, though its own match_count is 1.
  EXPECT_EQ(found->total_matches, 1u);
  auto const notes = std::ranges::find(found->hits, std::string("notes.txt"), &FileSearchHit::path);
  ASSERT_NE(notes, found->hits.end());
  // Line numbers start at 1 and ranges are half open: "We need to " takes 11 units, and the 8
  // letters of "refactor" end at 19.
  EXPECT_EQ(notes->matches, (std::vector<FileMatchLine>{{2, "We need to refactor the parser", {{11, 19}}}}));
  auto const plan = std::ranges::find(found->hits, std::string("refactor-plan.md"), &FileSearchHit::path);
  ASSERT_NE(plan, found->hits.end());
  EXPECT_EQ(plan->match_count, 1u);
  // A hit by name alone has no line to show.
  EXPECT_TRUE(plan->matches.empty());

  // Without a refresh the index answers from the text it stored.
  put(workspace_ / "other.txt", "refactor now");
  EXPECT_EQ(hit_paths("refactor"), (std::vector<std::string>{"notes.txt", "refactor-plan.md"}));

  // A hit limit of 0 is a valid request that yields no hits, not an error.
  auto const none = manager_.search("refactor", workspace(), 0, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  // Both queries leave a quotation mark open. The error goes back to the caller, and the check
  // below shows that no direct scan was tried in its place.
  for (auto const* bad : {"\"abc", "a \"b"}) {
    auto refused = manager_.search(bad, workspace(), 50, 10);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("Query parse error: ")) << refused.error();
  }
  EXPECT_FALSE(log_.contains("[search] Direct workspace scan"));
}

// A file the index finds by a phrase in other spacing keeps its hit, with the line that
// holds the phrase highlighted where it stands.
TEST_F(FileIndex, a_phrase_in_other_spacing_keeps_its_hit_and_line) {
  put(workspace_ / "comma.txt", "intro\ngamma Alpha, beta delta\n");
  put(workspace_ / "glued.txt", "gamma tau.upsilon delta\n");
  put(workspace_ / "lines.txt", "gamma omicron\nrho delta\n");
  ASSERT_EQ(refresh(), (Pair{3, 0}));
  struct Case {
    std::string_view query;
    std::string path;
    std::vector<FileMatchLine> lines;
  };
  // One range covers the phrase with whatever lies between its words: "Alpha, beta" starts at 6
  // and is 11 units long, so it ends at 17. In the last case the line end splits the phrase, and
  // each line gets its own part.
  std::vector<Case> const cases = {
      {"\"alpha beta\"", "comma.txt", {{2, "gamma Alpha, beta delta", {{6, 17}}}}},
      {"\"tau upsilon\"", "glued.txt", {{1, "gamma tau.upsilon delta", {{6, 17}}}}},
      {"\"omicron rho\"", "lines.txt", {{1, "gamma omicron", {{6, 13}}}, {2, "rho delta", {{0, 3}}}}},
  };
  for (auto const& c : cases) {
    auto found = manager_.search(c.query, workspace(), 50, 10);
    ASSERT_TRUE(found) << found.error();
    // ASSERT, because the next checks read hits[0].
    ASSERT_EQ(found->hits.size(), 1u) << c.query;
    EXPECT_EQ(found->hits[0].path, c.path) << c.query;
    EXPECT_EQ(found->hits[0].matches, c.lines) << c.query;
  }
  EXPECT_FALSE(log_.contains("[search] Direct workspace scan"));
}

// A file the index finds by its name or its path keeps its hit though its text holds none of
// the query: a phrase however the name glues its words; the words of a query with syntax in
// whatever order the name holds them and whichever alternative it holds; a path asked for
// exactly. A plain query still needs its whole text, blank included, in the name, and what
// the index does not find stays out.
TEST_F(FileIndex, a_file_found_by_its_name_or_path_keeps_its_hit) {
  put(workspace_ / "alpha-beta.md", "nothing\n");
  put(workspace_ / "gamma_delta.txt", "nothing\n");
  put(workspace_ / "beta.md", "nothing\n");
  put(workspace_ / "other.md", "unrelated\n");
  put(workspace_ / "src/main.rs", "fn start() {}\n");
  put(workspace_ / "src/other.rs", "fn other() {}\n");
  ASSERT_EQ(refresh(), (Pair{6, 0}));
  struct Case {
    std::string_view query;
    std::vector<std::string> paths;
  };
  // The quoted and the plain form of the same words differ: the phrase matches alpha-beta.md,
  // while the plain query finds nothing, as no name holds "alpha beta" with its blank. In "beta
  // -nothing" both names with beta fit, but their text holds the excluded word. A phrase also
  // keeps its order, so "delta gamma" in quotes does not match gamma_delta.txt.
  std::vector<Case> const cases = {
      {"\"alpha beta\"", {"alpha-beta.md"}},
      {"alpha beta", {}},
      {"+delta +gamma", {"gamma_delta.txt"}},
      {"delta AND gamma", {"gamma_delta.txt"}},
      {"alpha OR beta", {"alpha-beta.md", "beta.md"}},
      {"beta -nothing", {}},
      {"\"delta gamma\"", {}},
      {"path:src/main.rs", {"src/main.rs"}},
      {"path:src/main.rs OR path:src/other.rs", {"src/main.rs", "src/other.rs"}},
      {"path:src/none.rs", {}},
  };
  for (auto const& c : cases) EXPECT_EQ(hit_paths(c.query), c.paths) << c.query;
  EXPECT_FALSE(log_.contains("[search] Direct workspace scan"));
}

// A lone term typed with punctuation finds the term wherever it stands: the file keeps its hit
// and shows the line that holds it.
TEST_F(FileIndex, a_term_typed_with_punctuation_keeps_its_hit_and_line) {
  put(workspace_ / "spaced.ts", "intro\nwe call fetch () here\n");
  put(workspace_ / "other.ts", "unrelated\n");
  ASSERT_EQ(refresh(), (Pair{2, 0}));
  // The text never spells "fetch()", as a blank stands before its parenthesis, so a literal
  // comparison would find no line.
  auto found = manager_.search("fetch()", workspace(), 50, 10);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_EQ(found->hits[0].path, "spaced.ts");
  // "we call " takes 8 units, and the range 8 to 13 covers the word alone, without the
  // parentheses.
  EXPECT_EQ(found->hits[0].matches, (std::vector<FileMatchLine>{{2, "we call fetch () here", {{8, 13}}}}));
}

// A capital sigma lower-cases to a final or an inner one by what follows it: a word glued to
// the next by punctuation is still found by the word alone, and by the compound typed in
// either case.
TEST_F(FileIndex, a_word_ending_in_sigma_is_found_glued_or_alone) {
  put(workspace_ / "caps.txt", "see ΛΟΓΟΣ.TXT here\n");
  put(workspace_ / "lower.txt", "see δρόμος.md here\n");
  ASSERT_EQ(refresh(), (Pair{2, 0}));
  struct Case {
    std::string_view query;
    std::string path;
    std::vector<FileMatchLine> lines;
  };
  // In ΛΟΓΟΣ.TXT letters follow the full stop, so lower-casing the whole gives an inner sigma,
  // while the word alone ends in a final one. The third case runs the other way: the file holds a
  // final sigma before ".md", and lower-casing the typed capitals gives an inner one. A comparison
  // of the lower-cased forms as they stand would miss both.
  std::vector<Case> const cases = {
      {"λογος", "caps.txt",
       {{1, "see ΛΟΓΟΣ.TXT here", {{4, 9}}}}},
      {"ΛΟΓΟΣ", "caps.txt",
       {{1, "see ΛΟΓΟΣ.TXT here", {{4, 9}}}}},
      {"ΔΡΌΜΟΣ.MD", "lower.txt",
       {{1, "see δρόμος.md here", {{4, 13}}}}},
  };
  for (auto const& c : cases) {
    auto found = manager_.search(c.query, workspace(), 50, 10);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->hits.size(), 1u) << c.query;
    EXPECT_EQ(found->hits[0].path, c.path) << c.query;
    EXPECT_EQ(found->hits[0].matches, c.lines) << c.query;
  }
}

TEST_F(FileIndex, chinese_words_are_found_in_names_and_content) {
  put(workspace_ / "性能.md", "我们需要优化数据库索引的性能\n");
  put(workspace_ / "other.md", "nothing");
  ASSERT_EQ(refresh(), (Pair{2, 0}));
  auto found = manager_.search("索引", workspace(), 50, 10);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->hits.size(), 1u);
  // The range counts characters, not bytes: nine stand before 索引, which is two long. In UTF-8 the
  // same word would start at byte 27.
  EXPECT_EQ(found->hits[0].matches, (std::vector<FileMatchLine>{{1, "我们需要优化数据库索引的性能", {{9, 11}}}}));
  // The word is in both the name and the text of this file, which still gives a single hit.
  EXPECT_EQ(hit_paths("性能"), (std::vector<std::string>{"性能.md"}));
}

TEST_F(FileIndex, a_busy_or_cold_slot_is_answered_by_the_direct_scan) {
  put(workspace_ / "a.txt", "needle");
  // Nothing has been refreshed and nothing is saved on disk, so the manager has no index to ask
  // and reads the folder itself.
  auto cold = manager_.search("needle", workspace(), 50, 10);
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->hits.size(), 1u);
  EXPECT_TRUE(log_.contains("[search] No warm workspace index for " + workspace() + "; using direct scan fallback"));
  EXPECT_TRUE(log_.contains("[search] Direct workspace scan for \"needle\" in " + workspace() + " -> 1 hits"));

  ASSERT_EQ(refresh(), (Pair{1, 0}));
  auto slot = manager_.slot_for(workspace());
  // Holds the slot as a refresh in progress would. The search below runs on this same thread, so
  // it would hang if it waited for the lock instead of turning to the scan.
  std::unique_lock held(slot->lock);
  auto busy = manager_.search("needle", workspace(), 50, 10);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->hits.size(), 1u);
  // A busy slot has its own message, which tells it apart from the cold one above, though the hits
  // are the same.
  EXPECT_TRUE(log_.contains("[search] Workspace index busy for " + workspace() + "; using direct scan fallback"));
}

TEST_F(FileIndex, a_new_manager_loads_the_persisted_index_for_search) {
  put(workspace_ / "a.txt", "persisted words");
  ASSERT_EQ(FileIndexManager(data_.path() / "workspaces").refresh_or_create(workspace()), (Pair{1, 0}));
  // This manager is never refreshed: the search itself has to load what the earlier one, gone by
  // the end of its statement, left on disk.
  FileIndexManager later(data_.path() / "workspaces");
  auto found = later.search("persisted", workspace(), 50, 10);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->hits.size(), 1u);
  EXPECT_TRUE(log_.contains("[search] Loaded persisted workspace index: 1 files for " + workspace()));
  EXPECT_FALSE(log_.contains("[search] Direct workspace scan"));
}

TEST_F(FileIndex, invalidation_empties_the_slot_and_deletes_the_folder) {
  // Nothing exists for this workspace, and invalidating it still succeeds.
  EXPECT_TRUE(manager_.invalidate_index("/never/indexed"));
  put(workspace_ / "a.txt", "alpha");
  ASSERT_EQ(refresh(), (Pair{1, 0}));
  // Kept to look at the slot after the manager has dropped it.
  auto const old_slot = manager_.slot_for(workspace());
  ASSERT_TRUE(manager_.invalidate_index(workspace()));
  EXPECT_FALSE(std::filesystem::exists(index_dir()));
  // The slot is emptied as well as dropped, so code that still holds the old pointer finds no
  // index for the deleted folder.
  EXPECT_EQ(old_slot->index, nullptr);
  // The manager hands out a new slot from now on, so a later refresh does not share state with the
  // old one.
  EXPECT_NE(manager_.slot_for(workspace()), old_slot);
  auto found = manager_.search("alpha", workspace(), 50, 10);
  ASSERT_TRUE(found);
  // With slot and folder both gone, the search is back to the cold case and scans the workspace.
  EXPECT_TRUE(log_.contains("[search] No warm workspace index for " + workspace()));

  // A file where the folder would be is removed too.
  std::filesystem::create_directories(manager_.root());
  put(manager_.index_dir("/plain"), "x");
  EXPECT_TRUE(manager_.invalidate_index("/plain"));
  EXPECT_FALSE(std::filesystem::exists(manager_.index_dir("/plain")));
}

TEST_F(FileIndex, invalidation_waits_for_the_slot_a_refresh_holds) {
  put(workspace_ / "a.txt", "alpha");
  ASSERT_EQ(refresh(), (Pair{1, 0}));
  auto const slot = manager_.slot_for(workspace());
  // The test takes the part of the refresh: while it holds this lock, invalidation must not go
  // ahead.
  std::unique_lock held(slot->lock);
  // Starts as an error, so the check at the end fails if the thread never stores a result.
  std::expected<void, std::string> outcome = std::unexpected(std::string("not run"));
  std::thread invalidating([&] { outcome = manager_.invalidate_index(workspace()); });
  // Whatever the thread has reached, it cannot have touched the folder of a held slot.
  EXPECT_TRUE(std::filesystem::exists(index_dir()));
  EXPECT_NE(slot->index, nullptr);
  // Must come before join, or the test would wait for a thread that is itself waiting for this
  // lock.
  held.unlock();
  invalidating.join();
  // Read only after join, so the thread's write to outcome is complete and cannot race with this
  // check.
  EXPECT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(slot->index, nullptr);
  EXPECT_FALSE(std::filesystem::exists(index_dir()));
}

}  // namespace
}  // namespace quillop::search

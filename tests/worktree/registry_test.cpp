/*
 * Pins down how the worktree registry is read and written, how the limit is read from the config
 * file, and how names are hashed and cleaned. Most tests write a file by hand, call the loader,
 * and compare both the records and the log, because bad content is meant to be survived and
 * reported instead of failing. The save tests compare exact bytes and check that a failed save
 * leaves the former file in place. The name functions are tested on plain strings and need no
 * fixture.
 */
#include "worktree/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "worktree/git.hpp"
#include "worktree/git_repo_support.hpp"

namespace quillop::worktree {
namespace {

using test_support::read_file;
using test_support::write_file;

// Builds one valid record as JSON text without a `purpose` key, so the default for it can be
// tested. `extra` goes in just before the closing brace and therefore has to begin with its own
// comma. The id is inserted without escaping, so it must not contain quotes or backslashes.
std::string element(std::string const& id, std::string const& extra = {}) {
  return R"({"id":")" + id +
         R"(","repoRoot":"/r","sourceWorkspace":"/r","path":"/p/)" + id +
         R"(","branch":"b","baseBranch":"main","baseCommit":"c","createdAt":"t","lastActiveAt":"t")" + extra + "}";
}

// Fixed timestamps and paths keep the saved bytes predictable; only the id and the purpose vary.
WorktreeRecord sample(std::string id, std::string purpose = "session") {
  return WorktreeRecord{.id = std::move(id),
                        .repo_root = "/repo",
                        .source_workspace = "/repo/sub",
                        .path = "/home/.quillop/worktrees/repo-1/b",
                        .branch = "b",
                        .base_branch = "main",
                        .base_commit = "abc",
                        .purpose = std::move(purpose),
                        .created_at = "2026-01-02T03:04:05.678+00:00",
                        .last_active_at = "2026-01-02T03:04:05.678+00:00"};
}

class RegistryTest : public test_support::GitRepoTest {
 protected:
  // The tests write files straight into the data folder, so it has to exist before the first of
  // them runs.
  RegistryTest() { std::filesystem::create_directories(data_folder()); }
};

struct LoadCase {
  char const* name;
  std::optional<std::string> file;  // nothing: no file at all
  std::vector<std::string> ids;     // kept, in order
  std::vector<std::string> purposes;
  char const* warning;              // nullptr: no "[worktree]" line
};

TEST_F(RegistryTest, loads_salvages_and_warns_as_the_file_deserves) {
  // The ten elements are a, 1, null, b, "s", [], {}, c, an object with an empty id, and d.
  // Positions 1, 2, 4, 5, 6 and 8 are bad. The warning details the first four and sums up the
  // other two as "2 more".
  std::string six_bad_of_ten = "[" + element("a") + ",1,null," + element("b") + R"(,"s",[],{},)" + element("c") +
                               R"(,{"id":""},)" + element("d") + "]";
  // A file that is not an array as a whole gives no records, while a bad element inside an array
  // costs only itself. A purpose that is absent, empty or not a string becomes "session", but a
  // wrong type in a field such as `createdAt` drops the record. Bytes that are not UTF-8 also give
  // no records, though without a "[worktree]" line.
  LoadCase const cases[] = {
      {"no file", std::nullopt, {}, {}, nullptr},
      {"an object", "{}", {}, {}, "[worktree] registry is not a JSON array, ignoring file ("},
      {"truncated", "[" + element("a").substr(0, 20), {}, {}, "[worktree] registry is not a JSON array, ignoring file ("},
      {"trailing text", "[] x", {}, {}, "[worktree] registry is not a JSON array"},
      {"not UTF-8", "[\"\xff\"]", {}, {}, nullptr},
      {"empty array", "[]", {}, {}, nullptr},
      {"byte-order mark", "\xEF\xBB\xBF[" + element("a") + "]", {"a"}, {"session"}, nullptr},
      {"purposes", "[" + element("a") + "," + element("b", R"(,"purpose":"")") + "," + element("c", R"(,"purpose":3)") +
                       "," + element("d", R"(,"purpose":"task")") + "]",
       {"a", "b", "c", "d"}, {"session", "session", "session", "task"}, nullptr},
      {"createdAt a number", R"([{"id":"x","repoRoot":"/r","sourceWorkspace":"/r","path":"/p","branch":"b","baseBranch":"m","baseCommit":"c","createdAt":5,"lastActiveAt":"t"}])",
       {}, {}, "[worktree] registry salvaged: kept 0 record(s), dropped 1 ([0] createdAt:number)"},
      {"no id, empty branch", R"([{"repoRoot":"/r","sourceWorkspace":"/r","path":"/p","branch":"","baseBranch":"m","baseCommit":"c","createdAt":"t","lastActiveAt":"t"}])",
       {}, {}, "dropped 1 ([0] id:absent,branch:empty-string)"},
      {"six bad of ten", six_bad_of_ten, {"a", "b", "c", "d"}, {"session", "session", "session", "session"},
       "[worktree] registry salvaged: kept 4 record(s), dropped 6 ([1] not-object(number) | [2] not-object(null) | "
       "[4] not-object(string) | [5] not-object(array); 2 more)"},
  };
  for (auto const& each : cases) {
    SCOPED_TRACE(each.name);
    // Clears the previous case's file, which the "no file" case would otherwise load.
    std::filesystem::remove(registry_file());
    if (each.file) write_file(registry_file(), *each.file);
    test_support::LogCapture log;
    auto const records = load_registry();
    std::vector<std::string> ids, purposes;
    for (auto const& record : records) {
      ids.push_back(record.id);
      purposes.push_back(record.purpose);
    }
    EXPECT_EQ(ids, each.ids);
    EXPECT_EQ(purposes, each.purposes);
    auto const lines = log.starting_with("[worktree]");
    if (each.warning) {
      // One line covers the whole load, however many elements were dropped.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(each.warning), std::string::npos) << lines[0];
      EXPECT_EQ(log.level_of("[worktree]"), log::LogLevel::warn);
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // Loading never rewrites the file.
    if (each.file) {
      EXPECT_EQ(read_file(registry_file()), *each.file);
    }
  }
}

TEST_F(RegistryTest, saves_the_pretty_golden_bytes_and_drops_unknown_keys) {
  // The old element carries an unknown key and no purpose. After the round trip the key is gone
  // and the default purpose is written out.
  write_file(registry_file(), "[" + element("old", R"(,"extra":1)") + "]");
  auto records = load_registry();
  ASSERT_EQ(records.size(), 1u);
  records.push_back(sample("wt_12345678", "task"));
  ASSERT_TRUE(save_registry(records).has_value());
  // The comparison fixes the key order, the indent of two spaces and the absence of a newline at
  // the end.
  EXPECT_EQ(read_file(registry_file()),
            "[\n"
            "  {\n"
            "    \"id\": \"old\",\n"
            "    \"repoRoot\": \"/r\",\n"
            "    \"sourceWorkspace\": \"/r\",\n"
            "    \"path\": \"/p/old\",\n"
            "    \"branch\": \"b\",\n"
            "    \"baseBranch\": \"main\",\n"
            "    \"baseCommit\": \"c\",\n"
            "    \"purpose\": \"session\",\n"
            "    \"createdAt\": \"t\",\n"
            "    \"lastActiveAt\": \"t\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"wt_12345678\",\n"
            "    \"repoRoot\": \"/repo\",\n"
            "    \"sourceWorkspace\": \"/repo/sub\",\n"
            "    \"path\": \"/home/.quillop/worktrees/repo-1/b\",\n"
            "    \"branch\": \"b\",\n"
            "    \"baseBranch\": \"main\",\n"
            "    \"baseCommit\": \"abc\",\n"
            "    \"purpose\": \"task\",\n"
            "    \"createdAt\": \"2026-01-02T03:04:05.678+00:00\",\n"
            "    \"lastActiveAt\": \"2026-01-02T03:04:05.678+00:00\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(load_registry(), records);
  // No other file may remain in the folder, so a temporary left behind by the save would show up
  // here.
  EXPECT_EQ(test_support::entries_of(data_folder()), std::set<std::string>{"worktrees.json"});
  ASSERT_TRUE(save_registry({}).has_value());
  EXPECT_EQ(read_file(registry_file()), "[]");
}

TEST_F(RegistryTest, a_failed_save_keeps_the_previous_file_and_answers_the_system_text) {
  ASSERT_TRUE(save_registry({sample("wt_first")}).has_value());
  auto const before = read_file(registry_file());
  {
    // Permission bits do not stop root, a folder where the temporary goes stops everyone.
    std::filesystem::create_directories(data_folder() / "worktrees.json.tmp" / "inside");
    auto saved = save_registry({sample("wt_second")});
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().empty());
    EXPECT_EQ(read_file(registry_file()), before);
    // The obstacle has to go, or the next save would fail for this reason and not for the missing
    // permission.
    std::filesystem::remove_all(data_folder() / "worktrees.json.tmp");
  }
  if (::geteuid() != 0) {
    ::chmod(data_folder().c_str(), 0555);
    // A folder without write permission lets no new file be created in it. The mode is restored
    // before the assertions, because a failing `ASSERT` returns at once and would leave the
    // scratch folder hard to delete.
    auto saved = save_registry({sample("wt_second")});
    ::chmod(data_folder().c_str(), 0755);
    ASSERT_FALSE(saved.has_value());
    // Leaving out the first letter accepts the system text with either a capital or a small one.
    EXPECT_NE(saved.error().find("ermission"), std::string::npos) << saved.error();
    EXPECT_EQ(read_file(registry_file()), before);
  }
}

TEST_F(RegistryTest, reads_worktree_max_count_with_its_fallbacks) {
  struct Case {
    char const* config;  // nullptr: no config.json
    std::uint64_t limit;
  };
  // Only a whole number that is not negative counts, and 0 is a real value, not a missing one.
  // Everything else falls back to 15, including the largest 64-bit unsigned number, even though it
  // would fit the type of `limit`.
  Case const cases[] = {
      {nullptr, 15},
      {"{}", 15},
      {R"({"worktreeMaxCount":0})", 0},
      {R"({"worktreeMaxCount":-1})", 15},
      {R"({"worktreeMaxCount":3.5})", 15},
      {R"({"worktreeMaxCount":"10"})", 15},
      {R"({"worktreeMaxCount":null})", 15},
      {R"({"worktreeMaxCount":10})", 10},
      {"\xEF\xBB\xBF{\"worktreeMaxCount\":7,\"other\":true}", 7},
      {R"({"worktreeMaxCount":18446744073709551615})", 15},
      {"{not json", 15},
      {"[]", 15},
  };
  for (auto const& each : cases) {
    SCOPED_TRACE(each.config ? each.config : "(missing)");
    std::filesystem::remove(data_folder() / "config.json");
    if (each.config) write_file(data_folder() / "config.json", each.config);
    EXPECT_EQ(read_worktree_max_count(), each.limit);
  }
}

TEST(WorktreeNames, hash8_is_siphash13_of_the_bytes_and_0xff) {
  // Fixed results catch any change to the algorithm, its keys or the way the bytes are fed in,
  // which a test of length alone would miss.
  EXPECT_EQ(hash8("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(hash8(""), "30406ea523c53def");
  EXPECT_GE(hash8("/some/repo").size(), 8u);
}

TEST(WorktreeNames, sanitize_branch_segment_keeps_letters_digits_and_three_marks) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each character that is not kept becomes one underscore, so "a@{b}~c" gets two on each side of
  // the b. Letters and digits of other scripts stay. The limit is 60 characters: 30 letters and 40
  // slashes make 70, of which the 30 letters and 30 underscores remain. An empty name stays empty.
  Case const cases[] = {
      {"feature/x y", "feature_x_y"},
      {"a.b-c_d", "a.b-c_d"},
      {"分支٣é", "分支٣é"},
      {"a@{b}~c", "a__b__c"},
      {std::string(80, 'x'), std::string(60, 'x')},
      {std::string(30, 'x') + std::string(40, '/'), std::string(30, 'x') + std::string(30, '_')},
      {"", ""},
  };
  for (auto const& each : cases) EXPECT_EQ(sanitize_branch_segment(each.in), each.out) << each.in;
}

}  // namespace
}  // namespace quillop::worktree

/*
 * Checks how a typed project name becomes a folder name and how a free path is then picked by
 * trying numbered names on disk. The path tests use a temporary parent folder and create the
 * colliding names themselves.
 */
#include "workspace_files/workspace_naming.hpp"

#include "process/process_test_support.hpp"

#include <gtest/gtest.h>

namespace quillop::workspace_files {
namespace {

namespace fs = std::filesystem;

// Spaces, slashes, backslashes and "@" become hyphens, while dots, tabs and marks such as "!" are
// dropped. Runs of hyphens then shrink to one and the ends are trimmed, so "a.-.b" gives "a-b" and
// "@@@" gives an empty name, which callers must expect.
TEST(WorkspaceNaming, sanitizes_names) {
  struct Case {
    std::string name;
    std::string expected;
  };
  Case const cases[] = {
      {"My Project", "My-Project"},
      {"a / b", "a-b"},
      {"foo.bar", "foobar"},
      {"@@@", ""},
      {"a_b", "a_b"},
      {"项目 2024", "项目-2024"},
      {"  --lead and trail--  ", "lead-and-trail"},
      {"a\\b@c", "a-b-c"},
      {"Ünïcödé", "Ünïcödé"},
      {"a.-.b", "a-b"},
      {"x\tz!?", "xz"},
      {"「引用」", "「引用」"},
  };
  for (auto const& c : cases) EXPECT_EQ(sanitize_workspace_name(c.name), c.expected) << c.name;
}

TEST(WorkspaceNaming, finds_the_first_free_name) {
  process::testing::TemporaryFolder parent;
  EXPECT_EQ(find_available_workspace_path(parent.path(), "name"), parent.path() / "name");
  // Numbering starts at 2, as the plain name counts as the first.
  fs::create_directory(parent.path() / "name");
  fs::create_directory(parent.path() / "name-2");
  EXPECT_EQ(find_available_workspace_path(parent.path(), "name"), parent.path() / "name-3");
  // A broken link does not count as existing.
  fs::create_symlink(parent.path() / "nowhere", parent.path() / "name-3");
  EXPECT_EQ(find_available_workspace_path(parent.path(), "name"), parent.path() / "name-3");
}

TEST(WorkspaceNaming, falls_back_to_a_random_suffix_when_all_numbers_are_taken) {
  process::testing::TemporaryFolder parent;
  fs::create_directory(parent.path() / "name");
  for (int n = 2; n <= 100; ++n)
    fs::create_directory(parent.path() / ("name-" + std::to_string(n)));
  auto const chosen = find_available_workspace_path(parent.path(), "name").filename().string();
  // Five characters of "name-" and eight hexadecimal digits.
  ASSERT_EQ(chosen.size(), 13u) << chosen;
  EXPECT_TRUE(chosen.starts_with("name-")) << chosen;
  EXPECT_EQ(chosen.find_first_not_of("0123456789abcdef", 5), std::string::npos) << chosen;
  EXPECT_FALSE(fs::exists(parent.path() / chosen));
}

}  // namespace
}  // namespace quillop::workspace_files

#include "workspace_files/dir_copy.hpp"

#include "process/process_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillop::workspace_files {
namespace {

namespace fs = std::filesystem;

void write_file(fs::path const& path, std::string const& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

std::string read_file(fs::path const& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

std::vector<std::string> tree_of(fs::path const& root) {
  std::vector<std::string> entries;
  for (auto const& entry : fs::recursive_directory_iterator(root))
    entries.push_back(fs::relative(entry.path(), root).string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

class DirCopy : public ::testing::Test {
 protected:
  fs::path source() const { return folder_.path() / "source"; }
  fs::path destination() const { return folder_.path() / "out" / "deep" / "destination"; }
  process::testing::TemporaryFolder folder_;
};

TEST_F(DirCopy, copies_files_and_folders_but_not_dependencies_history_or_links) {
  write_file(source() / "README.md", "readme");
  write_file(source() / "src/main.js", "main");
  write_file(source() / "node_modules/pkg/index.js", "x");
  write_file(source() / ".git/HEAD", "ref");
  write_file(source() / "src/node_modules/inner.js", "x");
  write_file(source() / "src/lib/.git/config", "x");
  write_file(source() / "run.sh", "#!/bin/sh\n");
  fs::permissions(source() / "run.sh", fs::perms::owner_all);
  fs::create_symlink("/etc/passwd", source() / "passwd-link");
  fs::create_directory_symlink(source() / "src", source() / "src-link");

  ASSERT_TRUE(copy_dir_recursive(source(), destination()));
  EXPECT_EQ(tree_of(destination()),
            (std::vector<std::string>{"README.md", "run.sh", "src", "src/lib", "src/main.js"}));
  EXPECT_EQ(read_file(destination() / "src/main.js"), "main");
  EXPECT_EQ(fs::status(destination() / "run.sh").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(DirCopy, merges_into_an_existing_folder_replacing_files_of_the_same_name) {
  write_file(source() / "a.txt", "new");
  write_file(destination() / "a.txt", "old");
  write_file(destination() / "kept.txt", "kept");
  ASSERT_TRUE(merge_dir_recursive(source(), destination()));
  EXPECT_EQ(read_file(destination() / "a.txt"), "new");
  EXPECT_EQ(read_file(destination() / "kept.txt"), "kept");
}

TEST_F(DirCopy, a_missing_source_is_the_first_error) {
  auto result = copy_dir_recursive(folder_.path() / "missing", destination());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
}

TEST_F(DirCopy, a_destination_that_cannot_be_created_is_an_error) {
  write_file(folder_.path() / "file", "x");
  write_file(source() / "a.txt", "a");
  auto result = copy_dir_recursive(source(), folder_.path() / "file" / "below");
  ASSERT_FALSE(result);
}

TEST_F(DirCopy, copying_every_entry_keeps_dependencies_and_history_folders) {
  write_file(source() / "task.md", "body");
  write_file(source() / "node_modules/pkg/index.js", "x");
  write_file(source() / ".git/HEAD", "ref");
  write_file(source() / "empty/.keep", "");
  write_file(source() / "run.sh", "#!/bin/sh\n");
  fs::permissions(source() / "run.sh", fs::perms::owner_all);
  fs::create_directories(destination());
  write_file(destination() / "task.md", "old");

  ASSERT_TRUE(copy_dir_entries(source(), destination()));
  EXPECT_EQ(tree_of(destination()),
            (std::vector<std::string>{".git", ".git/HEAD", "empty", "empty/.keep", "node_modules",
                                      "node_modules/pkg", "node_modules/pkg/index.js", "run.sh",
                                      "task.md"}));
  EXPECT_EQ(read_file(destination() / "task.md"), "body");
  EXPECT_EQ(fs::status(destination() / "run.sh").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(DirCopy, copying_every_entry_stops_at_a_link_and_names_it) {
  write_file(source() / "inner/a.txt", "a");
  fs::create_symlink("/etc/passwd", source() / "inner" / "passwd-link");
  fs::create_directories(destination());

  auto result = copy_dir_entries(source(), destination());
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().unsupported_entry);
  EXPECT_EQ(*result.error().unsupported_entry, source() / "inner" / "passwd-link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / "inner" / "passwd-link")));
}

TEST_F(DirCopy, copying_every_entry_of_a_missing_source_is_a_system_error) {
  fs::create_directories(destination());
  auto result = copy_dir_entries(folder_.path() / "missing", destination());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(result.error().unsupported_entry);
}

}  // namespace
}  // namespace quillop::workspace_files

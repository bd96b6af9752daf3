/*
 * Checks three ways of copying a folder tree by building small trees in a temporary folder,
 * copying them and comparing what arrived. copy_dir_recursive leaves out dependency folders,
 * history folders and links, merge_dir_recursive is run on destinations that already hold entries,
 * and copy_dir_entries keeps every file and folder but stops at a link. Their errors differ too:
 * the first two give a plain error code, the last a struct that can also name the entry it
 * refused. Much of the checking is about what must stay untouched, above all the targets of links
 * found in the destination.
 */
#include "workspace_files/dir_copy.hpp"

#include "process/process_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// Lists paths relative to the root, sorted because directory iteration has no fixed order. Links
// are listed but not followed, so a link copied by mistake would appear as an extra entry.
std::vector<std::string> tree_of(fs::path const& root) {
  std::vector<std::string> entries;
  for (auto const& entry : fs::recursive_directory_iterator(root))
    entries.push_back(fs::relative(entry.path(), root).string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// destination() lies two folders below one that does not exist yet, so a copy into it also has to
// create the parents.
class DirCopy : public ::testing::Test {
 protected:
  fs::path source() const { return folder_.path() / "source"; }
  fs::path destination() const { return folder_.path() / "out" / "deep" / "destination"; }
  process::testing::TemporaryFolder folder_;
};

// node_modules and .git appear at the top and again deeper down, since the exclusion has to hold
// at every level.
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
  // src/lib held nothing but a .git folder. It is still expected, now empty: only the excluded
  // folder is dropped, not its parent.
  EXPECT_EQ(tree_of(destination()),
            (std::vector<std::string>{"README.md", "run.sh", "src", "src/lib", "src/main.js"}));
  EXPECT_EQ(read_file(destination() / "src/main.js"), "main");
  // The mask keeps just the read, write and execute bits, so the comparison is with exactly 0700.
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

// A link already in the destination where the source has a file or a folder: the link is
// replaced by a real entry and whatever it points at is left as it was, for both copies.
TEST_F(DirCopy, replaces_destination_links_with_real_entries_and_leaves_their_targets_alone) {
  using Copy = std::expected<void, std::error_code> (*)(fs::path const&, fs::path const&);
  struct Case {
    char const* name;
    Copy copy;
  };
  // Both functions share a signature, so each runs the same scenario through a pointer. The
  // temporary folder outlives the loop, hence a root of its own for each, named after the row.
  for (auto const& c : {Case{"merge", &merge_dir_recursive}, Case{"copy", &copy_dir_recursive}}) {
    SCOPED_TRACE(c.name);
    fs::path const root = folder_.path() / c.name;
    fs::path const from = root / "template";
    fs::path const to = root / "workspace";
    fs::path const outside = root / "outside";
    write_file(from / "CLAUDE.md", "template guide");
    write_file(from / ".claude/rules/a.md", "rule");
    write_file(from / "notes/today.md", "note");
    write_file(outside / "bashrc", "export A=1");
    write_file(outside / "rules/a.md", "outside rule");
    write_file(outside / "notes/keep.md", "keep");
    // .claude is a real folder with a link inside it, so link replacement is also checked one
    // level down and not just at the top of the destination.
    fs::create_directories(to / ".claude");
    fs::create_symlink(outside / "bashrc", to / "CLAUDE.md");
    fs::create_directory_symlink(outside / "rules", to / ".claude" / "rules");
    fs::create_directory_symlink(outside / "notes", to / "notes");
    // The target does not exist. Writing through this link would create outside/missing, which the
    // listing of outside at the end would show.
    fs::create_symlink(outside / "missing", to / "dangling");
    write_file(from / "dangling", "made");

    ASSERT_TRUE(c.copy(from, to));
    for (char const* entry : {"CLAUDE.md", ".claude/rules", "notes", "dangling"})
      EXPECT_FALSE(fs::is_symlink(to / entry)) << entry;
    EXPECT_EQ(read_file(to / "CLAUDE.md"), "template guide");
    EXPECT_EQ(read_file(to / ".claude/rules/a.md"), "rule");
    EXPECT_EQ(read_file(to / "notes/today.md"), "note");
    EXPECT_EQ(read_file(to / "dangling"), "made");
    EXPECT_EQ(read_file(outside / "bashrc"), "export A=1");
    EXPECT_EQ(read_file(outside / "rules/a.md"), "outside rule");
    EXPECT_EQ(tree_of(outside), (std::vector<std::string>{"bashrc", "notes", "notes/keep.md", "rules", "rules/a.md"}));
  }
}

// A real file or folder of the wrong kind is not replaced the way a link is: the merge fails. The
// test asks only for a failure, not for a particular code.
TEST_F(DirCopy, a_file_where_a_folder_goes_or_a_folder_where_a_file_goes_ends_the_merge) {
  struct Case {
    char const* name;
    void (*prepare)(fs::path const& from, fs::path const& to);
  };
  for (auto const& c : std::vector<Case>{
           {"file in a folder's place",
            [](fs::path const& from, fs::path const& to) {
              write_file(from / "docs/a.md", "a");
              write_file(to / "docs", "a file");
            }},
           {"folder in a file's place",
            [](fs::path const& from, fs::path const& to) {
              write_file(from / "a.md", "a");
              fs::create_directories(to / "a.md");
            }},
       }) {
    SCOPED_TRACE(c.name);
    // The row's name becomes a folder, so the two conflicts cannot see each other's entries.
    fs::path const root = folder_.path() / "conflict" / c.name;
    c.prepare(root / "from", root / "to");
    EXPECT_FALSE(merge_dir_recursive(root / "from", root / "to"));
  }
}

// An ordinary open of a named pipe blocks until the other end is opened, and nothing here opens
// it. A copy that simply opened its entries would therefore hang instead of failing an
// expectation.
TEST_F(DirCopy, a_named_pipe_on_either_side_ends_the_copy_without_waiting) {
  fs::path const root = folder_.path() / "pipes";
  write_file(root / "from-pipe/ok.md", "ok");
  ASSERT_EQ(::mkfifo((root / "from-pipe" / "pipe").c_str(), 0600), 0);
  auto from_pipe = copy_dir_recursive(root / "from-pipe", root / "to-1");
  ASSERT_FALSE(from_pipe);
  EXPECT_EQ(from_pipe.error(), std::errc::not_supported);

  // Now the pipe is on the receiving side, under the name of a regular source file. The merge must
  // fail and leave it a pipe, neither written to nor replaced by the file.
  write_file(root / "from-file/pipe", "text");
  fs::create_directories(root / "to-2");
  ASSERT_EQ(::mkfifo((root / "to-2" / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(merge_dir_recursive(root / "from-file", root / "to-2"));
  EXPECT_EQ(fs::symlink_status(root / "to-2" / "pipe").type(), fs::file_type::fifo);
}

// The destination does not exist either, so the code checked below has to come from the missing
// source.
TEST_F(DirCopy, a_missing_source_is_the_first_error) {
  auto result = copy_dir_recursive(folder_.path() / "missing", destination());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
}

// The source is valid, so the failure can only come from the destination: "file" is a regular file
// and nothing can be created below it.
TEST_F(DirCopy, a_destination_that_cannot_be_created_is_an_error) {
  write_file(folder_.path() / "file", "x");
  write_file(source() / "a.txt", "a");
  auto result = copy_dir_recursive(source(), folder_.path() / "file" / "below");
  ASSERT_FALSE(result);
}

// The same folders that copy_dir_recursive skips must arrive here, and a file already in the
// destination is overwritten. The destination is created beforehand in each test of
// copy_dir_entries.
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

// Here a link is an error instead of being skipped. It sits one folder down, so the reported path
// must be the full source path and not just the entry's name.
TEST_F(DirCopy, copying_every_entry_stops_at_a_link_and_names_it) {
  write_file(source() / "inner/a.txt", "a");
  fs::create_symlink("/etc/passwd", source() / "inner" / "passwd-link");
  fs::create_directories(destination());

  auto result = copy_dir_entries(source(), destination());
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().unsupported_entry);
  EXPECT_EQ(*result.error().unsupported_entry, source() / "inner" / "passwd-link");
  // symlink_status is needed because a copied link should be noticed whether or not its target
  // exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / "inner" / "passwd-link")));
}

TEST_F(DirCopy, copying_every_entry_of_a_missing_source_is_a_system_error) {
  fs::create_directories(destination());
  auto result = copy_dir_entries(folder_.path() / "missing", destination());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, std::errc::no_such_file_or_directory);
  // With no entry to blame the optional stays empty, which is how a caller tells a system error
  // from an unsupported entry.
  EXPECT_FALSE(result.error().unsupported_entry);
}

}  // namespace
}  // namespace quillop::workspace_files

/*
 * Small folder trees are built in a scratch directory to check which files a walk reports and
 * which of them the reader then agrees to load. The two are tied by the recorded entry: the time
 * and size that walk_dir notes are handed to read_indexable_file, which gives nothing once they no
 * longer match the file. The remaining tests check the helpers for folder names, extensions, times
 * and relative paths, mostly against tables of cases.
 */
#include "search/file_walk.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>
#include <string>

namespace quillop::search::file_indexer {
namespace {

using test_support::ScratchDir;

void put_file(std::filesystem::path const& path, std::string const& content) {
  std::filesystem::create_directories(path.parent_path());
  test_support::write_file(path, content);
}

// Passing the root twice makes the reported names relative to it. The names go into a set, so a
// test does not depend on the order in which folders are listed.
std::set<std::string> walked(std::filesystem::path const& root) {
  WalkResult files;
  walk_dir(root, root, files);
  std::set<std::string> names;
  for (auto const& [relative, entry] : files) {
    EXPECT_EQ(relative, entry.relative_path);
    names.insert(relative);
  }
  return names;
}

TEST(FileWalk, skips_dependency_build_and_hidden_folders_case_sensitively) {
  struct Case {
    std::string_view name;
    bool skipped;
  };
  // Names are compared whole and by case: "builds" and "Build" are entered although "build" is
  // not. A leading dot is enough to skip a folder.
  for (auto const& [name, skipped] : {Case{"node_modules", true}, Case{"target", true}, Case{"dist", true},
                                      Case{"build", true}, Case{"venv", true}, Case{"__pycache__", true},
                                      Case{".git", true}, Case{".quillop", true}, Case{".", true},
                                      Case{"Build", false}, Case{"Node_Modules", false}, Case{"src", false},
                                      Case{"", false}, Case{"builds", false}})
    EXPECT_EQ(should_skip_dir(name), skipped) << name;
}

TEST(FileWalk, extension_is_after_the_last_dot_unless_the_dot_leads) {
  struct Case {
    std::string_view name;
    std::optional<std::string> extension;
  };
  // The extension comes back in lower case, so "photo.JPG" gives "jpg". "a." has an empty
  // extension, which differs from having none, and the dot in "dir.d/readme" belongs to the
  // folder.
  for (auto const& [name, extension] :
       {Case{"archive.tar.gz", "gz"}, Case{"photo.JPG", "jpg"}, Case{"Makefile", std::nullopt},
        Case{".env", std::nullopt}, Case{"notes", std::nullopt}, Case{"a.", ""}, Case{"x.\xff", std::nullopt},
        Case{"dir.d/readme", std::nullopt}})
    EXPECT_EQ(file_extension(std::filesystem::path(name)), extension) << name;
  EXPECT_TRUE(is_binary_extension("gz"));
  EXPECT_TRUE(is_binary_extension("a"));
  // The caller must pass lower case, as file_extension returns it; "GZ" is not recognised.
  EXPECT_FALSE(is_binary_extension("GZ"));
  EXPECT_FALSE(is_binary_extension("ts"));
}

TEST(FileWalk, lists_only_takeable_files) {
  ScratchDir dir;
  auto const root = dir.path();
  for (auto const* file : {"src/app.ts", "node_modules/x/index.js", ".git/config", "build/out.txt", "docs/.secret.md",
                           "logo.PNG", "photo.JPG", "archive.tar.gz", "notes", "Makefile", "Build/kept.txt",
                           "Node_Modules/kept.js"})
    put_file(root / file, "text");
  // build and Build lie side by side, so this tree needs a file system that tells case apart. docs
  // is entered, but its hidden file is left out.
  EXPECT_EQ(walked(root), (std::set<std::string>{"src/app.ts", "notes", "Makefile", "Build/kept.txt",
                                                  "Node_Modules/kept.js"}));
}

TEST(FileWalk, never_follows_links_and_refuses_non_regular_files) {
  ScratchDir outside;
  ScratchDir dir;
  auto const root = dir.path();
  put_file(outside / "secret.txt", "secret");
  put_file(root / "real/inner.txt", "inner");
  std::filesystem::create_symlink(outside / "secret.txt", root / "link.txt");
  std::filesystem::create_symlink(outside.path(), root / "linked_dir");
  // This link stays inside the root; following it would list inner.txt a second time under another
  // name.
  std::filesystem::create_symlink(root / "real", root / "inner_link");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(walked(root), (std::set<std::string>{"real/inner.txt"}));
  EXPECT_EQ(read_indexable_file(root / "link.txt", 0, 6), std::nullopt);
}

TEST(FileWalk, size_limit_is_inclusive_for_walk_and_read) {
  ScratchDir dir;
  auto const root = dir.path();
  put_file(root / "exact.txt", std::string(kMaxIndexableFileBytes, 'a'));
  put_file(root / "over.txt", std::string(kMaxIndexableFileBytes + 1, 'a'));
  WalkResult files;
  walk_dir(root, root, files);
  ASSERT_EQ(files.size(), 1u);
  auto const& entry = files.at("exact.txt");
  EXPECT_EQ(entry.size, kMaxIndexableFileBytes);
  EXPECT_EQ(entry.absolute_path, root / "exact.txt");
  auto const text = read_indexable_file(entry.absolute_path, entry.mtime_ms, entry.size);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), kMaxIndexableFileBytes);
}

TEST(FileWalk, reading_refuses_invalid_utf8_changed_files_and_keeps_a_byte_order_mark) {
  ScratchDir dir;
  auto const root = dir.path();
  put_file(root / "latin1.txt", "caf\xe9");
  put_file(root / "bom.txt", "\xEF\xBB\xBFhello");
  put_file(root / "grows.txt", "one");
  WalkResult files;
  walk_dir(root, root, files);
  // latin1.txt is counted too: its encoding is not judged until it is read.
  ASSERT_EQ(files.size(), 3u);
  auto const read = [&](std::string const& name) {
    auto const& entry = files.at(name);
    return read_indexable_file(entry.absolute_path, entry.mtime_ms, entry.size);
  };
  EXPECT_EQ(read("latin1.txt"), std::nullopt);
  EXPECT_EQ(read("bom.txt"), std::optional<std::string>("\xEF\xBB\xBFhello"));
  // The text grows from 3 to 7 bytes, so the size differs even if both writes fall in the same
  // millisecond.
  put_file(root / "grows.txt", "one two");
  EXPECT_EQ(read("grows.txt"), std::nullopt);
  auto const& entry = files.at("bom.txt");
  // With the size unchanged, a time that is off by one millisecond is enough for a refusal.
  EXPECT_EQ(read_indexable_file(entry.absolute_path, entry.mtime_ms + 1, entry.size), std::nullopt);
  EXPECT_EQ(read_indexable_file(root / "missing.txt", 0, 0), std::nullopt);
}

TEST(FileWalk, modification_time_in_milliseconds_and_zero_before_the_epoch) {
  // Nanoseconds are cut, not rounded: 123,987,654 of them add 123 ms, and 999,999 add none.
  EXPECT_EQ(mtime_ms_from(1'700'000'000, 123'987'654), 1'700'000'000'123u);
  EXPECT_EQ(mtime_ms_from(0, 999'999), 0u);
  EXPECT_EQ(mtime_ms_from(-1, 0), 0u);

  ScratchDir dir;
  auto const path = dir / "old.txt";
  put_file(path, "old");
  struct timeval const times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  WalkResult files;
  walk_dir(dir.path(), dir.path(), files);
  ASSERT_EQ(files.count("old.txt"), 1u);
  EXPECT_EQ(files.at("old.txt").mtime_ms, 0u);
  // The reader has to turn a time before the epoch into 0 just as the walk does, or this file
  // would be listed and then refused on each read.
  EXPECT_EQ(read_indexable_file(path, 0, 3), std::optional<std::string>("old"));
}

TEST(FileWalk, relative_paths_compare_whole_components) {
  struct Case {
    std::string_view root;
    std::string_view path;
    std::string_view relative;
  };
  // "/a/bc" begins with the text "/a/b" but is not below it, so the path comes back whole. A byte
  // that is not UTF-8 becomes U+FFFD, written EF BF BD.
  for (auto const& [root, path, relative] :
       {Case{"/a/b", "/a/b/c/d.txt", "c/d.txt"}, Case{"/a/b/", "/a/b/c.txt", "c.txt"},
        Case{"/a/b", "/a/bc/d.txt", "/a/bc/d.txt"}, Case{"/a/b", "/a/b/\xff.txt", "\xEF\xBF\xBD.txt"}})
    EXPECT_EQ(relative_path_text(root, path), relative) << path;
}

TEST(FileWalk, a_folder_that_cannot_be_listed_contributes_nothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  ScratchDir dir;
  put_file(dir / "locked/inside.txt", "x");
  put_file(dir / "open.txt", "x");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  // An EXPECT lets the test go on after a failure, so the folder gets its permissions back either
  // way.
  EXPECT_EQ(walked(dir.path()), (std::set<std::string>{"open.txt"}));
  ::chmod((dir / "locked").c_str(), 0700);
}

}  // namespace
}  // namespace quillop::search::file_indexer

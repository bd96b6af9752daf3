// Resolution beneath a held folder: the kernel's call and the component walk answer alike
// for links that stay inside, leave, are absolute, loop or dangle; the held-parent and
// removal helpers never act outside.
#include "fs/beneath.hpp"

#include "support/exchange_loop.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quillop::fs {
namespace {

namespace stdfs = std::filesystem;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

using Opener = std::expected<UniqueFd, std::error_code> (*)(int, std::string_view, int, mode_t);

// `root` and `outside` are siblings in one scratch folder, so a link can leave the root with a few
// `..` steps and land on a real file. The two files differ in content, so a read shows which side
// it came from.
class Beneath : public ::testing::Test {
 protected:
  Beneath() {
    stdfs::create_directories(root() / "a" / "b");
    stdfs::create_directories(outside());
    write_file(root() / "a" / "b" / "file", "inside");
    write_file(outside() / "file", "outside");
    stdfs::create_symlink("b", root() / "a" / "to-b");            // stays inside
    // Counted from the folder that holds the link, root/a: one `..` gives root, and a/b/file leads
    // down again.
    stdfs::create_symlink("../a/b/file", root() / "a" / "up");    // climbs, stays inside
    // From root/a the first `..` gives root and the second its parent, which is where `outside`
    // lies.
    stdfs::create_symlink("../../outside", root() / "a" / "out");  // climbs out
    stdfs::create_symlink(outside(), root() / "absolute");       // absolute, out
    // The target is written with the root's real path, so links in the path of the scratch folder
    // itself cannot make it look foreign.
    stdfs::create_symlink(stdfs::canonical(root()) / "a" / "b", root() / "absolute-in");  // absolute, inside
    // The target begins with the root's own path and then climbs out, so comparing prefixes alone
    // would take it for a path inside.
    stdfs::create_symlink(stdfs::canonical(root()) / ".." / "outside", root() / "absolute-up");  // absolute, climbs out
    stdfs::create_symlink("loop", root() / "loop");
    stdfs::create_symlink("missing", root() / "dangling");
    held_ = open_root(root()).value();
  }
  stdfs::path root() const { return scratch_.path() / "root"; }
  stdfs::path outside() const { return scratch_.path() / "outside"; }
  int held() const { return held_.get(); }

 private:
  ScratchDir scratch_;
  UniqueFd held_;
};

// Reads up to 64 bytes from offset 0 whatever the descriptor's own position is. A failed read
// gives a text that matches neither file, so it cannot pass for content.
std::string content_of(UniqueFd const& fd) {
  char buffer[64];
  ssize_t const length = ::pread(fd.get(), buffer, sizeof buffer, 0);
  return length < 0 ? "<read failed>" : std::string(buffer, static_cast<std::size_t>(length));
}

TEST_F(Beneath, the_kernel_and_the_walk_follow_links_only_while_they_stay_inside) {
  struct Case {
    std::string_view path;
    int flags;
    std::expected<std::string, std::errc> answer;  // the file's content, or the error
  };
  // Resolution may not leave the root even for a moment: `../root/a/b/file` ends at a file inside
  // but is refused because it passes through the parent. With O_NOFOLLOW a link as the last
  // component is refused, although the same link opens without the flag.
  Case const cases[] = {
      {"a/b/file", O_RDONLY, "inside"},
      {"a/to-b/file", O_RDONLY, "inside"},
      {"a/up", O_RDONLY, "inside"},
      {"a/./b/../b/file", O_RDONLY, "inside"},
      {"a/out/file", O_RDONLY, std::unexpected(std::errc::cross_device_link)},
      {"absolute/file", O_RDONLY, std::unexpected(std::errc::cross_device_link)},
      {"absolute-in/file", O_RDONLY, "inside"},
      {"absolute-up/file", O_RDONLY, std::unexpected(std::errc::cross_device_link)},
      {"../root/a/b/file", O_RDONLY, std::unexpected(std::errc::cross_device_link)},
      {"/etc/hostname", O_RDONLY, std::unexpected(std::errc::cross_device_link)},
      {"a/up", O_RDONLY | O_NOFOLLOW, std::unexpected(std::errc::too_many_symbolic_link_levels)},
      {"loop", O_RDONLY, std::unexpected(std::errc::too_many_symbolic_link_levels)},
      {"dangling", O_RDONLY, std::unexpected(std::errc::no_such_file_or_directory)},
      {"a/b/file/below", O_RDONLY, std::unexpected(std::errc::not_a_directory)},
  };
  // Both ways of opening go through one table, so any difference between them fails a case. The
  // explicit casts give the two functions the common pointer type.
  for (Opener open : {Opener(&open_beneath), Opener(&open_beneath_by_walk)}) {
    bool const walk = open == Opener(&open_beneath_by_walk);
    for (Case const& c : cases) {
      auto opened = open(held(), c.path, c.flags, 0);
      if (c.answer) {
        ASSERT_TRUE(opened) << c.path << (walk ? " (walk)" : "") << ": " << opened.error().message();
        EXPECT_EQ(content_of(*opened), *c.answer) << c.path;
      } else {
        ASSERT_FALSE(opened) << c.path << (walk ? " (walk)" : "");
        EXPECT_TRUE(opened.error() == c.answer.error()) << c.path << (walk ? " (walk)" : "") << ": " << opened.error().message();
      }
    }
    // A new file through a link inside is made inside; through a link out, nowhere.
    auto made = open(held(), "a/to-b/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(made);
    EXPECT_TRUE(stdfs::exists(root() / "a" / "b" / "new"));
    // O_EXCL refuses an existing file, so the new one is removed before the second opener tries
    // the same name.
    stdfs::remove(root() / "a" / "b" / "new");
    EXPECT_FALSE(open(held(), "a/out/new", O_WRONLY | O_CREAT | O_EXCL, 0600));
    // The refusal alone is not enough: a file must not have been created outside before the error
    // was returned.
    EXPECT_FALSE(stdfs::exists(outside() / "new"));
    // An empty path and "." name the root itself.
    EXPECT_TRUE(open(held(), "", O_PATH | O_DIRECTORY, 0));
    EXPECT_TRUE(open(held(), ".", O_PATH | O_DIRECTORY, 0));
  }
}

TEST_F(Beneath, a_held_parent_names_its_entry_and_refuses_a_parent_outside) {
  // The parent is resolved through the link and the trailing slash is dropped, leaving the name
  // `file` and a descriptor of the real folder root/a/b.
  auto held_entry = open_parent_beneath(held(), "a/to-b/file/");
  ASSERT_TRUE(held_entry);
  EXPECT_EQ(held_entry->name, "file");
  EXPECT_EQ(real_path_of(held_entry->folder.get()).value(), stdfs::canonical(root() / "a" / "b"));
  // An ordinary open works here because the path goes through the held descriptor rather than
  // through the names that led to it.
  UniqueFd through(::open(path_through(held_entry->folder.get(), "file").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(content_of(through), "inside");

  EXPECT_TRUE(open_parent_beneath(held(), "a/out/file").error() == std::errc::cross_device_link);
  // The empty path and paths that end in `.` or `..` have no last name that could be an entry of a
  // parent, so they are refused as invalid arguments.
  for (std::string_view no_name : {"", ".", "a/..", "a/b/."})
    EXPECT_TRUE(open_parent_beneath(held(), no_name).error() == std::errc::invalid_argument) << no_name;
}

TEST_F(Beneath, a_reopen_reads_the_held_file_whatever_its_name_leads_to_now) {
  // An O_PATH descriptor stays with the file it was opened on but cannot be read from, hence the
  // reopen below.
  auto file = open_beneath(held(), "a/b/file", O_PATH);
  ASSERT_TRUE(file);
  stdfs::rename(root() / "a" / "b" / "file", root() / "a" / "b" / "moved");
  // The old name now leads to the outside file, so a reopen that went by name would read
  // `outside`.
  stdfs::create_symlink(outside() / "file", root() / "a" / "b" / "file");
  auto reopened = reopen(file->get(), O_RDONLY);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(content_of(*reopened), "inside");
}

TEST_F(Beneath, a_tree_is_removed_through_descriptors_and_links_in_it_are_removed_as_links) {
  stdfs::create_directories(root() / "tree" / "deep" / "deeper");
  write_file(root() / "tree" / "deep" / "deeper" / "f", "x");
  // One link lies at the top of the tree and one deeper down, so both the first level and the
  // descent must remove links without following them.
  stdfs::create_symlink(outside(), root() / "tree" / "link-out");
  stdfs::create_symlink(outside(), root() / "tree" / "deep" / "folder-link");
  ASSERT_TRUE(remove_tree_at(held(), "tree"));
  EXPECT_FALSE(stdfs::exists(root() / "tree"));
  // The outside file would be gone if either link had been followed.
  EXPECT_EQ(read_file(outside() / "file"), "outside");

  // A link by itself is removed as a link; a missing entry says so.
  ASSERT_TRUE(remove_tree_at(held(), "absolute"));
  EXPECT_TRUE(stdfs::exists(outside() / "file"));
  // The first removal took the link away, so the same call now finds no entry.
  EXPECT_TRUE(remove_tree_at(held(), "absolute").error() == std::errc::no_such_file_or_directory);
}

// While the opens run, `a/b` is exchanged again and again with a link to the outside folder. An
// opener that checked a name and then used it in a second step could be led out between the two.
TEST_F(Beneath, a_folder_swapped_for_a_link_out_while_resolving_never_leads_outside) {
  stdfs::create_symlink(outside(), root() / "a" / "swapped");
  for (Opener open : {Opener(&open_beneath), Opener(&open_beneath_by_walk)}) {
    int inside = 0;
    int outside_reads = 0;
    {
      test_support::ExchangeLoop swapping(root() / "a" / "b", root() / "a" / "swapped");
      for (int round = 0; round < 2000; ++round) {
        auto opened = open(held(), "a/b/file", O_RDONLY, 0);
        // A refusal is a correct answer whenever the link is in place, so failed opens are not
        // counted.
        if (!opened) continue;
        std::string const content = content_of(*opened);
        if (content == "outside") ++outside_reads;
        if (content == "inside") ++inside;
      }
      // Without a single exchange the rounds would have shown nothing about the race.
      EXPECT_GT(swapping.swaps(), 0U);
    }
    EXPECT_EQ(outside_reads, 0) << (open == Opener(&open_beneath_by_walk) ? "walk" : "kernel");
    // An opener that refused everything would also never read outside, so some of the opens have
    // to succeed.
    EXPECT_GT(inside, 0);
  }
}

}  // namespace
}  // namespace quillop::fs

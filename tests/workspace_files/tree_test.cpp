/*
 * Builds real folders in a scratch workspace and checks how they are walked into a tree: what is
 * left out, how siblings sort, how deep the walk goes and where the entry limit stops it.
 * `build_tree` and `expand_dir` are tested as whole answers, while `walk_dir` is driven directly
 * where the counters in its context matter. The `loaded` flag runs through the tests: a folder
 * that was read but is empty is loaded, one that the walk did not enter is not. Name cases such as
 * `CVS` beside `cvs` need a case-sensitive file system.
 */
#include "workspace_files/tree.hpp"

#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <vector>

namespace quillop::workspace_files::tree {
namespace {

namespace fs = std::filesystem;
using testing::ScratchHome;

// "name" for a file, "name/" for a folder, in the order the node lists them.
std::vector<std::string> listed(std::vector<DirectoryTreeNode> const& children) {
  std::vector<std::string> names;
  for (auto const& child : children) names.push_back(child.name + (child.type == NodeKind::dir ? "/" : ""));
  return names;
}

// Returns a pointer into the vector passed in, so the tree must outlive it; pass a named result,
// not a temporary. Null means no child has that name, which the tests assert before dereferencing.
DirectoryTreeNode const* find_child(std::vector<DirectoryTreeNode> const& children, std::string_view name) {
  for (auto const& child : children)
    if (child.name == name) return &child;
  return nullptr;
}

// A Unix socket bound at `path`, closed again at once (the entry stays).
void make_socket(fs::path const& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // A fatal assertion only returns from this helper, not from the test, so the caller wraps the
  // call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `sun_path` is a fixed-size array; the strict comparison leaves one byte for the terminating
  // zero that strcpy writes.
  ASSERT_LT(path.native().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, path.c_str());
  // Binding is what creates the entry in the file system, and closing the descriptor does not
  // remove it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  ::close(fd);
}

class TreeWalk : public ScratchHome {
 protected:
  TreeWalk() { fs::create_directories(root_); }
  // Tests pass nested names without creating the folders first, so they rely on `write` making
  // missing parents.
  void touch(std::string const& relative) { write(root_ / relative, "x"); }
  void folder(std::string const& relative) { fs::create_directories(root_ / relative); }
  fs::path const root_ = home() / "ws";
};

TEST_F(TreeWalk, an_empty_workspace_is_a_loaded_root_without_children) {
  auto const result = build_tree(root_);
  EXPECT_EQ(result.root, root_.string());
  EXPECT_EQ(result.tree.id, "root");
  EXPECT_EQ(result.tree.name, ".");
  EXPECT_EQ(result.tree.path, "");
  EXPECT_EQ(result.tree.type, NodeKind::dir);
  EXPECT_TRUE(result.tree.loaded);
  // Together with `loaded` being true, an empty list means the folder was read and held nothing.
  EXPECT_TRUE(result.tree.children.empty());
  EXPECT_EQ(result.summary.total_files, 0u);
  EXPECT_EQ(result.summary.total_dirs, 0u);
  EXPECT_FALSE(result.truncated);
}

TEST_F(TreeWalk, litter_is_left_out_at_every_level_while_other_dot_names_stay) {
  // The second round repeats the same names one folder down, so a filter applied only to the
  // root's entries would fail.
  for (std::string const level : {"", "sub/"}) {
    touch(level + ".git/config");
    touch(level + ".hg/store");
    touch(level + ".svn/entries");
    touch(level + "CVS/Root");
    touch(level + ".DS_Store");
    touch(level + "Thumbs.db");
    touch(level + "desktop.ini");
    // Differs from the ignored `CVS` only in case and must stay, which fixes the name match as
    // case-sensitive.
    touch(level + "cvs/Root");
    touch(level + ".env");
    touch(level + ".gitignore");
    touch(level + "node_modules/left-pad/index.js");
  }
  auto const result = build_tree(root_);
  std::vector<std::string> const expected = {"cvs/", "node_modules/", ".env", ".gitignore"};
  std::vector<std::string> at_root = {"cvs/", "node_modules/", "sub/", ".env", ".gitignore"};
  EXPECT_EQ(listed(result.tree.children), at_root);
  auto const* sub = find_child(result.tree.children, "sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(listed(sub->children), expected);
  auto const* modules = find_child(sub->children, "node_modules");
  ASSERT_NE(modules, nullptr);
  // `node_modules` is not treated as litter: it is listed and also entered.
  EXPECT_EQ(listed(modules->children), std::vector<std::string>{"left-pad/"});
}

TEST_F(TreeWalk, folders_come_first_and_each_group_sorts_by_lower_cased_name) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::vector<std::string> expected;
  };
  // Comparison runs on the lower-cased names, character by character: "main.c" precedes "Makefile"
  // because "i" comes before "k", whereas raw bytes would put the capital M first. Likewise "."
  // (0x2E) precedes "1" (0x31), which precedes "b".
  Case const cases[] = {
      {"case is ignored", {"c", "B", "a"}, {}, {"a/", "B/", "c/"}},
      {"files after folders", {"Z"}, {"b.txt", "main.c", "Makefile"}, {"Z/", "b.txt", "main.c", "Makefile"}},
      {"a proper prefix first", {}, {"ab", "a", "abc"}, {"a", "ab", "abc"}},
      // Full lower-casing: "Ä" sorts as "ä" (an ASCII-only lower-casing would put it first).
      {"beyond ASCII", {}, {"zebra", "Ärger", "äpfel"}, {"zebra", "äpfel", "Ärger"}},
      {"digits and dots before letters", {}, {"b", "1", ".a"}, {".a", "1", "b"}},
  };
  for (auto const& c : cases) {
    // The cases share one folder, so it is emptied first; otherwise names from an earlier case
    // would show up in the next listing.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (auto const& name : c.folders) folder(name);
    for (auto const& name : c.files) touch(name);
    EXPECT_EQ(listed(build_tree(root_).tree.children), c.expected) << c.name;
  }
}

// Both "A.txt" and "a.txt" lower-case to "a.txt", so the sort sees a tie and has to be stable to
// leave them as the directory listing gave them.
TEST_F(TreeWalk, names_equal_in_lower_case_keep_the_listing_order) {
  touch("b.txt");
  touch("A.txt");
  touch("a.txt");
  auto const names = listed(build_tree(root_).tree.children);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2], "b.txt");
  // The system's listing order decides between the two; whichever it is, the walk keeps it.
  std::vector<std::string> system_order;
  // Reads the unchanged folder a second time to learn that order, since directory_iterator
  // promises no particular one.
  for (auto const& entry : fs::directory_iterator(root_))
    if (entry.path().filename() != "b.txt") system_order.push_back(entry.path().filename().string());
  EXPECT_EQ((std::vector<std::string>{names[0], names[1]}), system_order);
}

TEST_F(TreeWalk, the_tree_reads_four_levels_and_an_expansion_three_more) {
  touch("a/b/c/d/e/f/g/h.txt");
  auto const result = build_tree(root_);
  auto const* a = find_child(result.tree.children, "a");
  ASSERT_NE(a, nullptr);
  auto const* b = find_child(a->children, "b");
  ASSERT_NE(b, nullptr);
  auto const* c = find_child(b->children, "c");
  ASSERT_NE(c, nullptr);
  auto const* d = find_child(c->children, "d");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(a->loaded && b->loaded && c->loaded);
  EXPECT_EQ(d->id, "a/b/c/d");
  EXPECT_EQ(d->path, "a/b/c/d");
  // Sits at the fourth level, where the walk lists a folder without reading it. Not loaded and
  // without children therefore says nothing about what `d` holds, and `h.txt` further down is
  // missing from the totals.
  EXPECT_FALSE(d->loaded);
  EXPECT_TRUE(d->children.empty());
  EXPECT_EQ(result.summary.total_dirs, 4u);
  EXPECT_EQ(result.summary.total_files, 0u);

  // The first argument is the folder on disk, the second the text that prefixes the children's ids
  // and paths. Three levels are listed, `e`, `f` and `g`, and `g` is the one left unread.
  auto const expanded = expand_dir(root_ / "a/b/c/d", "a/b/c/d");
  EXPECT_TRUE(expanded.loaded);
  ASSERT_EQ(expanded.children.size(), 1u);
  auto const& e = expanded.children[0];
  EXPECT_EQ(e.path, "a/b/c/d/e");
  EXPECT_TRUE(e.loaded);
  ASSERT_EQ(e.children.size(), 1u);
  auto const& f = e.children[0];
  EXPECT_TRUE(f.loaded);
  ASSERT_EQ(f.children.size(), 1u);
  EXPECT_EQ(f.children[0].path, "a/b/c/d/e/f/g");
  EXPECT_FALSE(f.children[0].loaded);
}

TEST_F(TreeWalk, links_count_as_their_targets_and_special_files_are_left_out) {
  touch("real/inner.txt");
  touch("target.txt");
  fs::create_symlink(root_ / "real", root_ / "dir-link");
  fs::create_symlink(root_ / "target.txt", root_ / "file-link");
  // The target does not exist, so there is no kind to count the link as, and it is dropped like
  // the pipe and the socket.
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(make_socket(root_ / "sock"));

  auto const result = build_tree(root_);
  EXPECT_EQ(listed(result.tree.children),
            (std::vector<std::string>{"dir-link/", "real/", "file-link", "target.txt"}));
  auto const* link = find_child(result.tree.children, "dir-link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(listed(link->children), std::vector<std::string>{"inner.txt"});
  // Paths below a link go through the link's own name, so the same file appears under both `real`
  // and `dir-link`.
  EXPECT_EQ(link->children[0].path, "dir-link/inner.txt");
}

TEST_F(TreeWalk, an_unreadable_folder_is_listed_loaded_without_children) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  touch("locked/secret.txt");
  fs::permissions(root_ / "locked", fs::perms::none);
  auto const result = build_tree(root_);
  // Restored before the first assertion, because a failing ASSERT_NE leaves the test at once and
  // the folder would stay locked against clean-up.
  fs::permissions(root_ / "locked", fs::perms::owner_all);
  auto const* locked = find_child(result.tree.children, "locked");
  ASSERT_NE(locked, nullptr);
  // A failed read looks just like an empty folder: loaded, with no children and no error.
  EXPECT_TRUE(locked->loaded);
  EXPECT_TRUE(locked->children.empty());
}

TEST_F(TreeWalk, the_entry_limit_cuts_the_walk_and_says_so) {
  struct Case {
    std::string name;
    int folders;
    int files;
    // Kept as callables so that each case's walk starts only after its files have been made, and
    // `truncated` is read only after that walk.
    std::function<DirectoryTreeNode()> walk;
    std::function<bool()> truncated;
    std::size_t listed_children;
    std::uint64_t listed_files;
    std::uint64_t listed_folders;
  };
  // One context per case, so that the counters can be read after the walk.
  TreeWalkContext context;
  auto walk_with = [&](std::uint32_t depth_limit, std::uint64_t entry_limit) {
    // Replacing the whole context resets the counters and the truncated flag; otherwise a case
    // would start with the entries of the one before.
    context = TreeWalkContext{.ignores = default_ignores(), .depth_limit = depth_limit, .entry_limit = entry_limit};
    return walk_dir(root_, "", 0, context);
  };
  // In the third case 3 folders and 10,000 files make 10,003 entries. Folders are listed first, so
  // 3 + 9,997 reaches the limit within the root, before the walk goes down; `inside.txt` is
  // therefore never counted and the folders stay unloaded.
  Case const cases[] = {
      {"10,001 files: the first 10,000 in order", 0, 10'001, [&] { return walk_with(4, 10'000); },
       [&] { return context.truncated; }, 10'000, 10'000, 0},
      {"exactly 10,000 is not cut", 0, 10'000, [&] { return walk_with(4, 10'000); },
       [&] { return context.truncated; }, 10'000, 10'000, 0},
      {"folders first, none of them read", 3, 10'000, [&] { return walk_with(4, 10'000); },
       [&] { return context.truncated; }, 10'000, 9'997, 3},
      {"an expansion stops at 1,000", 0, 1'001, [&] { return walk_with(3, 1'000); },
       [&] { return context.truncated; }, 1'000, 1'000, 0},
  };
  for (auto const& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (int i = 0; i < c.folders; ++i) write(root_ / fmt::format("d{}", i) / "inside.txt", "x");
    // Padding to five digits makes name order equal number order; without it "f10" would sort
    // before "f2". The temporary stream creates an empty file and closes it at once.
    for (int i = 0; i < c.files; ++i) std::ofstream(root_ / fmt::format("f{:05}", i));
    auto const node = c.walk();
    EXPECT_EQ(node.children.size(), c.listed_children) << c.name;
    EXPECT_EQ(context.files, c.listed_files) << c.name;
    EXPECT_EQ(context.folders, c.listed_folders) << c.name;
    EXPECT_EQ(context.entries, c.listed_files + c.listed_folders) << c.name;
    // True only when more entries were made in the root than listed: 10,001 against 10,000 is cut,
    // 10,000 against 10,000 is not. Files inside the folders are left out of this sum.
    EXPECT_EQ(c.truncated(), c.files + c.folders > static_cast<int>(c.listed_children)) << c.name;
    // The walked folder counts as loaded even when the limit cut its list; only the context
    // records the cut.
    EXPECT_TRUE(node.loaded) << c.name;
    for (auto const& child : node.children)
      if (child.type == NodeKind::dir) {
        EXPECT_FALSE(child.loaded) << c.name << " " << child.name;
      }
    // Skipped when there are folders, since "d0" would then be first. With 10,000 children the
    // last name is "f09999", so it is the tail of the sorted order that gets dropped.
    if (c.folders == 0 && !node.children.empty()) {
      EXPECT_EQ(node.children.front().name, "f00000") << c.name;
      EXPECT_EQ(node.children.back().name, fmt::format("f{:05}", c.listed_children - 1)) << c.name;
    }
  }
}

TEST_F(TreeWalk, the_whole_tree_answers_truncated_with_totals_of_what_it_holds) {
  for (int i = 0; i < 10'001; ++i) std::ofstream(root_ / fmt::format("f{:05}", i));
  auto const result = build_tree(root_);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.tree.children.size(), 10'000u);
  // The totals describe the tree that was returned, not the disk, where one more file exists.
  EXPECT_EQ(result.summary.total_files, 10'000u);
  EXPECT_EQ(result.summary.total_dirs, 0u);
  EXPECT_EQ(find_child(result.tree.children, "f10000"), nullptr);
}

TEST_F(TreeWalk, an_expansion_cut_by_its_limit_answers_unloaded) {
  for (int i = 0; i < 1'001; ++i) std::ofstream(root_ / fmt::format("f{:05}", i));
  auto const expanded = expand_dir(root_, "");
  // An expansion's answer holds only `children` and `loaded`, so a cut has to be shown through
  // `loaded`, unlike the whole tree with its own `truncated` field.
  EXPECT_FALSE(expanded.loaded);
  EXPECT_EQ(expanded.children.size(), 1'000u);
}

TEST_F(TreeWalk, an_expansion_prefixes_children_with_the_path_as_sent) {
  touch("src/main.c");
  touch("top.txt");
  touch("notes.md");
  struct Case {
    fs::path folder;
    std::string relative;
    std::vector<std::string> paths;
  };
  // The prefix is joined as given: "src/" yields "src//main.c", and an empty prefix adds no
  // leading slash. A missing folder, or a file in place of one, answers loaded with no children
  // rather than an error.
  Case const cases[] = {
      {root_ / "src", "src", {"src/main.c"}},
      {root_ / "src", "src/", {"src//main.c"}},
      {root_, "", {"src", "notes.md", "top.txt"}},
      {root_ / "missing", "missing", {}},
      {root_ / "top.txt", "top.txt", {}},
  };
  for (auto const& c : cases) {
    auto const expanded = expand_dir(c.folder, c.relative);
    std::vector<std::string> paths;
    for (auto const& child : expanded.children) {
      paths.push_back(child.path);
      EXPECT_EQ(child.id, child.path);
    }
    EXPECT_EQ(paths, c.paths) << "'" << c.relative << "'";
    EXPECT_TRUE(expanded.loaded) << "'" << c.relative << "'";
  }
}

TEST_F(TreeWalk, answers_serialise_with_their_keys_in_order) {
  touch("src/a.c");
  auto const result = build_tree(root_);
  // Doubled braces stand for single ones in fmt; the lone pair takes the root path. That path is
  // inserted unescaped, so the comparison relies on it holding no character that JSON would
  // escape. File nodes carry neither `children` nor `loaded`.
  EXPECT_EQ(boost::json::serialize(to_json(result)),
            fmt::format(R"({{"root":"{}","summary":{{"totalFiles":1,"totalDirs":1}},)"
                        R"("tree":{{"id":"root","name":".","path":"","type":"dir","children":[)"
                        R"({{"id":"src","name":"src","path":"src","type":"dir","children":[)"
                        R"({{"id":"src/a.c","name":"a.c","path":"src/a.c","type":"file"}}],"loaded":true}}],)"
                        R"("loaded":true}},"truncated":false}})",
                        root_.string()));
  EXPECT_EQ(boost::json::serialize(to_json(expand_dir(root_ / "src", "src"))),
            R"({"children":[{"id":"src/a.c","name":"a.c","path":"src/a.c","type":"file"}],"loaded":true})");
}

TEST(TreeIgnores, are_the_seven_litter_names) {
  auto const ignores = default_ignores();
  // Compares the names as a sequence, so reordering the list fails as well as adding or removing a
  // name.
  EXPECT_EQ(std::vector<std::string_view>(ignores.begin(), ignores.end()),
            (std::vector<std::string_view>{".git", ".hg", ".svn", "CVS", ".DS_Store", "Thumbs.db", "desktop.ini"}));
}

}  // namespace
}  // namespace quillop::workspace_files::tree

/*
 * Exercises creating, renaming and moving workspace entries on a real scratch folder, then the
 * exclusive changes that keep an existing entry from being replaced. The operations take a
 * workspace path and relative paths as text, and answer the resulting relative path or an error
 * text; a move instead collects an error for each failing source and carries on. Several case
 * tables run in order on one folder, so later cases rely on what earlier ones did. Places outside
 * the workspace are inspected afterwards to show that no link let a change through.
 */
#include "workspace_files/crud.hpp"

#include "workspace_files/file_path_check.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace quillop::workspace_files::crud {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// A workspace under the scratch home with two links that lead out of it: `out` to a plain
// folder elsewhere and `keys` to the home's credential folder.
class Crud : public testing::ScratchHome {
 protected:
  // The workspace folder must exist before the links can be placed in it. The `keep` file gives
  // the outside folder a known content, so tests can compare its whole listing with that single
  // name.
  Crud() {
    fs::create_directories(root());
    fs::create_directories(home() / ".ssh");
    write(external() / "keep", "outside");
    fs::create_symlink(external(), root() / "out");
    fs::create_symlink(home() / ".ssh", root() / "keys");
  }
  fs::path root() const { return home() / "ws"; }
  std::string workspace() const { return root().string(); }

  // Every entry below `folder`, links not followed, as sorted relative paths.
  static std::vector<std::string> listing(fs::path const& folder) {
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it)
      entries.push_back(fs::relative(it->path(), folder).string());
    // Directory iteration has no fixed order, so the entries are sorted before tests compare them
    // with a literal list.
    std::sort(entries.begin(), entries.end());
    return entries;
  }
};

TEST(CrudNames, numbered_names_put_the_number_before_the_last_extension) {
  struct Case {
    std::string name;
    unsigned n;
    std::string expected;
  };
  // The number goes before the last dot, unless that dot starts the name: ".env" counts as having
  // no extension, while ".a.b" is split at its second dot. "x." is split at its trailing dot,
  // which ends up after the number.
  Case const cases[] = {
      {"report.pdf", 1, "report (1).pdf"},
      {"a.tar.gz", 1, "a.tar (1).gz"},
      {".env", 1, ".env (1)"},
      {"src", 2, "src (2)"},
      {".a.b", 3, ".a (3).b"},
      {"x.", 9999, "x (9999)."},
  };
  for (auto const& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name;
}

TEST(CrudNames, relativize_answers_the_part_below_the_root_or_the_whole_path) {
  struct Case {
    fs::path path;
    std::string expected;
  };
  // The root is matched by whole components, so /w/rooted/x is not below /w/root despite the
  // shared text. Backslashes become slashes just for paths below the root; a path outside comes
  // back unchanged. The lone byte e9 is not valid UTF-8 and turns into the replacement character,
  // bytes ef bf bd.
  Case const cases[] = {
      {"/w/root/a/b.txt", "a/b.txt"},
      {"/w/root", ""},
      {"/w/root/", ""},
      {"/w/root/a\\b", "a/b"},
      {"/w/rooted/x", "/w/rooted/x"},
      {"/elsewhere\\x", "/elsewhere\\x"},
      {"/w/root/caf\xe9", "caf\xef\xbf\xbd"},
  };
  for (auto const& c : cases) EXPECT_EQ(relativize(c.path, "/w/root"), c.expected) << c.path;
}

TEST_F(Crud, creates_files_and_folders_under_trimmed_names_and_refuses_what_the_rules_refuse) {
  fs::create_directories(root() / "src");
  // The link's target would lie inside the workspace but does not exist, so what is tested is
  // whether the link itself occupies the name.
  fs::create_symlink(root() / "missing-target", root() / "ghost");
  fs::create_symlink(root() / "src", root() / "linked-src");
  struct Case {
    std::string parent;
    std::string name;
    EntryKind kind;
    std::string answer;  // the path, or the error text
  };
  // Order matters. The first case makes `notes.md`, which the second finds taken and a later one
  // names as a parent that is no folder. `lib` made through `linked-src` is the same folder that
  // `src` then reports as existing, and the answer keeps the link's spelling. COM0 and "console"
  // resemble reserved names but are allowed.
  Case const cases[] = {
      {"", " notes.md ", EntryKind::file, "notes.md"},
      {"", "notes.md", EntryKind::file, "File already exists"},
      {" src ", "main.c", EntryKind::file, "src/main.c"},
      {"linked-src", "lib", EntryKind::folder, "linked-src/lib"},
      {"src", "lib", EntryKind::folder, "Folder already exists"},
      {"", "ghost", EntryKind::file, "File already exists"},
      {"", "   ", EntryKind::file, "Name cannot be empty"},
      {"", "a/b", EntryKind::file, "Name cannot contain path separators or '..'"},
      {"", "CON.txt", EntryKind::file, "'CON.txt' is a reserved Windows filename"},
      {"", "aux", EntryKind::folder, "'aux' is a reserved Windows filename"},
      {"", "COM0", EntryKind::file, "COM0"},
      {"", "console", EntryKind::file, "console"},
      {"src/../../x", "a.txt", EntryKind::file, "Path escapes workspace root"},
      {"/etc", "a.txt", EntryKind::file, "Path must be relative to workspace root"},
      {"nope", "a.txt", EntryKind::file, "Parent directory does not exist"},
      {"notes.md", "a.txt", EntryKind::file, "Parent directory does not exist"},
      {"out", "new.txt", EntryKind::file, "Path escapes workspace root via symlink"},
      {"out", "new", EntryKind::folder, "Path escapes workspace root via symlink"},
      {"keys", "id_new", EntryKind::file, std::string(kProtectedCredentialDirectory)},
  };
  for (auto const& c : cases) {
    auto const created = create_entry(workspace(), c.parent, c.name, c.kind);
    EXPECT_EQ(created ? created->path : created.error(), c.answer) << c.parent << " / " << c.name;
  }
  EXPECT_TRUE(fs::is_regular_file(root() / "notes.md"));
  EXPECT_TRUE(fs::is_directory(root() / "src" / "lib"));
  EXPECT_FALSE(fs::exists(root() / "missing-target"))
      << "nothing is created through a dangling link";
  // The `out` cases must have been refused before any change, or `new.txt` or `new` would be
  // listed here.
  EXPECT_EQ(listing(external()), std::vector<std::string>{"keep"});
  EXPECT_TRUE(fs::is_empty(home() / ".ssh"));
}

TEST_F(Crud, a_bad_name_is_refused_before_the_workspace_is_looked_at) {
  // Name and workspace are both bad in the first two calls, and the answer is about the name. The
  // last call has a good name, which brings the workspace error to light.
  EXPECT_EQ(error_of(create_entry("relative/ws", "", "a:b", EntryKind::file)),
            "Name contains invalid characters");
  EXPECT_EQ(error_of(rename_entry("relative/ws", "x", "")), "Name cannot be empty");
  EXPECT_EQ(error_of(create_entry("relative/ws", "", "ok", EntryKind::file)),
            std::string(kPathMustBeAbsolute));
}

TEST_F(Crud, renames_in_place_and_never_over_an_entry_or_outside) {
  write(root() / "a.txt", "a");
  write(root() / "b.txt", "b");
  write(root() / "src" / "x.c", "x");
  fs::create_symlink(root() / "src", root() / "link");
  struct Case {
    std::string old_path;
    std::string new_name;
    std::string answer;
  };
  // The first case turns `a.txt` into `c.txt`, which the second then uses as its source. Renaming
  // `b.txt` to its own name counts as occupied. An empty path and `src/..` both mean the workspace
  // folder, whose new name would land beside it in the parent. With the name "ws" the occupied
  // target is reported rather than the escape, so occupancy is tested first.
  Case const cases[] = {
      {" a.txt ", " c.txt ", "c.txt"},
      {"c.txt", "b.txt", "Target name already exists"},
      {"b.txt", "b.txt", "Target name already exists"},
      {"missing", "z", "File or folder not found"},
      {"link", "renamed-link", "renamed-link"},
      {"src/x.c", "y.c", "src/y.c"},
      {"", "ws-renamed", "Path escaped workspace"},
      {"src/..", "ws-renamed", "Path escaped workspace"},
      {"", "ws", "Target name already exists"},
      {"../ws/a.txt", "q", "Path escapes workspace root"},
      {"out/keep", "taken", "Path escapes workspace root via symlink"},
  };
  for (auto const& c : cases) {
    auto const renamed = rename_entry(workspace(), c.old_path, c.new_name);
    EXPECT_EQ(renamed ? renamed->new_path : renamed.error(), c.answer)
        << c.old_path << " -> " << c.new_name;
  }
  EXPECT_EQ(read(root() / "c.txt"), "a");
  EXPECT_EQ(read(root() / "b.txt"), "b");
  EXPECT_TRUE(fs::is_symlink(root() / "renamed-link")) << "the link itself was renamed";
  // The stored target is unchanged, so the rename moved the link and neither followed nor rebuilt
  // it with another target.
  EXPECT_EQ(fs::read_symlink(root() / "renamed-link"), root() / "src");
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_FALSE(fs::exists(home() / "ws-renamed"));
  EXPECT_EQ(listing(external()), std::vector<std::string>{"keep"});
}

TEST_F(Crud, moves_into_the_first_free_numbered_name_and_reports_each_failing_source) {
  write(root() / "docs" / "report.pdf", "new");
  // Both `report.pdf` and `report (1).pdf` are taken in the target, so the moved file must become
  // `report (2).pdf`.
  write(root() / "dest" / "report.pdf", "old");
  write(root() / "dest" / "report (1).pdf", "older");
  write(root() / "dest" / "here.txt", "h");
  write(root() / "tree" / "inner" / "leaf.txt", "l");
  // Eight sources are handled in order. Two move, five give an error, and `dest/here.txt` gives
  // neither because it already lies in the target. `tree` moves first, so `tree/inner` is gone by
  // the time its turn comes.
  auto const moved = move_entries(workspace(),
                                  {" docs/report.pdf ", "dest", "dest/here.txt", "tree",
                                   "tree/inner", "../x", "missing", "out/keep"},
                                  " dest ");
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_EQ(moved->moved_files.size(), 2u);
  EXPECT_EQ(moved->moved_files[0].old_path, "docs/report.pdf");
  EXPECT_EQ(moved->moved_files[0].new_path, "dest/report (2).pdf");
  EXPECT_EQ(moved->moved_files[1].old_path, "tree");
  EXPECT_EQ(moved->moved_files[1].new_path, "dest/tree");
  // Errors keep the order of the sources. Invalid paths carry the reason from the path check after
  // the source's name.
  std::vector<std::string> const errors = {
      "Cannot move folder into itself: dest",
      "Not found: tree/inner",
      "Invalid source ../x: Path escapes workspace root",
      "Not found: missing",
      "Invalid source out/keep: Path escapes workspace root via symlink",
  };
  EXPECT_EQ(moved->errors, errors);
  EXPECT_EQ(read(root() / "dest" / "report.pdf"), "old");
  EXPECT_EQ(read(root() / "dest" / "report (1).pdf"), "older");
  EXPECT_EQ(read(root() / "dest" / "report (2).pdf"), "new");
  EXPECT_EQ(read(root() / "dest" / "here.txt"), "h") << "a source already in the target stays";
  EXPECT_EQ(read(root() / "dest" / "tree" / "inner" / "leaf.txt"), "l");
  EXPECT_EQ(listing(external()), std::vector<std::string>{"keep"});
}

TEST_F(Crud, a_move_refused_as_a_whole_changes_nothing) {
  write(root() / "a.txt", "a");
  write(root() / "file", "f");
  struct Case {
    std::vector<std::string> sources;
    std::string target;
    std::string error;
  };
  // Apart from the empty list, each case names a source that exists and could be moved, so the
  // error must come from the target. It is returned for the call as a whole, not collected per
  // source.
  Case const cases[] = {
      {{}, "", "sourcePaths is required"},
      {{"a.txt"}, "nope", "Target must be an existing directory"},
      {{"a.txt"}, "file", "Target must be an existing directory"},
      {{"a.txt"}, "..", "Path escapes workspace root"},
      {{"a.txt"}, "out", "Path escapes workspace root via symlink"},
      {{"a.txt"}, "keys", std::string(kProtectedCredentialDirectory)},
  };
  for (auto const& c : cases)
    EXPECT_EQ(error_of(move_entries(workspace(), c.sources, c.target)), c.error) << c.target;
  EXPECT_EQ(read(root() / "a.txt"), "a");
  EXPECT_EQ(listing(external()), std::vector<std::string>{"keep"});
  EXPECT_TRUE(fs::is_empty(home() / ".ssh"));
}

TEST_F(Crud, a_set_cancel_flag_stops_the_move_before_the_next_source) {
  write(root() / "a.txt", "a");
  write(root() / "b.txt", "b");
  fs::create_directories(root() / "dest");
  // Set before the call, so not even the first source may move. The call still succeeds, and each
  // source gets a "Cancelled" entry with its trimmed path.
  std::atomic<bool> cancel = true;
  auto const stopped = move_entries(workspace(), {"a.txt", " b.txt"}, "dest", &cancel);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->moved_files.empty());
  EXPECT_EQ(stopped->errors, (std::vector<std::string>{"Cancelled: a.txt", "Cancelled: b.txt"}));
  EXPECT_EQ(read(root() / "a.txt"), "a");
  EXPECT_TRUE(fs::is_empty(root() / "dest"));
  // With the flag cleared the same move goes through, so it is the flag's value that stops a move,
  // not the passing of a flag.
  cancel = false;
  auto const moved = move_entries(workspace(), {"a.txt"}, "dest", &cancel);
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_EQ(moved->moved_files.size(), 1u);
  EXPECT_EQ(read(root() / "dest" / "a.txt"), "a");
}

TEST_F(Crud, moving_the_root_itself_is_refused_per_source) {
  fs::create_directories(root() / "dest");
  // The empty path and "." both mean the workspace folder, and `dest` lies below it. The messages
  // keep the given spelling, so the first one ends right after the colon and space.
  auto const moved = move_entries(workspace(), {"", "."}, "dest");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(moved->moved_files.empty());
  EXPECT_EQ(moved->errors, (std::vector<std::string>{"Cannot move folder into itself: ",
                                                     "Cannot move folder into itself: ."}));
}

// The entry that appears between the occupancy test and the change, put there beforehand: the
// exclusive change leaves it as it was and answers occupied.
TEST_F(Crud, the_exclusive_changes_never_replace_or_truncate_an_entry_that_appeared) {
  write(root() / "taken.txt", "keep me");
  write(root() / "mover.txt", "mover");
  fs::create_directories(root() / "folder");
  // The link leads outside the workspace to a name that does not exist yet, so a creation that
  // followed it would leave a new file there.
  fs::create_symlink(external() / "planted", root() / "dangling");

  auto file = create_file_exclusively(root() / "taken.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, ChangeFailure::Kind::occupied);
  EXPECT_EQ(read(root() / "taken.txt"), "keep me");

  // The dangling link itself counts as the occupant. An ordinary creating open would follow it and
  // make the target.
  auto through_link = create_file_exclusively(root() / "dangling");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, ChangeFailure::Kind::occupied);
  EXPECT_FALSE(fs::exists(external() / "planted"));

  auto folder = create_folder_exclusively(root() / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ChangeFailure::Kind::occupied);

  // A plain POSIX rename would silently replace `taken.txt`. Here both files must keep their
  // content.
  auto renamed = rename_without_replacing(root() / "mover.txt", root() / "taken.txt");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind, ChangeFailure::Kind::occupied);
  EXPECT_EQ(read(root() / "taken.txt"), "keep me");
  EXPECT_EQ(read(root() / "mover.txt"), "mover");

  // A missing parent is not a taken name. It is reported as a system failure with its error code,
  // so a caller that looks for a free name can tell the two apart.
  auto missing_parent = create_folder_exclusively(root() / "nope" / "x");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().kind, ChangeFailure::Kind::system);
  EXPECT_EQ(missing_parent.error().error, std::errc::no_such_file_or_directory);
}

// Takes the same parameters as Linux `renameat2` and fails as a kernel without that call does: -1,
// with the reason in `errno`.
int unsupported_rename(int, char const*, int, char const*, unsigned) {
  errno = ENOSYS;
  return -1;
}

// Fails as the call does when the file system does not support the requested flag.
int refused_flag_rename(int, char const*, int, char const*, unsigned) {
  errno = EINVAL;
  return -1;
}

TEST_F(Crud, without_system_support_the_rename_checks_the_name_and_renames_plainly) {
  // Both error codes must lead to the same fallback, which tests the target name first and then
  // renames plainly.
  for (RenameCall call : {&unsupported_rename, &refused_flag_rename}) {
    // Written anew in each pass, because the previous pass moved `from.txt` away.
    write(root() / "from.txt", "from");
    write(root() / "taken.txt", "taken");
    // The fallback's rename would replace the target, so here the check beforehand is what
    // protects `taken.txt`.
    auto onto_taken = rename_without_replacing(root() / "from.txt", root() / "taken.txt", call);
    ASSERT_FALSE(onto_taken);
    EXPECT_EQ(onto_taken.error().kind, ChangeFailure::Kind::occupied);
    EXPECT_EQ(read(root() / "taken.txt"), "taken");

    ASSERT_TRUE(rename_without_replacing(root() / "from.txt", root() / "free.txt", call));
    EXPECT_EQ(read(root() / "free.txt"), "from");
    EXPECT_FALSE(fs::exists(root() / "from.txt"));
    // Frees the name again; otherwise the second pass would find `free.txt` taken and its rename
    // would be refused.
    fs::remove(root() / "free.txt");
  }
}

TEST_F(Crud, slot_occupied_sees_every_kind_of_entry_without_following_links) {
  write(root() / "file", "f");
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  // A named pipe is neither file, folder nor link, so a test for just those kinds would miss it.
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(slot_occupied(root() / "file"));
  EXPECT_TRUE(slot_occupied(root() / "dangling"));
  EXPECT_TRUE(slot_occupied(root() / "fifo"));
  EXPECT_TRUE(slot_occupied(root() / "out"));
  // The name the dangling link points at is free, although the link occupies its own name.
  EXPECT_FALSE(slot_occupied(root() / "nowhere"));
  // Nothing can exist below a plain file. The system reports this as a different error from a
  // missing name, and it still counts as free.
  EXPECT_FALSE(slot_occupied(root() / "file" / "below"));
}

}  // namespace
}  // namespace quillop::workspace_files::crud

/*
 * Runs delete_entry against real folders and checks both its answer and what is left on disk. The
 * table test works in a scratch home filled by the fixture and walks one shared tree from refusals
 * to real removals, so a row sees what the rows above it left behind. The Trash test is a plain
 * TEST with its own small file helpers and follows a file and a folder into the trash folder found
 * from the environment. In both, a refusal comes back as an error text, while an absent entry is a
 * successful answer of false.
 */
#include "workspace_files/delete.hpp"

#include "workspace_files/file_path_check.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillop::workspace_files::deletion {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// Permanent deletions and links only: the Trash is reached in the test below, under the
// program's own HOME, which the Trash service reads once per process.
class Delete : public testing::ScratchHome {
 protected:
  // Builds one tree that every row of the table shares. The links differ in where they lead:
  // linked stays inside the workspace, out leaves it, and keys reaches the home's .ssh, which is
  // also outside ws but expects a different error. The name "trailing " ends in a space on
  // purpose.
  Delete() {
    write(root() / "dir" / "inner" / "file.txt", "x");
    write(root() / "plain.txt", "p");
    write(root() / "trailing ", "t");
    write(root() / "linked" / "kept.txt", "k");
    fs::create_symlink(root() / "linked", root() / "link-to-folder");
    fs::create_symlink(root() / "linked" / "kept.txt", root() / "link-to-file");
    fs::create_symlink(root() / "linked", root() / "dir" / "inner-link");
    write(external() / "keep", "outside");
    fs::create_symlink(external(), root() / "out");
    write(home() / ".ssh" / "id", "secret");
    fs::create_symlink(home() / ".ssh", root() / "keys");
    ::mkfifo((root() / "pipe").c_str(), 0600);
  }
  fs::path root() const { return home() / "ws"; }
};

// Refusals come before the rows that remove things, and row order matters: "out/keep" needs the
// link that the later "out" row deletes, and "trailing" must find nothing while "trailing " still
// exists, which shows that the path is not trimmed. "../ws/plain.txt" would land back inside the
// root, yet it is refused for leaving it. "out" itself may go because only the link is removed,
// whereas "out/keep" would have to pass through it.
TEST_F(Delete, removes_what_it_is_told_and_refuses_the_root_links_out_and_special_files) {
  struct Case {
    std::string path;
    Permanence permanence;
    std::expected<bool, std::string> answer;  // deleted, or the error text
  };
  Case const cases[] = {
      {"nothing-here", Permanence::to_trash, false},
      {"nope/deeper", Permanence::permanent, false},
      {"", Permanence::permanent, std::unexpected("Refusing to delete workspace root")},
      {".", Permanence::to_trash, std::unexpected("Refusing to delete workspace root")},
      {"a/..", Permanence::permanent, std::unexpected("Refusing to delete workspace root")},
      {"../ws/plain.txt", Permanence::permanent, std::unexpected("Path escapes workspace root")},
      {"/etc/passwd", Permanence::permanent,
       std::unexpected("Path must be relative to workspace root")},
      {"out/keep", Permanence::permanent,
       std::unexpected("Path escapes workspace root via symlink")},
      {"out/missing", Permanence::permanent,
       std::unexpected("Path escapes workspace root via symlink")},
      {"keys/id", Permanence::permanent,
       std::unexpected(std::string(kProtectedCredentialDirectory))},
      {"pipe", Permanence::permanent, std::unexpected("Unsupported file type")},
      {"pipe", Permanence::to_trash, std::unexpected("Unsupported file type")},
      {"link-to-folder", Permanence::to_trash, true},
      {"link-to-file", Permanence::permanent, true},
      {"out", Permanence::to_trash, true},
      {"trailing", Permanence::permanent, false},
      {"trailing ", Permanence::permanent, true},
      {"plain.txt", Permanence::permanent, true},
      {"dir", Permanence::permanent, true},
  };
  for (auto const& c : cases) {
    // A successful result is a struct, so its flag is lifted into the same expected type the table
    // uses. One comparison then covers true, false and the exact error text.
    auto const deleted = delete_entry(root().string(), c.path, c.permanence);
    auto const answer = deleted
                            ? std::expected<bool, std::string>(deleted->deleted)
                            : std::expected<bool, std::string>(std::unexpected(deleted.error()));
    EXPECT_EQ(answer, c.answer) << "'" << c.path << "'";
  }
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_FALSE(fs::exists(root() / "plain.txt"));
  EXPECT_FALSE(fs::exists(root() / "dir"));
  EXPECT_FALSE(fs::exists(root() / "trailing "));
  // Links go as links: their targets, and the targets of links inside a removed folder, stay.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "link-to-folder")));
  // symlink_status looks at the link itself. Plain exists follows links, so it would report on the
  // target instead of the entry that was deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "out")));
  EXPECT_EQ(read(root() / "linked" / "kept.txt"), "k");
  EXPECT_EQ(read(external() / "keep"), "outside");
  EXPECT_EQ(read(home() / ".ssh" / "id"), "secret");
  // Both permanences were refused for the pipe, so it has to be there still.
  EXPECT_TRUE(fs::exists(fs::symlink_status(root() / "pipe")));
}

void put(fs::path const& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// An unreadable or missing file gives an empty string, so a trash entry that never arrived fails
// the content comparison below.
std::string take(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DeleteToTrash, a_file_or_folder_lands_in_the_users_trash_with_its_restore_record) {
  char const* data_home = std::getenv("XDG_DATA_HOME");
  // An unset and an empty XDG_DATA_HOME both fall back to .local/share under HOME, so HOME must be
  // set.
  fs::path const trash = (data_home != nullptr && *data_home != '\0'
                              ? fs::path(data_home)
                              : fs::path(std::getenv("HOME")) / ".local" / "share") /
                         "Trash";
  // Links in HOME are resolved first, because the root's text is compared with the path written in
  // the restore record.
  fs::path const root = fs::canonical(std::getenv("HOME")) / "trash-ws";
  // Names of their own in every run, so a repeated run cannot pass on an earlier run's trash.
  static int run = 0;
  // The counter lives as long as the process: the first pass uses gone-1.txt and folder-1, a
  // repeat in the same process gone-2.txt and folder-2.
  std::string const file_name = "gone-" + std::to_string(++run) + ".txt";
  std::string const folder_name = "folder-" + std::to_string(run);
  put(root / file_name, "bytes");
  put(root / folder_name / "sub" / "f.txt", "f");

  auto file = delete_entry(root.string(), file_name, Permanence::to_trash);
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->deleted);
  auto folder = delete_entry(root.string(), folder_name, Permanence::to_trash);
  ASSERT_TRUE(folder) << folder.error();

  EXPECT_FALSE(fs::exists(root / file_name));
  EXPECT_FALSE(fs::exists(root / folder_name));
  EXPECT_EQ(take(trash / "files" / file_name), "bytes");
  EXPECT_EQ(take(trash / "files" / folder_name / "sub" / "f.txt"), "f");
  // The record sits in info under the trashed name plus .trashinfo, and must hold the full
  // original path, not just the file name.
  std::string const record = take(trash / "info" / (file_name + ".trashinfo"));
  EXPECT_NE(record.find("[Trash Info]"), std::string::npos) << record;
  EXPECT_NE(record.find("Path=" + (root / file_name).string()), std::string::npos) << record;
  EXPECT_TRUE(fs::exists(trash / "info" / (folder_name + ".trashinfo")));
}

}  // namespace
}  // namespace quillop::workspace_files::deletion

/*
 * Checks which paths may be opened outside the program, by running validate_external_open_path on
 * real files and comparing the canonical path or the exact refusal. The fixture lays out files
 * under HOME, under TMPDIR and in a folder below neither, with links between some of them. The
 * tests then vary the path, the workspace text and HOME, which is read from the process
 * environment and therefore has to be set before each check. The prefix test at the end needs no
 * tree, as it compares fixed system paths.
 */
#include "workspace_files/system_open.hpp"

#include "workspace_files/file_path_check.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

namespace quillop::workspace_files::system_open {
namespace {

namespace fs = std::filesystem;
using testing::refused;
using testing::view_of;

// Gives each rule something to act on: an ordinary file, a credential file, a temporary file, and
// a project with a neighbour that lies outside it.
class OpenCheck : public testing::ScratchHome {
 protected:
  OpenCheck() {
    write(home() / "docs" / "a.txt", "a");
    write(home() / ".ssh" / "id_ed25519", "key");
    write(temporary() / "download.bin", "b");
    write(external() / "volume" / "project" / "main.c", "c");
    write(external() / "volume" / "other.txt", "o");
    fs::create_symlink(home() / "docs" / "a.txt", home() / "docs" / "a-link.txt");
    // The byte E9 on its own is not UTF-8. The link made next has a harmless name and leads here,
    // so the credential check must work on the resolved path and must cope with a name that cannot
    // be decoded.
    fs::create_directories(home() / ".ssh" / "caf\xe9");
    fs::create_symlink(home() / ".ssh" / "caf\xe9", home() / "plain-name");
  }
  // Serves as the workspace. `other.txt` sits in its parent, so it is near the workspace but not
  // in it.
  fs::path project() const { return external() / "volume" / "project"; }
};

TEST_F(OpenCheck, decides_by_home_temporary_folder_and_workspace) {
  std::string const project_text = project().string();
  struct Case {
    char const* name;
    std::string path;
    std::optional<std::string> workspace;
    std::expected<fs::path, std::string> expected;
  };
  // A workspace adds one more allowed folder and is trimmed first, blank text counting as none. It
  // is checked even when the path would pass without it: "a missing workspace" fails although the
  // file is under home. "/" is refused as a workspace because every absolute path would lie inside
  // it.
  Case const cases[] = {
      {"under home", (home() / "docs" / "a.txt").string(), std::nullopt, home() / "docs" / "a.txt"},
      {"a link answers its target", (home() / "docs" / "a-link.txt").string(), std::nullopt,
       home() / "docs" / "a.txt"},
      {"a folder under home", (home() / "docs").string(), std::nullopt, home() / "docs"},
      {"under the temporary folder", (temporary() / "download.bin").string(), std::nullopt,
       temporary() / "download.bin"},
      {"inside an external workspace", (project() / "main.c").string(), project_text,
       project() / "main.c"},
      {"a padded workspace text", (project() / "main.c").string(), "  " + project_text + "\n",
       project() / "main.c"},
      {"outside the workspace", (external() / "volume" / "other.txt").string(), project_text,
       refused("Path not allowed")},
      {"no workspace", (project() / "main.c").string(), std::nullopt, refused("Path not allowed")},
      {"a blank workspace is none", (project() / "main.c").string(), "  \t",
       refused("Path not allowed")},
      {"a blank workspace under home", (home() / "docs" / "a.txt").string(), "",
       home() / "docs" / "a.txt"},
      {"a credential folder", (home() / ".ssh" / "id_ed25519").string(), std::nullopt,
       refused(workspace_files::kProtectedCredentialDirectory)},
      {"a credential folder reached by a link", (home() / "plain-name").string(), std::nullopt,
       refused(workspace_files::kProtectedCredentialDirectory)},
      {"a system file", "/etc/hostname", std::nullopt, refused("Path not allowed")},
      {"a workspace at the root", "/etc/hostname", "/",
       refused("Workspace root must not be a filesystem root")},
      {"a missing workspace", (home() / "docs" / "a.txt").string(), (home() / "nope").string(),
       refused("Workspace path is not a directory or does not exist: " +
               (home() / "nope").string())},
      {"a missing path", (home() / "docs" / "missing.txt").string(), std::nullopt,
       refused("File or folder not found")},
      {"a relative path", "docs/a.txt", std::nullopt, refused("Path must be absolute")},
  };
  // view_of returns a view into `c.workspace`, which stays valid because the table outlives the
  // loop.
  for (auto const& c : cases)
    EXPECT_EQ(validate_external_open_path(c.path, view_of(c.workspace)), c.expected) << c.name;
}

TEST_F(OpenCheck, the_temporary_folder_needs_no_further_check) {
  // A home inside the temporary folder: its credential folder lies under both.
  process::testing::ScopedVariable home_in_temporary("HOME", temporary().string());
  // `temporary()` comes from the fixture's stored base path and not from the environment, so it is
  // unaffected by the change of HOME.
  auto const key = write(temporary() / ".ssh" / "id_rsa", "key");
  EXPECT_EQ(workspace_files::validate_file_path(key.string()),
            refused(workspace_files::kProtectedCredentialDirectory));
  // The same file that validate_file_path refuses just above is accepted here, so the temporary
  // folder is decided before the credential rule is reached.
  EXPECT_EQ(validate_external_open_path(key.string(), std::nullopt), key);
}

TEST_F(OpenCheck, needs_a_home_folder) {
  // The first value leaves HOME unset and the second sets it to empty text; both must count as
  // having no home.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    process::testing::ScopedVariable no_home("HOME", value);
    // The file exists and passes in the table test above, so the missing HOME is the one reason
    // for this refusal.
    EXPECT_EQ(validate_external_open_path((home() / "docs" / "a.txt").string(), std::nullopt),
              refused("Cannot resolve home directory"));
  }
}

TEST(OpenPathPrefixes, compare_canonical_whole_components) {
  for (fs::path path : {"/etc/hosts", "/usr/bin/env", "/proc/self", "/dev/null", "/var",
                        "/System/x", "/Library/Cookies/c"})
    EXPECT_TRUE(canonical_starts_with_canonical_blacklist(path)) << path;
  // "/etcetera/x" begins with the letters of "/etc" but not with that component, so a plain text
  // prefix test would fail here. "/" is a parent of the listed folders and not inside one.
  for (fs::path path : {"/etcetera/x", "/home/someone", "/tmp/x", "/Library/Other", "/"})
    EXPECT_FALSE(canonical_starts_with_canonical_blacklist(path)) << path;
}

}  // namespace
}  // namespace quillop::workspace_files::system_open

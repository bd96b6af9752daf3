/*
 * Checks the path rules beneath the file commands, mostly with tables that pair an input with a
 * path or an exact refusal text. Scratch folders hold links that lead inside the workspace, out of
 * it, into credential folders or nowhere, so the tests can tell a check on the written path from
 * one on the real location. The write tests look at the folder listing as well as the content,
 * because a replacement goes through a temporary sibling that must be gone afterwards. The read
 * tests cover both the full workspace read and the stricter open beneath a root that follows no
 * link.
 */
#include "workspace_files/path_safety.hpp"

#include "fs/file_io.hpp"
#include "workspace_files/file_path_check.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quillop::workspace_files::path_safety {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::refused;

class WorkspaceRoot : public testing::ScratchHome {};

// Links inside the scratch home let a harmless-looking path lead to a good folder, a credential
// folder or the disk root, so the expected answers depend on where a path really ends.
TEST_F(WorkspaceRoot, answers_the_canonical_folder_or_the_refusal) {
  fs::create_directories(home() / "projects" / "app");
  fs::create_directories(home() / ".ssh");
  write(home() / "notes.txt", "x");
  fs::create_symlink(home() / "projects", home() / "linked");
  fs::create_symlink("/", home() / "disk");
  fs::create_symlink(home() / ".ssh", home() / "keys");
  std::string const h = home().string();
  struct Case {
    std::string workspace;
    std::expected<fs::path, std::string> expected;
  };
  // The filesystem root is refused in three guises: written as "/", reached by dots, and reached
  // through the disk link. "/tmp/../.." ends at "/" even where /tmp is itself a link to
  // /private/tmp. A missing folder and a plain file share one text, which repeats the path as it
  // was given.
  Case const cases[] = {
      {h + "/projects/app", home() / "projects" / "app"},
      {h + "/projects/./app/../app/", home() / "projects" / "app"},
      {h + "/linked/app", home() / "projects" / "app"},
      {"projects/app", refused(workspace_files::kPathMustBeAbsolute)},
      {"/etc", refused(workspace_files::kProtectedSystemDirectory)},
      {h + "/keys", refused(workspace_files::kProtectedCredentialDirectory)},
      {h + "/missing",
       refused("Workspace path is not a directory or does not exist: " + h + "/missing")},
      {h + "/notes.txt",
       refused("Workspace path is not a directory or does not exist: " + h + "/notes.txt")},
      {"/", refused("Workspace root must not be a filesystem root")},
      {"/tmp/../..", refused("Workspace root must not be a filesystem root")},
      {h + "/disk", refused("Workspace root must not be a filesystem root")},
  };
  for (auto const& c : cases)
    EXPECT_EQ(validate_workspace_root(c.workspace), c.expected) << c.workspace;
}

TEST_F(WorkspaceRoot, refuses_a_root_whose_real_location_is_not_utf8) {
  // A lone 0xE9 byte is not valid UTF-8. The link to this folder has a plain ASCII name, so the
  // refusal can come only from looking at the resolved path.
  fs::create_directories(home() / "caf\xe9");
  fs::create_symlink(home() / "caf\xe9", home() / "cafe");
  EXPECT_EQ(validate_workspace_root((home() / "cafe").string()),
            refused("Workspace path is not valid UTF-8"));
}

class LexicalResolution : public testing::ScratchHome {
 protected:
  LexicalResolution() {
    fs::create_directories(root_);
    fs::create_directories(home() / ".ssh");
    fs::create_symlink(home() / ".ssh", root_ / "keys");
  }
  // Initialised before the constructor body runs, so the body can already create folders and links
  // under it.
  fs::path const root_ = home() / "ws";
};

TEST_F(LexicalResolution, joins_inside_the_root_or_refuses) {
  struct Case {
    std::string relative;
    std::expected<fs::path, std::string> expected;
  };
  // Most of these targets do not exist, and need not. "a/../b" steps down and back up and stays
  // inside, but "a/../../ws/b" is refused although it would land in the root again, because it
  // passes above the root on the way. A backslash is an ordinary character in a POSIX name, so
  // "C:\x" is one component. The last case is caught through the keys link, although no such file
  // is there.
  Case const cases[] = {
      {"", root_},
      {"./a", root_ / "a"},
      {"a/./b", root_ / "a" / "b"},
      {"a//b/", root_ / "a" / "b"},
      {"a/../b", root_ / "b"},
      {"not/yet/there.md", root_ / "not" / "yet" / "there.md"},
      {"C:\\x", root_ / "C:\\x"},
      {"..", refused("Path escapes workspace root")},
      {"a/../..", refused("Path escapes workspace root")},
      {"a/../../ws/b", refused("Path escapes workspace root")},
      {"/etc/passwd", refused("Path must be relative to workspace root")},
      {"keys/id_ed25519", refused(workspace_files::kProtectedCredentialDirectory)},
  };
  for (auto const& c : cases)
    EXPECT_EQ(resolve_inside_workspace(root_, c.relative), c.expected) << c.relative;
}

// "/a/bc" begins with the text "/a/b" but has a different second component, so it does not lie
// under it. A path lies under itself, and a trailing slash on either side makes no difference.
TEST(PathComponents, prefixes_compare_whole_components) {
  EXPECT_TRUE(lies_under("/a/b/c", "/a/b"));
  EXPECT_TRUE(lies_under("/a/b", "/a/b"));
  EXPECT_TRUE(lies_under("/a/b/", "/a/b"));
  EXPECT_TRUE(lies_under("/a/b", "/a/b/"));
  EXPECT_FALSE(lies_under("/a/bc", "/a/b"));
  EXPECT_FALSE(lies_under("/a", "/a/b"));
  EXPECT_TRUE(is_filesystem_root("/"));
  EXPECT_TRUE(is_filesystem_root("//"));
  EXPECT_FALSE(is_filesystem_root("/a"));
}

class ExistingEntry : public testing::ScratchHome {
 protected:
  // Each link tests a different end: outside-link leaves the workspace, review leaves it for a
  // skill folder, config-link points at a file beside the skills folder, sources stays inside, and
  // dangling leads to nothing.
  ExistingEntry() {
    write(root_ / "src" / "main.cpp", "int main() {}");
    write(home() / "elsewhere" / "secret.txt", "s");
    write(home() / ".quillop" / "skills" / "review" / "SKILL.md", "skill");
    write(home() / ".quillop" / "config.json", "{}");
    fs::create_symlink(home() / "elsewhere" / "secret.txt", root_ / "outside-link");
    fs::create_symlink(home() / ".quillop" / "skills" / "review", root_ / "review");
    fs::create_symlink(home() / ".quillop" / "config.json", root_ / "config-link");
    fs::create_symlink(root_ / "src", root_ / "sources");
    fs::create_symlink(root_ / "gone", root_ / "dangling");
  }
  fs::path const root_ = home() / "ws";
};

TEST_F(ExistingEntry, answers_the_real_location_inside_the_root_or_the_linked_data_folders) {
  struct Case {
    std::string relative;
    std::expected<fs::path, std::string> expected;
  };
  // review is accepted though it leaves the root, while config-link is not: the exception reaches
  // the skills folder and not the whole of .quillop. dangling is a link that exists, yet it
  // answers as a missing file because its target is what counts. "../ws/src" is refused for its
  // written form, so its text does not mention a symlink.
  Case const cases[] = {
      {"src/main.cpp", root_ / "src" / "main.cpp"},
      {"sources/main.cpp", root_ / "src" / "main.cpp"},
      {"review/SKILL.md", home() / ".quillop" / "skills" / "review" / "SKILL.md"},
      {"review", home() / ".quillop" / "skills" / "review"},
      {"", root_},
      {"src/missing", refused("File not found")},
      {"not/yet", refused("File not found")},
      {"dangling", refused("File not found")},
      {"outside-link", refused("Path escapes workspace root via symlink")},
      {"config-link", refused("Path escapes workspace root via symlink")},
      {"../ws/src", refused("Path escapes workspace root")},
  };
  for (auto const& c : cases)
    EXPECT_EQ(resolve_existing_inside_workspace(root_, c.relative), c.expected) << c.relative;
}

// The root is resolved too, and its failure has its own text, so it is not mistaken for a missing
// entry.
TEST_F(ExistingEntry, a_missing_root_is_refused) {
  EXPECT_EQ(resolve_existing_inside_workspace(home() / "no-such-root", "a"),
            refused("Workspace root canonicalize failed"));
}

TEST(ItemName, refuses_by_the_first_failing_rule) {
  struct Case {
    std::string name;
    std::expected<void, std::string> expected;
  };
  // The order of the rules shows where a name breaks several. Three spaces are empty and not badly
  // padded, since emptiness is judged after trimming, and trimming knows the Unicode spaces too.
  // ".." is stopped by the separator rule, which leaves "." for the rule on dots. "COM0.txt" and
  // "CONSOLE" pass because they merely resemble device names.
  Case const cases[] = {
      {"notes.md", {}},
      {".gitignore", {}},
      {"CONSOLE", {}},
      {"COM0.txt", {}},
      {"", refused("Name cannot be empty")},
      {"   ", refused("Name cannot be empty")},
      {"\xe3\x80\x80", refused("Name cannot be empty")},
      {" notes", refused("Name cannot start or end with whitespace")},
      {"notes\xc2\xa0", refused("Name cannot start or end with whitespace")},
      {"a/b", refused("Name cannot contain path separators or '..'")},
      {"a\\b", refused("Name cannot contain path separators or '..'")},
      {"a..b", refused("Name cannot contain path separators or '..'")},
      {"..", refused("Name cannot contain path separators or '..'")},
      {"a:b", refused("Name contains invalid characters")},
      {"what?", refused("Name contains invalid characters")},
      {"a|b*", refused("Name contains invalid characters")},
      {"tab\there", refused("Name contains control characters")},
      {"del\x7f", refused("Name contains control characters")},
      {".", refused("Name cannot be only dots")},
      {"con.txt", refused("'con.txt' is a reserved Windows filename")},
      {"LPT9.", refused("'LPT9.' is a reserved Windows filename")},
  };
  for (auto const& c : cases) EXPECT_EQ(validate_item_name(c.name), c.expected) << c.name;
}

TEST(ItemName, reserved_device_names_ignore_case_and_extensions) {
  // What counts is the part before the first dot, without trailing spaces: "com1.tar.gz" is judged
  // as "com1" and "PRN .md" as "PRN".
  for (std::string_view name : {"con.txt", "Nul", "com1.tar.gz", "LPT9.", "aux", "PRN .md", "Com9"})
    EXPECT_TRUE(is_windows_reserved_name(name)) << name;
  // The port digit runs from 1 to 9 and must end the stem, so "COM0" and "COM10" are free. ".con"
  // has nothing before its dot, and "nul-x" is compared whole.
  for (std::string_view name : {"COM0", "LPT0", "CONSOLE", "COM10", "", ".con", "xcon", "nul-x"})
    EXPECT_FALSE(is_windows_reserved_name(name)) << name;
}

class AtomicWrite : public testing::ScratchHome {
 protected:
  AtomicWrite() { fs::create_directories(folder_); }
  // The names in the folder, so a left-over temporary sibling shows.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder_))
      names.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path const folder_ = home() / "ws";
  fs::path const target_ = folder_ / "notes.md";
};

// std::nullopt means that the caller states no expectation, so the write goes ahead whether or not
// the target exists.
TEST_F(AtomicWrite, creates_a_missing_target_without_expected_content) {
  ASSERT_TRUE(write_workspace_file(target_, "first", std::nullopt).has_value());
  EXPECT_EQ(read(target_), "first");
  EXPECT_EQ(listing(), std::vector<std::string>{"notes.md"});
}

// The expected content is what the caller last saw. It matches the disk here, so the replacement
// goes through; the failing comparisons are in the table further down.
TEST_F(AtomicWrite, replaces_the_target_when_it_still_holds_the_expected_content) {
  write(target_, "old");
  ASSERT_TRUE(write_workspace_file(target_, "new text", std::string_view("old")).has_value());
  EXPECT_EQ(read(target_), "new text");
  EXPECT_EQ(listing(), std::vector<std::string>{"notes.md"});
}

// A replaced file keeps its permission bits whatever the umask: a private `.env` stays
// private, a script stays executable. A new file gets those of a new file.
TEST_F(AtomicWrite, the_replacement_keeps_the_permission_bits_of_the_file_it_replaces) {
  // Under this umask a newly created file would normally get 0644, which is none of the modes
  // below, so a mode that comes out right must have been copied from the old file. The umask
  // belongs to the whole process and is put back at the end.
  mode_t const umask_before = ::umask(022);
  // 0444 belongs here because a rename needs write permission on the folder and not on the file it
  // replaces.
  for (mode_t const mode : {0600, 0640, 0755, 0444}) {
    write(target_, "old");
    ::chmod(target_.c_str(), mode);
    ASSERT_TRUE(write_workspace_file(target_, "new", std::nullopt).has_value()) << std::oct << mode;
    // st_mode also carries the file type; the mask 07777 leaves the permission and special bits
    // for the comparison.
    struct stat after {};
    ASSERT_EQ(::stat(target_.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(read(target_), "new");
    ::chmod(target_.c_str(), 0600);
    fs::remove(target_);
  }
  ::umask(077);
  write(folder_ / ".env", "KEY=1");
  ::chmod((folder_ / ".env").c_str(), 0644);
  // The umask is now 077, which would cut 0644 down to 0600 if the mode were merely passed to the
  // create call. The old mode has to survive that.
  ASSERT_TRUE(write_workspace_file(folder_ / ".env", "KEY=2", std::nullopt).has_value());
  EXPECT_EQ(fs::status(folder_ / ".env").permissions(), fs::perms(0644));
  // With no old file to copy from, the umask decides: 0666 without the bits of 077 is 0600.
  ASSERT_TRUE(write_workspace_file(folder_ / "new.md", "fresh", std::nullopt).has_value());
  EXPECT_EQ(fs::status(folder_ / "new.md").permissions(), fs::perms(0600));
  ::umask(umask_before);
}

// Links planted under the temporary names the write will try are never written through:
// each name is taken exclusively, a taken one moves on to the next counter.
TEST_F(AtomicWrite, planted_links_under_the_temporary_names_keep_their_targets) {
  write(target_, "old");
  fs::path const victim = external() / "victim.txt";
  write(victim, "precious");
  fs::create_directories(external() / "victim-folder");
  // The counter the next write starts from, read off a temporary this process stages.
  std::uint64_t next = 0;
  {
    // Written as quillop::fs because plain fs means std::filesystem here. The probe is staged in
    // another folder, so it adds nothing to the listing checked below.
    auto staged = quillop::fs::StagedWrite::stage(external() / "probe", "", {});
    ASSERT_TRUE(staged);
    std::string const name = staged->temporary().filename().string();
    // The counter is the number after the last hyphen of the temporary name; a name ending in 7
    // means the next write starts at 8.
    next = std::stoull(name.substr(name.rfind('-') + 1)) + 1;
  }
  std::vector<std::string> planted;
  // Covers the counters already used and the next 100, so the write meets a long run of taken
  // names before it finds a free one.
  for (std::uint64_t n = 0; n < next + 100; ++n) {
    auto const name = quillop::fs::temporary_sibling_name("notes.md", ::getpid(), n);
    // Alternately a link to a file, to a folder, and a dangling one a create would make.
    fs::path const to = n % 3 == 0 ? victim : n % 3 == 1 ? external() / "victim-folder" : external() / "made.txt";
    fs::create_symlink(to, folder_ / name);
    planted.push_back(name);
  }
  ASSERT_TRUE(write_workspace_file(target_, "new", std::string_view("old")).has_value());
  EXPECT_EQ(read(target_), "new");
  EXPECT_EQ(read(victim), "precious");
  // made.txt did not exist before, so its presence would mean that a create had gone through one
  // of the dangling links.
  EXPECT_FALSE(fs::exists(external() / "made.txt"));
  EXPECT_TRUE(fs::is_empty(external() / "victim-folder"));
  for (auto const& name : planted) EXPECT_TRUE(fs::is_symlink(folder_ / name)) << name;
  // The planted links and notes.md are all there is, so the write's own temporary has not been
  // left among them.
  EXPECT_EQ(listing().size(), planted.size() + 1);
}

TEST_F(AtomicWrite, leaves_the_target_untouched_and_no_sibling_on_each_failure) {
  write(target_, "on disk");
  // A folder with something in it cannot be read as a file, nor can a file be renamed over it,
  // which provides the last two failures of the table.
  fs::create_directories(folder_ / "occupied" / "child");
  struct Case {
    char const* name;
    fs::path target;
    std::optional<std::string_view> expected;
    std::string error_prefix;
  };
  // The first two cases differ from the disk in length alone, and "on dusk" has the same seven
  // characters' length as "on disk", so neither a prefix nor a size comparison would do. "rename
  // refused" fails after the temporary has been written, so it is the case that shows the
  // clean-up.
  Case const cases[] = {
      {"expected is a prefix", target_, "on dis", "File changed externally"},
      {"expected is longer", target_, "on disk, and more", "File changed externally"},
      {"expected differs", target_, "on dusk", "File changed externally"},
      {"target vanished", folder_ / "deleted.md", "anything", "File not found"},
      {"target unreadable", folder_ / "occupied", "x", "Failed to read file: "},
      {"rename refused", folder_ / "occupied", std::nullopt, "Failed to commit write: "},
  };
  for (auto const& c : cases) {
    auto const result = write_workspace_file(c.target, "replacement", c.expected);
    EXPECT_TRUE(error_of(result).starts_with(c.error_prefix)) << c.name << ": " << error_of(result);
    EXPECT_EQ(read(target_), "on disk") << c.name;
    EXPECT_EQ(listing(), (std::vector<std::string>{"notes.md", "occupied"})) << c.name;
  }
}

// "/" has no folder to hold a temporary sibling, and ".." is a step upwards and not a name that
// could be written.
TEST_F(AtomicWrite, refuses_targets_without_a_folder_or_a_name) {
  EXPECT_EQ(write_workspace_file("/", "x", std::nullopt),
            refused("Cannot determine parent directory"));
  EXPECT_EQ(write_workspace_file(folder_ / "..", "x", std::nullopt),
            refused("Cannot determine filename"));
  // Parent folders are not created at this level. The missing one shows up when the temporary
  // sibling cannot be made.
  EXPECT_TRUE(error_of(write_workspace_file(folder_ / "missing" / "a.md", "x", std::nullopt))
                  .starts_with("Failed to create tmp file: "));
}

TEST_F(AtomicWrite, concurrent_writes_never_share_a_temporary_sibling) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the
    // counter is shared by reference and is therefore atomic.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!write_workspace_file(target_, std::string(1000, static_cast<char>('a' + t)),
                                  std::nullopt))
          ++failures;
      }
    });
  }
  // The file and the listing can be judged only once all the writers have finished.
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  std::string const content = read(target_);
  ASSERT_EQ(content.size(), 1000u);
  // Any thread may have written last, so the letter is not fixed. A temporary shared by two
  // writers could leave a mix of letters, or make one rename fail and raise the failure count.
  EXPECT_EQ(content, std::string(1000, content[0]));
  EXPECT_EQ(listing(), std::vector<std::string>{"notes.md"});
}

class NoFollowRead : public testing::ScratchHome {
 protected:
  // The two .bin files lie on either side of the 16-byte limit the tests pass, and the pipe is an
  // entry that exists without being a regular file.
  NoFollowRead() {
    write(root_ / "docs" / "a.txt", "alpha");
    write(root_ / "exact.bin", std::string(16, 'x'));
    write(root_ / "over.bin", std::string(17, 'x'));
    write(home() / "outside" / "b.txt", "beta");
    fs::create_symlink(root_ / "docs", root_ / "docs-link");
    fs::create_symlink(home() / "outside", root_ / "outside-link");
    fs::create_symlink(root_ / "docs" / "a.txt", root_ / "file-link");
    ::mkfifo((root_ / "pipe").c_str(), 0600);
  }
  fs::path const root_ = home() / "ws";
};

TEST_F(NoFollowRead, reads_regular_files_inside_the_workspace) {
  struct Case {
    std::string path;
    fs::path canonical;
    std::string bytes;
  };
  // Relative and absolute spellings are both taken, and a linked folder is allowed as long as it
  // ends inside the workspace; the answer then names the real location. Sixteen bytes against a
  // limit of 16 shows that the limit itself is still accepted.
  Case const cases[] = {
      {"docs/a.txt", root_ / "docs" / "a.txt", "alpha"},
      {(root_ / "docs" / "a.txt").string(), root_ / "docs" / "a.txt", "alpha"},
      {"docs-link/a.txt", root_ / "docs" / "a.txt", "alpha"},
      {"exact.bin", root_ / "exact.bin", std::string(16, 'x')},
  };
  for (auto const& c : cases) {
    auto read = read_workspace_file_no_follow(root_, c.path, 16);
    ASSERT_TRUE(read.has_value()) << c.path << ": " << read.error();
    EXPECT_EQ(read->canonical_path, c.canonical) << c.path;
    EXPECT_EQ(read->bytes, c.bytes) << c.path;
  }
}

TEST_F(NoFollowRead, refuses_links_special_files_escapes_and_oversized_files) {
  struct Case {
    std::string path;
    std::string error_prefix;
  };
  // file-link is refused although its target is a regular file inside the workspace: a link as the
  // last component is not accepted, unlike the folder link above. In "outside-link/b.txt" the last
  // component is no link, so the resolved location gives it away. "../outside/b.txt" names the
  // same file but already fails as written.
  Case const cases[] = {
      {"file-link", "Attachment path must not be a symlink"},
      {"pipe", "Attachment path must be a regular file"},
      {"docs", "Attachment path must be a regular file"},
      {"outside-link/b.txt", "Attachment path escapes the current workspace"},
      {(home() / "outside" / "b.txt").string(), "Attachment path escapes the current workspace"},
      {"over.bin", "Attachment exceeds 16 bytes"},
      {"docs/missing.txt", "Attachment not found: "},
      {"../outside/b.txt", "Path escapes workspace root"},
  };
  for (auto const& c : cases) {
    auto const error = error_of(read_workspace_file_no_follow(root_, c.path, 16));
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.path << ": " << error;
  }
  EXPECT_TRUE(error_of(read_workspace_file_no_follow(home() / "no-root", "a", 16))
                  .starts_with("Failed to resolve workspace path: "));
}

TEST_F(NoFollowRead, the_component_open_follows_no_link_at_any_level) {
  std::string const root = root_.string();
  struct Case {
    fs::path relative;
    std::string error_prefix;
  };
  // Stricter than the read above: "docs-link/a.txt" is refused here even though the link stays
  // inside the root. A link and a missing folder share one text. ".." is refused as a folder
  // component even when it would lead back into the root, and as the last component it counts as
  // no filename. The explicit length 11 keeps the NUL, where a plain literal would end at "do".
  Case const cases[] = {
      {"docs-link/a.txt", "Workspace path contains an inaccessible or symlinked directory: "},
      {"docs/missing/a.txt", "Workspace path contains an inaccessible or symlinked directory: "},
      {"file-link", "Failed to open attachment: "},
      {"docs/missing.txt", "Failed to open attachment: "},
      {"../ws/docs/a.txt", "Unsafe workspace path component"},
      {"docs/.", "Destination filename is invalid"},
      {"docs/..", "Destination filename is invalid"},
      {"", "Destination filename is invalid"},
      {fs::path(std::string("do\0cs/a.txt", 11)), "Path contains a NUL byte"},
  };
  for (auto const& c : cases) {
    auto const error = error_of(open_relative_file_no_follow(root, c.relative));
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.relative << ": " << error;
  }
  // The root itself may not be a link either, so callers have to pass its resolved path.
  fs::create_symlink(root_, home() / "ws-link");
  EXPECT_TRUE(error_of(open_relative_file_no_follow((home() / "ws-link").string(), "docs/a.txt"))
                  .starts_with("Failed to open workspace root: "));
  // The same root and file open without trouble, so the refusals above come from the paths and not
  // from the set-up.
  EXPECT_TRUE(open_relative_file_no_follow(root, "docs/a.txt").has_value());
}

TEST_F(NoFollowRead, a_named_pipe_swapped_in_does_not_stall_the_open) {
  // The metadata check would refuse a pipe; this is what the open meets if one replaces the
  // file after that check. Without a writer a blocking open would never return, so a stall
  // fails the run by its time-out.
  auto opened = open_relative_file_no_follow(root_.string(), "pipe");
  EXPECT_TRUE(opened.has_value());
  struct stat info {};
  // Asks the descriptor and not the path, so the answer is about the object that was really
  // opened.
  ASSERT_EQ(::fstat(opened->get(), &info), 0);
  // The open hands back a pipe as readily as a file, so the type has to be checked on the
  // descriptor before anything is read.
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(ComponentText, refuses_an_embedded_nul) {
  EXPECT_EQ(component_cstring("plain"), std::string("plain"));
  // The length 3 keeps the NUL in the view. A system call given this text would stop at it and act
  // on "a" instead.
  EXPECT_EQ(component_cstring(std::string_view("a\0b", 3)), refused("Path contains a NUL byte"));
}

class ExternalRead : public testing::ScratchHome {};

TEST_F(ExternalRead, answers_the_normalised_written_form_after_checking_the_real_location) {
  write(home() / "docs" / "a.txt", "a");
  write(home() / ".ssh" / "config", "Host x");
  fs::create_symlink(home() / "docs", home() / "docs-link");
  fs::create_symlink(home() / ".ssh" / "config", home() / "harmless.txt");
  fs::create_directories(home() / ".ssh" / "caf\xe9");
  // The target is both in a credential folder and not valid UTF-8; the credential refusal is the
  // one that must be reported.
  fs::create_symlink(home() / ".ssh" / "caf\xe9", home() / "plain-name");
  std::string const h = home().string();
  struct Case {
    std::string path;
    std::expected<std::string, std::string> expected;
  };
  // The answer keeps the path as written, with its dots removed: docs-link stays in it and is not
  // replaced by docs. The real location is used for the check alone, which is how harmless.txt is
  // found to lead into .ssh. A file that does not exist yet is accepted, and so is a missing
  // folder that ".." cancels out.
  Case const cases[] = {
      {h + "/docs/./a.txt", h + "/docs/a.txt"},
      {h + "/docs-link/a.txt", h + "/docs-link/a.txt"},
      {h + "/new/../not-yet.txt", h + "/not-yet.txt"},
      {h + "/harmless.txt", refused(workspace_files::kProtectedCredentialDirectory)},
      {h + "/plain-name", refused(workspace_files::kProtectedCredentialDirectory)},
      {h + "/.ssh/id_rsa", refused(workspace_files::kProtectedCredentialDirectory)},
      {"docs/a.txt", refused(workspace_files::kPathMustBeAbsolute)},
  };
  for (auto const& c : cases) EXPECT_EQ(validate_external_read_path(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace quillop::workspace_files::path_safety

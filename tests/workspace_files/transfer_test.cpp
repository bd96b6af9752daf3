/*
 * Tests copying into a workspace on real files, folders, links, pipes and a socket. It goes from
 * the choice of a name, through the copy of one folder or one source, up to whole requests for
 * outside sources (copy_paths) and for sources in the workspace (copy_internal). A single copy
 * answers with a CopiedFile or an error, while a request fails as a whole only when its own
 * arguments are bad and otherwise returns the copies next to a list of errors. Rows of a table
 * often share one tree, so an earlier copy decides the name a later one gets. After refusals the
 * tests look at the folders again to see that nothing was left behind or written through a link.
 */
#include "workspace_files/transfer.hpp"

#include "support/log_capture.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace quillop::workspace_files::transfer {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using testing::error_of;
using testing::refused;

// Every entry below `folder`, relative, sorted; links listed, not followed.
std::vector<std::string> tree_of(fs::path const& folder) {
  std::vector<std::string> entries;
  for (auto const& entry : fs::recursive_directory_iterator(folder))
    entries.push_back(entry.path().lexically_relative(folder).string());
  // Directory iteration has no defined order, so without the sort a comparison with a fixed list
  // would depend on the file system.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// ASSERT_EQ needs a function returning void and leaves only this helper when it fails; the calling
// test goes on.
void make_fifo(fs::path const& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

// A bound Unix socket at `path`; the descriptor stays open for the test.
int make_socket(fs::path const& path) {
  int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The braces zero the whole address, which supplies the null after the path copied in below.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string const text = path.string();
  std::copy(text.begin(), text.end(), address.sun_path);
  // Binding is what creates the entry in the folder. Closing the descriptor later does not remove
  // that entry.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
  return fd;
}

// Follows links, and the mask keeps just the read, write and execute bits, so set-user-ID and
// similar bits are not compared.
fs::perms mode_of(fs::path const& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST(NumberedNames, split_at_the_last_dot_unless_it_is_the_first_character) {
  struct Case {
    std::string name;
    std::string first;
    std::string second;
  };
  // The number goes in front of the last dot, so "archive.tar.gz" becomes "archive.tar_1.gz". A
  // dot at the very start does not split the name: ".env" becomes ".env_1", but ".a.b" splits at
  // its second dot into ".a_1.b". A final dot still counts, which turns "a." into "a_1.".
  Case const cases[] = {
      {"report.pdf", "report_1.pdf", "report_2.pdf"},
      {"archive.tar.gz", "archive.tar_1.gz", "archive.tar_2.gz"},
      {".env", ".env_1", ".env_2"},
      {".gitignore", ".gitignore_1", ".gitignore_2"},
      {"Makefile", "Makefile_1", "Makefile_2"},
      {"photos.2023", "photos_1.2023", "photos_2.2023"},
      {"a.", "a_1.", "a_2."},
      {".a.b", ".a_1.b", ".a_2.b"},
  };
  for (auto const& c : cases) {
    // Number 0 stands for the name unchanged, so a search for a free name can start counting
    // there.
    EXPECT_EQ(numbered_name(c.name, 0), c.name);
    EXPECT_EQ(numbered_name(c.name, 1), c.first) << c.name;
    EXPECT_EQ(numbered_name(c.name, 2), c.second) << c.name;
  }
  EXPECT_EQ(numbered_name("x", 9999), "x_9999");
}

TEST(LastComponent, names_the_last_named_component_as_written) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  // Trailing slashes and "." are passed over, but a final ".." names nothing, and neither does the
  // root or an empty path. The lone byte E9 is not UTF-8 and comes back as the replacement
  // character, EF BF BD.
  Case const cases[] = {
      {"/a/b.txt", "b.txt"}, {"/a/b/", "b"},        {"/a/b/.", "b"},  {"/a/./b//", "b"},
      {"/a/b/..", std::nullopt}, {"/", std::nullopt}, {"", std::nullopt},
      {"/a/caf\xe9", "caf\xef\xbf\xbd"},
  };
  for (auto const& c : cases) EXPECT_EQ(last_component(c.path), c.name) << c.path;
}

// `root_` is the workspace and `outside_` the place copies come from. They are siblings outside
// HOME, so a write that leaves the workspace shows up in `outside_`.
class Transfer : public testing::ScratchHome {
 protected:
  Transfer() {
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  fs::path const root_ = external() / "ws";
  fs::path const outside_ = external() / "outside";
};

TEST_F(Transfer, picks_the_first_free_name_and_counts_a_dangling_link_as_taken) {
  write(root_ / "report.pdf", "x");
  write(root_ / "report_1.pdf", "x");
  // The target does not exist, so a test that follows links would call this name free, and a write
  // to it would create the target.
  fs::create_symlink(root_ / "nowhere", root_ / "ghost.txt");
  write(root_ / "notes", "x");
  struct Case {
    std::string name;
    AutoRename auto_rename;
    std::expected<ChosenName, std::string> expected;
  };
  // The function chooses a name without creating anything, so "free.txt" stays free for the second
  // row. The flag in ChosenName tells whether the name differs from the one asked for.
  // "report.pdf" gets number 2 because number 1 is taken as well.
  Case const cases[] = {
      {"free.txt", AutoRename::no, ChosenName{"free.txt", false}},
      {"free.txt", AutoRename::yes, ChosenName{"free.txt", false}},
      {"report.pdf", AutoRename::yes, ChosenName{"report_2.pdf", true}},
      {"report.pdf", AutoRename::no, refused("File report.pdf already exists")},
      {"ghost.txt", AutoRename::yes, ChosenName{"ghost_1.txt", true}},
      {"notes", AutoRename::yes, ChosenName{"notes_1", true}},
  };
  for (auto const& c : cases)
    EXPECT_EQ(unique_target_name(root_, c.name, c.auto_rename), c.expected) << c.name;
}

TEST_F(Transfer, gives_up_after_the_last_numbered_name) {
  write(root_ / "x", "");
  // Takes every name the search may try, so that it has to stop at its limit.
  for (unsigned n = 1; n <= kMaximumNameNumber; ++n) write(root_ / ("x_" + std::to_string(n)), "");
  EXPECT_EQ(unique_target_name(root_, "x", AutoRename::yes),
            refused("Too many filename collisions for x"));
  // The copy passes the naming error on unchanged, and the next check shows that it did not go one
  // number further.
  EXPECT_EQ(error_of(copy_internal_one("x", root_, root_)), "Too many filename collisions for x");
  EXPECT_FALSE(fs::exists(root_ / "x_10000"));
}

TEST_F(Transfer, copies_a_folder_whole_but_never_links_or_special_files) {
  fs::path const source = outside_ / "project";
  write(source / "README.md", "readme");
  write(source / ".git" / "HEAD", "ref");
  // Unlike a template, a copied folder keeps its history and dependencies, so both appear in the
  // expected tree.
  write(source / "node_modules" / "pkg" / "index.js", "x");
  write(source / "bin" / "run.sh", "#!/bin/sh\n");
  // Execute permission is not set on a newly written file, so the mode check below can pass only
  // if the copy carries the bits over.
  fs::permissions(source / "bin" / "run.sh", fs::perms::owner_all);
  fs::create_directories(source / "empty");
  fs::create_symlink("/etc/passwd", source / "passwd-link");
  make_fifo(source / "pipe");
  // The descriptor is held until the copy is over, so the copy meets a live socket.
  int const socket = make_socket(source / "sock");
  LogCapture log;

  // Were the pipe opened, the copy would wait for a writer forever.
  ASSERT_TRUE(copy_dir_recursive(source, root_ / "copy"));
  ::close(socket);
  // The empty folder arrives too; the link, the pipe and the socket are absent.
  EXPECT_EQ(tree_of(root_ / "copy"),
            (std::vector<std::string>{".git", ".git/HEAD", "README.md", "bin", "bin/run.sh",
                                      "empty", "node_modules", "node_modules/pkg",
                                      "node_modules/pkg/index.js"}));
  EXPECT_EQ(read(root_ / "copy" / "README.md"), "readme");
  EXPECT_EQ(mode_of(root_ / "copy" / "bin" / "run.sh"), fs::perms::owner_all);
  // Leaving something out does not make the copy fail, so the log is where a user can learn of it.
  // Each message names the source path.
  EXPECT_TRUE(log.contains("[workspace_files::transfer] skipped symlink " +
                           (source / "passwd-link").string() +
                           " (copy_dir_recursive does not follow links)"));
  EXPECT_TRUE(log.contains("[workspace_files::transfer] skipped special file " +
                           (source / "pipe").string()));
  EXPECT_TRUE(log.contains("[workspace_files::transfer] skipped special file " +
                           (source / "sock").string()));
}

TEST_F(Transfer, never_copies_through_a_link_planted_at_the_destination) {
  write(outside_ / "project" / "a.txt", "a");
  fs::create_directories(outside_ / "elsewhere");
  // The link leads to an existing folder, so a check that follows links would accept it as the
  // destination and fill "elsewhere".
  fs::create_directory_symlink(outside_ / "elsewhere", root_ / "copy");
  EXPECT_EQ(copy_dir_recursive(outside_ / "project", root_ / "copy"),
            refused("mkdir failed: Not a directory"));
  EXPECT_TRUE(fs::is_empty(outside_ / "elsewhere"));
}

TEST_F(Transfer, reports_where_a_folder_copy_stopped) {
  EXPECT_EQ(copy_dir_recursive(outside_ / "missing", root_ / "copy"),
            refused("read_dir(" + (outside_ / "missing").string() +
                    "): No such file or directory"));
  // A regular file stands where a parent folder is needed, so creating the destination fails. Only
  // the start of the message is compared, because the system supplies the rest.
  write(root_ / "file", "");
  EXPECT_EQ(error_of(copy_dir_recursive(outside_, root_ / "file" / "copy")).rfind("mkdir failed: ", 0),
            0U);
}

// Copying HOME is allowed in itself; protection applies to entries met on the way down. `.quillop`
// is therefore kept with its config.json, and just its credentials folder is left out.
TEST_F(Transfer, leaves_protected_entries_of_a_copied_home_behind) {
  write(home() / "notes.txt", "mine");
  write(home() / ".ssh" / "id_ed25519", "secret key");
  write(home() / ".quillop" / "credentials" / "token", "secret token");
  write(home() / ".quillop" / "config.json", "{}");
  LogCapture log;

  // The first folder is where the copy goes and the second is the workspace it is reported
  // against; here they are the same.
  auto copied = copy_one_path(home().string(), root_, root_, AutoRename::yes);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, (CopiedFile{home().string(), "home", false}));
  EXPECT_EQ(tree_of(root_ / "home"),
            (std::vector<std::string>{".quillop", ".quillop/config.json", "notes.txt"}));
  EXPECT_TRUE(log.contains("[workspace_files::transfer] skipped protected " +
                           (home() / ".ssh").string()));
  EXPECT_TRUE(log.contains("[workspace_files::transfer] skipped protected " +
                           (home() / ".quillop" / "credentials").string()));
}

TEST_F(Transfer, copies_one_outside_path_or_says_why_not) {
  write(outside_ / "report.pdf", "pdf");
  write(outside_ / "photos" / "a.jpg", "jpg");
  write(root_ / "taken.txt", "old");
  write(outside_ / "taken.txt", "new");
  fs::create_symlink(outside_ / "report.pdf", outside_ / "link.pdf");
  make_fifo(outside_ / "pipe");
  write(home() / ".ssh" / "id", "key");
  std::string const o = outside_.string();
  struct Case {
    std::string source;
    AutoRename auto_rename;
    std::expected<CopiedFile, std::string> expected;
  };
  // The rows run in order on one tree: the first copy takes "report.pdf", so the same source gets
  // "report_1.pdf" next, and "photos" behaves alike. The source is reported as sent, with its
  // trailing slash. A link is refused even though it leads to a regular file, and a path ending in
  // ".." has no name to copy under.
  Case const cases[] = {
      {o + "/report.pdf", AutoRename::yes, CopiedFile{o + "/report.pdf", "report.pdf", false}},
      {o + "/report.pdf", AutoRename::yes, CopiedFile{o + "/report.pdf", "report_1.pdf", true}},
      {o + "/photos/", AutoRename::yes, CopiedFile{o + "/photos/", "photos", false}},
      {o + "/photos", AutoRename::yes, CopiedFile{o + "/photos", "photos_1", true}},
      {o + "/taken.txt", AutoRename::no, refused("File taken.txt already exists")},
      {o + "/link.pdf", AutoRename::yes, refused("Unsupported file type for " + o + "/link.pdf")},
      {o + "/pipe", AutoRename::yes, refused("Unsupported file type for " + o + "/pipe")},
      {o + "/missing", AutoRename::yes, refused("stat failed: No such file or directory")},
      {o + "/photos/..", AutoRename::yes, refused("source has no filename")},
      {"outside/report.pdf", AutoRename::yes, refused("Path must be absolute")},
      {(home() / ".ssh" / "id").string(), AutoRename::yes,
       refused("Access denied: protected credential directory")},
  };
  for (auto const& c : cases)
    EXPECT_EQ(copy_one_path(c.source, root_, root_, c.auto_rename), c.expected) << c.source;
  EXPECT_EQ(read(root_ / "report_1.pdf"), "pdf");
  EXPECT_EQ(read(root_ / "photos_1" / "a.jpg"), "jpg");
  // The refused copy must not have touched the file that held the name.
  EXPECT_EQ(read(root_ / "taken.txt"), "old");
  // The whole tree is compared so that a refused row cannot leave a partial file behind unnoticed.
  EXPECT_EQ(tree_of(root_), (std::vector<std::string>{"photos", "photos/a.jpg", "photos_1",
                                                      "photos_1/a.jpg", "report.pdf",
                                                      "report_1.pdf", "taken.txt"}));
}

TEST_F(Transfer, keeps_the_permission_bits_of_a_copied_file) {
  write(outside_ / "tool", "#!/bin/sh\n");
  // Read and execute without write: the copy has to receive its content and still end up with no
  // write bit.
  fs::permissions(outside_ / "tool", fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_TRUE(copy_one_path((outside_ / "tool").string(), root_, root_, AutoRename::yes));
  EXPECT_EQ(mode_of(root_ / "tool"), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(read(root_ / "tool"), "#!/bin/sh\n");
}

TEST_F(Transfer, does_not_write_through_a_dangling_link_under_the_chosen_name) {
  write(outside_ / "notes.txt", "new");
  // "planted.txt" does not exist, so opening "notes.txt" for writing through the link would create
  // it outside the workspace.
  fs::create_symlink(outside_ / "planted.txt", root_ / "notes.txt");
  auto copied = copy_one_path((outside_ / "notes.txt").string(), root_, root_, AutoRename::yes);
  EXPECT_EQ(copied, (CopiedFile{(outside_ / "notes.txt").string(), "notes_1.txt", true}));
  EXPECT_FALSE(fs::exists(outside_ / "planted.txt"));
}

TEST_F(Transfer, refuses_an_outside_copy_into_its_own_source) {
  // The workspace's own folder, named by its absolute path, copied into one of its folders.
  write(root_ / "src" / "main.c", "x");
  fs::create_directories(root_ / "src" / "out");
  // Both targets lie at or below the source. A copy there would become part of the folder being
  // copied and could meet its own output.
  for (auto const& target : {root_ / "src", root_ / "src" / "out"}) {
    EXPECT_EQ(copy_one_path((root_ / "src").string(), target, root_, AutoRename::yes),
              refused("Cannot copy folder into itself"))
        << target;
  }
  // The refusal comes before anything is created, so no partial "src" is left inside.
  EXPECT_EQ(tree_of(root_ / "src"), (std::vector<std::string>{"main.c", "out"}));
  // Into its parent is fine: the copy does not lie below the source.
  EXPECT_EQ(copy_one_path((root_ / "src").string(), root_, root_, AutoRename::yes),
            (CopiedFile{(root_ / "src").string(), "src_1", true}));
}

TEST_F(Transfer, copy_paths_refuses_the_request_as_a_whole_or_lists_each_failure) {
  write(outside_ / "a.txt", "a");
  fs::create_directory_symlink(outside_, root_ / "docs");
  std::string const ws = root_.string();
  struct Case {
    CopyPathsRequest request;
    std::string error;
  };
  // The first row has two faults, and the answer shows that an empty source list is reported
  // before the workspace is checked. In the last row "new/deep" does not exist yet, so the link
  // "docs" has to be noticed in the existing part of the path, before folders are made.
  Case const cases[] = {
      {{.workspace = "/missing", .source_paths = {}, .target_dir = ""}, "sourcePaths is required"},
      {{.workspace = "/missing", .source_paths = {"/x"}, .target_dir = ""},
       "Workspace path is not a directory or does not exist: /missing"},
      {{.workspace = ws, .source_paths = {"/x"}, .target_dir = "../x"},
       "Path escapes workspace root"},
      {{.workspace = ws, .source_paths = {(outside_ / "a.txt").string()}, .target_dir = "docs"},
       "Path escapes workspace root via symlink"},
      {{.workspace = ws, .source_paths = {(outside_ / "a.txt").string()}, .target_dir = "docs/new/deep"},
       "Path escapes workspace root via symlink"},
  };
  for (auto const& c : cases) EXPECT_EQ(error_of(copy_paths(c.request)), c.error) << c.error;
  // No "new" folder was created through the link on the way to the refusal.
  EXPECT_EQ(tree_of(outside_), (std::vector<std::string>{"a.txt"}));

  LogCapture log;
  // The target "in/box" does not exist and is created. The first source succeeds, the second is
  // missing, and the third finds its name taken by the first, as renaming is off.
  auto result = copy_paths({.workspace = ws,
                            .source_paths = {(outside_ / "a.txt").string(), "/nowhere/b.txt",
                                             (outside_ / "a.txt").string()},
                            .target_dir = "in/box",
                            .auto_rename = AutoRename::no});
  ASSERT_TRUE(result) << result.error();
  // The target is given relative to the workspace and not to the target folder.
  EXPECT_EQ(result->copied_files,
            (std::vector<CopiedFile>{{(outside_ / "a.txt").string(), "in/box/a.txt", false}}));
  std::string const taken = (outside_ / "a.txt").string() + ": File a.txt already exists";
  // Each error is the source, a colon and the reason, in the order of the sources. One failure
  // does not stop the sources after it.
  EXPECT_EQ(result->errors, (std::vector<std::string>{
                                "/nowhere/b.txt: stat failed: No such file or directory", taken}));
  EXPECT_TRUE(log.contains("[workspace_files::copy] skipping " + taken));
  EXPECT_EQ(log.level_of("[workspace_files::copy] skipping"), log::LogLevel::warn);
}

TEST_F(Transfer, copies_inside_the_workspace_under_free_names) {
  write(root_ / "notes.md", "n");
  write(root_ / "a" / "b" / "c.txt", "c");
  fs::create_symlink(root_ / "notes.md", root_ / "shortcut");
  make_fifo(root_ / "pipe");
  struct Case {
    std::string source;
    std::string target;
    std::expected<CopiedFile, std::string> expected;
  };
  // Sources here are relative to the workspace, and a link inside it is followed: "shortcut" is
  // copied under its target's name, "notes.md". An empty source means the workspace itself, which
  // cannot go into itself. Rows build on each other, so "a_1" also receives what the two rows
  // before it put into "a".
  Case const cases[] = {
      {"notes.md", "", CopiedFile{"notes.md", "notes_1.md", true}},
      {"notes.md", "a", CopiedFile{"notes.md", "a/notes.md", false}},
      {"shortcut", "a/b", CopiedFile{"shortcut", "a/b/notes.md", false}},
      {"a", "", CopiedFile{"a", "a_1", true}},
      {"a", "a", refused("Cannot copy folder into itself")},
      {"a", "a/b", refused("Cannot copy folder into itself")},
      {"", "", refused("Cannot copy folder into itself")},
      {"pipe", "", refused("Unsupported file type")},
      {"missing", "", refused("File not found")},
      {"../x", "", refused("Path escapes workspace root")},
  };
  // Joining an empty target leaves `root_` with a trailing slash, which still names the workspace
  // folder.
  for (auto const& c : cases)
    EXPECT_EQ(copy_internal_one(c.source, root_, root_ / c.target), c.expected) << c.source;
  EXPECT_EQ(read(root_ / "a_1" / "b" / "c.txt"), "c");
}

TEST_F(Transfer, copy_internal_trims_and_needs_a_real_target_folder_inside) {
  write(root_ / "notes.md", "n");
  write(outside_ / "x", "");
  fs::create_directory_symlink(outside_, root_ / "out");
  std::string const ws = root_.string();
  EXPECT_EQ(error_of(copy_internal({.workspace = ws, .source_paths = {}, .target_dir = ""})),
            "sourcePaths is required");
  // Unlike copy_paths, this request does not create its target. A missing folder and a plain file
  // get the same answer.
  EXPECT_EQ(error_of(copy_internal(
                {.workspace = ws, .source_paths = {"notes.md"}, .target_dir = "missing"})),
            "Target must be an existing directory");
  EXPECT_EQ(error_of(copy_internal(
                {.workspace = ws, .source_paths = {"notes.md"}, .target_dir = "notes.md"})),
            "Target must be an existing directory");

  // Sources and target are trimmed: the blank target means the workspace folder, and the blank
  // source becomes an empty path. That is why its error below starts with a bare colon. Renaming
  // is on without being asked for, so the same file is copied twice, under numbers 1 and 2.
  auto result = copy_internal({.workspace = ws,
                               .source_paths = {" notes.md ", "  ", "notes.md"},
                               .target_dir = " \t"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->copied_files, (std::vector<CopiedFile>{{"notes.md", "notes_1.md", true},
                                                           {"notes.md", "notes_2.md", true}}));
  EXPECT_EQ(result->errors, (std::vector<std::string>{": Cannot copy folder into itself"}));

  // "out" does count as an existing folder when followed, so the request is accepted and the
  // escape is found for each source. The result is a success whose error list holds the refusal.
  auto escaped =
      copy_internal({.workspace = ws, .source_paths = {"notes.md"}, .target_dir = "out"});
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->errors,
            (std::vector<std::string>{"notes.md: Target escapes workspace root via symlink"}));
  EXPECT_EQ(tree_of(outside_), (std::vector<std::string>{"x"}));
}

TEST_F(Transfer, a_set_cancel_flag_stops_both_copies_before_the_next_source) {
  write(outside_ / "a.txt", "a");
  write(root_ / "notes.md", "n");
  std::string const ws = root_.string();
  std::string const outside_a = (outside_ / "a.txt").string();
  // The requests hold a pointer to this flag, so it must outlive the calls. It is set before they
  // start, which makes the outcome independent of timing.
  std::atomic<bool> cancel = true;
  auto outside = copy_paths(
      {.workspace = ws, .source_paths = {outside_a, outside_a}, .target_dir = "in", .cancel = &cancel});
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_TRUE(outside->copied_files.empty());
  // Cancelling is not a failure of the request: each source left over gets its own entry, and a
  // source named twice is listed twice.
  EXPECT_EQ(outside->errors, (std::vector<std::string>{outside_a + ": cancelled", outside_a + ": cancelled"}));
  auto inside = copy_internal(
      {.workspace = ws, .source_paths = {" notes.md", "notes.md"}, .target_dir = "", .cancel = &cancel});
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_TRUE(inside->copied_files.empty());
  // The blank in front of the first name is gone, so trimming happens before the flag is acted on.
  EXPECT_EQ(inside->errors, (std::vector<std::string>{"notes.md: cancelled", "notes.md: cancelled"}));
  EXPECT_EQ(tree_of(root_), (std::vector<std::string>{"in", "notes.md"})) << "only the target folder was made";

  // The same flag, once cleared, lets a copy through, which shows that its value counts and not
  // its presence.
  cancel = false;
  auto copied = copy_internal({.workspace = ws, .source_paths = {"notes.md"}, .target_dir = "", .cancel = &cancel});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->copied_files, (std::vector<CopiedFile>{{"notes.md", "notes_1.md", true}}));
}

TEST(CopyResultJson, keeps_the_keys_in_their_order) {
  CopyResult result{.copied_files = {{"/a", "a", true}}, .errors = {"/b: gone"}};
  // "success" is true although an error is listed: it speaks for the request, and callers must
  // read "errors" for single sources. Comparing text instead of parsed values is what checks the
  // key order.
  EXPECT_EQ(boost::json::serialize(to_json(result)),
            R"({"success":true,"copiedFiles":[{"sourcePath":"/a","targetPath":"a","renamed":true}],"errors":["/b: gone"]})");
}

}  // namespace
}  // namespace quillop::workspace_files::transfer

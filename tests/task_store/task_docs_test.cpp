/*
 * Checks how task ids become folders, how document names become file names, and how documents are
 * listed, written and read. The id and listing tests work under the real HOME with random ids or
 * swap HOME for one scope, while the write and read tests each use their own scratch folder.
 * Failures are compared by message text, so wording and rule order are part of what is fixed here.
 * The write tests inspect the folder afterwards as well as the result, since stray temporaries and
 * followed links would not show in the return value.
 */
#include "task_store/task_docs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/file_io.hpp"
#include "support/scratch.hpp"
#include "task_store/store_support.hpp"
#include "time/uuid.hpp"

namespace quillop::task_store {
namespace {

using test_support::entries_of;
using test_support::error_of;
using test_support::read_file;
using test_support::ScratchDir;

// Reads HOME afresh on each call, so it follows an active override. HOME must be set, because a
// path cannot be built from a null pointer.
std::filesystem::path home() {
  return std::filesystem::path(std::getenv("HOME"));
}

// Sets HOME for one test and puts the program's back afterwards.
class HomeOverride {
 public:
  // The old value is copied into a string before the environment changes, since setenv and
  // unsetenv may invalidate the pointer getenv returned. HOME must therefore be set on entry. A
  // null value takes the unsetenv branch.
  explicit HomeOverride(char const* value) : saved_(std::getenv("HOME")) {
    if (value)
      ::setenv("HOME", value, 1);
    else
      ::unsetenv("HOME");
  }
  ~HomeOverride() { ::setenv("HOME", saved_.c_str(), 1); }
  // A copy would restore HOME a second time, possibly in the middle of another override.
  HomeOverride(HomeOverride const&) = delete;
  HomeOverride& operator=(HomeOverride const&) = delete;

 private:
  std::string saved_;
};

TEST(SafeId, accepts_folder_names_and_refuses_the_rest_with_the_first_failing_rule) {
  struct Case {
    std::string value;
    // Holds only the tail of the message, and nullopt means the id must be accepted.
    std::optional<std::string> error;  // after "taskId"
  };
  // Lengths 128 and 129 pin the limit from both sides. ".a b/c" breaks several rules but reports
  // the leading dot, which shows that this check comes before the character scan. The NUL case
  // passes its length of 3, as the string would otherwise stop at "a" and be valid. Device names
  // match whole and in any letter case, so "Com3" fails while "COM10" and "console" pass.
  std::vector<Case> const cases = {
      {"", " is empty or too long"},
      {std::string(129, 'a'), " is empty or too long"},
      {std::string(128, 'a'), std::nullopt},
      {"Task_1-x", std::nullopt},
      {".hidden", " may not start with '.'"},
      {".a b/c", " may not start with '.'"},
      {"a.b", " contains invalid character '.'"},
      {"a/b", " contains invalid character '/'"},
      {"a b", " contains invalid character ' '"},
      {"caf\xc3\xa9x", " contains invalid character '\xc3\xa9'"},
      {"a'b", " contains invalid character '\\''"},
      {"a\\b", " contains invalid character '\\\\'"},
      {"a\tb", " contains invalid character '\\t'"},
      {std::string("a\0b", 3), " contains invalid character '\\0'"},
      {"a\xe2\x80\x8b", " contains invalid character '\\u{200b}'"},
      {"nul", " matches a Windows reserved device name (NUL)"},
      {"Com3", " matches a Windows reserved device name (COM3)"},
      {"LPT9", " matches a Windows reserved device name (LPT9)"},
      {"aux", " matches a Windows reserved device name (AUX)"},
      {"COM0", std::nullopt},
      {"COM10", std::nullopt},
      {"CON1", std::nullopt},
      {"console", std::nullopt},
      {"123E4567-E89B-12D3-A456-426614174000", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value);
    auto checked = validate_safe_id(c.value, "taskId");
    if (c.error)
      EXPECT_EQ(error_of(checked), "taskId" + *c.error);
    else
      EXPECT_TRUE(checked.has_value()) << checked.error();
  }
  // The second argument is the label that opens the message, so callers can validate other kinds
  // of id.
  EXPECT_EQ(error_of(validate_safe_id("", "legacy cron id")),
            "legacy cron id is empty or too long");
}

TEST(TaskDocsDir, is_the_id_under_the_home_data_folder) {
  auto const id = time::Uuid::random_v4().to_string();
  EXPECT_TRUE(validate_safe_id(id, "taskId").has_value());
  EXPECT_EQ(task_docs_dir(id), home() / ".quillop" / "tasks" / id);
  // Resolving the path must not create the folder.
  EXPECT_FALSE(std::filesystem::exists(home() / ".quillop" / "tasks" / id));
  // The id check's own message comes through, and the leading dot is reported ahead of the slash.
  EXPECT_EQ(error_of(task_docs_dir("../x")), "taskId may not start with '.'");
}

TEST(TaskDocsDir, needs_a_home_folder) {
  // The cast gives both list elements the type char const*; a bare nullptr beside a string literal
  // would leave the list's type undeducible.
  for (char const* value : {static_cast<char const*>(nullptr), ""}) {
    // Destroyed at the end of each pass, so HOME is back before the next constructor reads it.
    HomeOverride override_home(value);
    EXPECT_EQ(error_of(task_docs_dir("t1")), "cannot resolve quillop data dir for task docs");
    EXPECT_EQ(error_of(build_task_docs("t1")), "cannot resolve quillop data dir for task docs");
  }
}

TEST(TaskDocFilename, maps_the_four_short_names_exactly) {
  EXPECT_EQ(task_doc_filename("task"), "task.md");
  EXPECT_EQ(task_doc_filename("verify"), "verify.md");
  EXPECT_EQ(task_doc_filename("progress"), "progress.md");
  EXPECT_EQ(task_doc_filename("alignment"), "alignment.md");
  for (std::string name : {"Task", " task", "notes", ""})
    EXPECT_EQ(error_of(task_doc_filename(name)),
              "unknown doc name: " + name + " (expected task|verify|progress|alignment)");
}

TEST(BuildTaskDocs, lists_the_optional_documents_that_exist) {
  // A random id keeps this folder apart from other tasks under the real home and from earlier
  // runs.
  auto const id = time::Uuid::random_v4().to_string();
  auto const folder = home() / ".quillop" / "tasks" / id;
  testing::put_file(folder / "task.md", "do it");
  auto docs = build_task_docs(id);
  ASSERT_TRUE(docs.has_value()) << docs.error();
  EXPECT_EQ(*docs, (task_center::TaskDocs{.dir = folder.string(),
                                          .task_md = (folder / "task.md").string(),
                                          .verify_md = std::nullopt,
                                          .progress_md = std::nullopt,
                                          .alignment_md = std::nullopt}));
  testing::put_file(folder / "verify.md", "");
  // The link's target is never created, so alignment.md has an entry in the folder but must be
  // listed as absent.
  std::filesystem::create_symlink(folder / "missing.md", folder / "alignment.md");
  testing::put_file(folder / "real-progress.md", "p");
  // A link to an existing file does count, and the path reported is the link's own, not that of
  // real-progress.md. Being listed is no promise of being readable, since read_task_doc refuses
  // links.
  std::filesystem::create_symlink(folder / "real-progress.md", folder / "progress.md");
  docs = build_task_docs(id);
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->verify_md, (folder / "verify.md").string());
  EXPECT_EQ(docs->progress_md, (folder / "progress.md").string());
  EXPECT_EQ(docs->alignment_md, std::nullopt);
  EXPECT_EQ(error_of(build_task_docs("a b")), "taskId contains invalid character ' '");
}

TEST(WriteAtomicText, replaces_the_file_and_leaves_no_temporary) {
  ScratchDir scratch;
  // Neither "new" nor "deeper" exists yet, so the first write has to create both.
  auto const target = scratch.path() / "new" / "deeper" / "task.md";
  ASSERT_TRUE(write_atomic_text(target, "first").has_value());
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_atomic_text(target, "second").has_value());
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(entries_of(target.parent_path()), (std::set<std::string>{"task.md"}));
  ASSERT_TRUE(write_atomic_text(target, "").has_value());
  EXPECT_EQ(std::filesystem::file_size(target), 0U);
  // A name without an extension gets one for its temporary.
  EXPECT_EQ(atomic_temporary_path(scratch.path() / "notes"), scratch.path() / "notes.tmp");
  // The extension is replaced, not appended: task.md gives task.tmp, not task.md.tmp.
  EXPECT_EQ(atomic_temporary_path(target), target.parent_path() / "task.tmp");
}

TEST(WriteAtomicText, reports_the_failing_step_and_keeps_the_old_file) {
  struct Case {
    std::string name;
    std::function<void(std::filesystem::path const& root)> arrange;
    std::string target;  // relative to the root
    std::string prefix;
  };
  // Each case stops the write at a later step: creating the folder, opening the temporary, then
  // renaming. The second name is 253 bytes, which fits the usual 255-byte limit on Linux, but its
  // longer temporary name does not. In the third, a file cannot be renamed over a folder.
  std::vector<Case> const cases = {
      {"a file where a folder must be",
       [](auto const& root) { testing::put_file(root / "blocker", "x"); }, "blocker/task.md",
       "Failed to create dir: "},
      {"a name too long for its temporary",
       [](auto const& root) { std::filesystem::create_directories(root / "d"); },
       "d/" + std::string(250, 'n') + ".md", "open tmp: "},
      {"a folder with content in the target's place",
       [](auto const& root) { testing::put_file(root / "d" / "task.md" / "inner", "old"); },
       "d/task.md", "rename: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    c.arrange(scratch.path());
    auto written = write_atomic_text(scratch.path() / c.target, "new");
    EXPECT_TRUE(error_of(written).starts_with(c.prefix)) << error_of(written);
    // Some reason must follow the prefix.
    EXPECT_GT(error_of(written).size(), c.prefix.size());
  }
  ScratchDir scratch;
  testing::put_file(scratch.path() / "d" / "task.md" / "inner", "old");
  EXPECT_FALSE(write_atomic_text(scratch.path() / "d" / "task.md", "new").has_value());
  // After a failed rename the temporary must be removed too, or it would appear beside task.md.
  EXPECT_EQ(entries_of(scratch.path() / "d"), (std::set<std::string>{"task.md"}));
  EXPECT_EQ(read_file(scratch.path() / "d" / "task.md" / "inner"), "old");
}

// Links an agent could plant in a task's folder under every name a write might use for its
// temporary: the fixed sibling earlier versions wrote, another process's names, and this
// process's next ones. None may carry the text to the victim or end up as the document.
TEST(WriteAtomicText, never_writes_through_a_link_planted_in_the_folder) {
  struct Case {
    std::string name;
    std::string file_name;
  };
  std::vector<Case> const cases = {
      {"a task document", "task.md"},
      {"a trigger state", "trigger-state.json"},
  };
  long const own = static_cast<long>(::getpid());
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    auto const folder = scratch.path() / "tasks" / "t-1";
    auto const victim = scratch.path() / "victim";
    testing::put_file(victim, "the victim's bytes");
    testing::put_file(folder / c.file_name, "old");
    auto const target = folder / c.file_name;
    std::filesystem::create_symlink(victim, atomic_temporary_path(target));
    std::filesystem::create_symlink(victim, folder / fs::temporary_sibling_name(c.file_name, own + 1, 0));
    // Occupies counters 0 to 399 for this process, so a write whose next counter falls in that
    // range meets a planted link. It must still succeed without opening the link.
    for (std::uint64_t counter = 0; counter < 400; ++counter)
      std::filesystem::create_symlink(victim, folder / fs::temporary_sibling_name(c.file_name, own, counter));

    ASSERT_TRUE(write_atomic_text(target, "new text").has_value());
    EXPECT_EQ(read_file(victim), "the victim's bytes");
    // Renaming a link moves the link itself, so a planted one used as the temporary would end up
    // as the document. Reading the target would follow it and not reveal that.
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(read_file(target), "new text");
    // The leftovers of another process and of earlier versions are gone, not followed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(atomic_temporary_path(target))));
    // symlink_status looks at the link itself, so the check does not depend on the victim
    // existing.
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(folder / fs::temporary_sibling_name(c.file_name, own + 1, 0))));
  }
}

TEST(WriteAtomicText, removes_what_an_interrupted_write_left_and_keeps_everything_else) {
  ScratchDir scratch;
  auto const folder = scratch.path() / "t-2";
  auto const target = folder / "task.md";
  long const own = static_cast<long>(::getpid());
  // Left by a write killed before its rename, in an earlier process or an earlier version.
  testing::put_file(folder / "task.tmp", "stale");
  // A different process id marks this as another process's leftover, whatever its counter.
  testing::put_file(folder / fs::temporary_sibling_name("task.md", own + 7, 3), "stale");
  // Not leftovers of this document: another document's, this process's own (a write on
  // another thread may be using it), and names that only look alike.
  std::set<std::string> const kept = {
      "task.md",
      "verify.md",
      fs::temporary_sibling_name("verify.md", own + 7, 3),
      fs::temporary_sibling_name("task.md", own, 999999),
      ".task.md.quillop-12-.tmp",
      ".task.md.quillop-x-1.tmp",
      ".task.md.quillop-12-3.tmp.keep",
  };
  // The target is among these names, so it starts as "kept" and is then replaced by the write.
  for (auto const& name : kept) testing::put_file(folder / name, "kept");

  ASSERT_TRUE(write_atomic_text(target, "fresh").has_value());
  EXPECT_EQ(read_file(target), "fresh");
  // Exact equality checks both directions: the two stale files are gone, nothing in the set was
  // removed, and the write's own temporary did not stay behind.
  EXPECT_EQ(entries_of(folder), kept);
}

TEST(ReadTaskDoc, refuses_a_link_a_pipe_or_a_device_without_waiting) {
  ScratchDir scratch;
  auto const folder = scratch.path() / "t-3";
  std::filesystem::create_directories(folder);
  testing::put_file(scratch.path() / "outside.md", "not the task's");
  std::filesystem::create_symlink(scratch.path() / "outside.md", folder / "verify.md");
  ASSERT_EQ(::mkfifo((folder / "task.md").c_str(), 0600), 0);
  // Creating a device node usually needs privileges, so the result is kept and the device case is
  // added only where this worked.
  bool const device = ::mknod((folder / "progress.md").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;

  struct Case {
    std::string file_name;
    std::string error;
  };
  std::vector<Case> cases = {
      {"verify.md", "read verify.md: a symbolic link, not followed"},
      {"task.md", "read task.md: not a regular file (a pipe, socket or device)"},
  };
  if (device) cases.push_back({"progress.md", "read progress.md: not a regular file (a pipe, socket or device)"});
  for (auto const& c : cases) {
    SCOPED_TRACE(c.file_name);
    // A read that waited on the pipe would never return: no writer ever opens it.
    EXPECT_EQ(error_of(read_task_doc(folder, c.file_name)), c.error);
  }
  // No alignment.md was created: a missing document reads as empty text, not as an error.
  EXPECT_EQ(read_task_doc(folder, "alignment.md"), std::string());
}

}  // namespace
}  // namespace quillop::task_store

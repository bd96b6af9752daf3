#include "task_store/task_docs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch.hpp"
#include "task_store/store_support.hpp"
#include "time/uuid.hpp"

namespace quillop::task_store {
namespace {

using test_support::entries_of;
using test_support::error_of;
using test_support::read_file;
using test_support::ScratchDir;

std::filesystem::path home() {
  return std::filesystem::path(std::getenv("HOME"));
}

// Sets HOME for one test and puts the program's back afterwards.
class HomeOverride {
 public:
  explicit HomeOverride(char const* value) : saved_(std::getenv("HOME")) {
    if (value)
      ::setenv("HOME", value, 1);
    else
      ::unsetenv("HOME");
  }
  ~HomeOverride() { ::setenv("HOME", saved_.c_str(), 1); }
  HomeOverride(HomeOverride const&) = delete;
  HomeOverride& operator=(HomeOverride const&) = delete;

 private:
  std::string saved_;
};

TEST(SafeId, accepts_folder_names_and_refuses_the_rest_with_the_first_failing_rule) {
  struct Case {
    std::string value;
    std::optional<std::string> error;  // after "taskId"
  };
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
  EXPECT_EQ(error_of(validate_safe_id("", "legacy cron id")),
            "legacy cron id is empty or too long");
}

TEST(TaskDocsDir, is_the_id_under_the_home_data_folder) {
  auto const id = time::Uuid::random_v4().to_string();
  EXPECT_TRUE(validate_safe_id(id, "taskId").has_value());
  EXPECT_EQ(task_docs_dir(id), home() / ".quillop" / "tasks" / id);
  EXPECT_FALSE(std::filesystem::exists(home() / ".quillop" / "tasks" / id));
  EXPECT_EQ(error_of(task_docs_dir("../x")), "taskId may not start with '.'");
}

TEST(TaskDocsDir, needs_a_home_folder) {
  for (char const* value : {static_cast<char const*>(nullptr), ""}) {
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
  std::filesystem::create_symlink(folder / "missing.md", folder / "alignment.md");
  testing::put_file(folder / "real-progress.md", "p");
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
  EXPECT_EQ(atomic_temporary_path(target), target.parent_path() / "task.tmp");
}

TEST(WriteAtomicText, reports_the_failing_step_and_keeps_the_old_file) {
  struct Case {
    std::string name;
    std::function<void(std::filesystem::path const& root)> arrange;
    std::string target;  // relative to the root
    std::string prefix;
  };
  std::vector<Case> const cases = {
      {"a file where a folder must be",
       [](auto const& root) { testing::put_file(root / "blocker", "x"); }, "blocker/task.md",
       "Failed to create dir: "},
      {"a folder where the temporary must be",
       [](auto const& root) {
         testing::put_file(root / "d" / "task.md", "old");
         std::filesystem::create_directories(root / "d" / "task.tmp" / "x");
       },
       "d/task.md", "open tmp: "},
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
    EXPECT_GT(error_of(written).size(), c.prefix.size());
  }
  ScratchDir scratch;
  testing::put_file(scratch.path() / "d" / "task.md" / "inner", "old");
  EXPECT_FALSE(write_atomic_text(scratch.path() / "d" / "task.md", "new").has_value());
  EXPECT_EQ(entries_of(scratch.path() / "d"), (std::set<std::string>{"task.md"}));
  EXPECT_EQ(read_file(scratch.path() / "d" / "task.md" / "inner"), "old");
}

TEST(WriteAtomicText, the_temporary_can_be_published_later) {
  ScratchDir scratch;
  auto const target = scratch.path() / "task.md";
  testing::put_file(target, "old");
  auto temporary = write_atomic_temporary(target, "new");
  ASSERT_TRUE(temporary.has_value()) << temporary.error();
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(read_file(*temporary), "new");
  ASSERT_TRUE(publish_atomic_temporary(*temporary, target).has_value());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries_of(scratch.path()), (std::set<std::string>{"task.md"}));
}

}  // namespace
}  // namespace quillop::task_store

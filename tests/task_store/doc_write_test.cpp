// Writing a task's own documents through the store: the status rules, the exact bytes, the
// task's `updatedAt`, and what a failed rewrite of "tasks.jsonl" leaves.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/store_support.hpp"
#include "task_store/task_docs.hpp"
#include "time/uuid.hpp"

namespace quillop::task_store {
namespace {

using task_center::Task;
using task_center::TaskStatus;
using testing::make_task;
using testing::StoreHarness;

// Ids of their own: every test of the program shares the one temporary home's "tasks" folder.
std::string fresh_id(std::string const& stem) {
  return stem + "-" + time::Uuid::random_v4().to_string();
}

// The result is dereferenced unchecked, so the id must be one that task_docs_dir accepts.
std::filesystem::path folder_of(std::string const& id) {
  return *task_docs_dir(id);
}

class DocWriteTest : public ::testing::Test {
 protected:
  // One task of each status the table needs; a running one recurs, so the load keeps it.
  void open_with(std::vector<Task> tasks) {
    // The file has to be in place before open(), which is when the store loads it.
    harness_.write_tasks(tasks);
    harness_.open();
  }
  // Returns the task without storing it, so a test can still adjust it before open_with(). The id
  // is random after the stem, so callers must keep the returned task to address it later.
  Task task_in(std::string const& stem, TaskStatus status) {
    auto task = make_task(fresh_id(stem));
    task.status = status;
    if (status == TaskStatus::running) {
      task.execution_mode = task_center::TaskExecutionMode::recurring;
      task.interval_minutes = 60;
    }
    return task;
  }
  std::expected<void, std::string> write(std::string id, std::string file, std::string content) {
    return harness_.run(
        harness_.store().write_doc(std::move(id), std::move(file), std::move(content)));
  }

  StoreHarness harness_;
};

// A document may be written in any listed status except running and verifying. Each task gets an
// existing verify.md first, so a refused write can be told from one that replaced the text.
TEST_F(DocWriteTest, EveryStatusButALiveRunIsWrittenByteForByteAndMovesUpdatedAt) {
  struct Case {
    TaskStatus status;
    bool written;
  };
  std::vector<Case> const cases{{TaskStatus::todo, true},      {TaskStatus::done, true},
                                {TaskStatus::blocked, true},   {TaskStatus::stopped, true},
                                {TaskStatus::archived, true},  {TaskStatus::running, false},
                                {TaskStatus::verifying, false}};
  std::vector<Task> tasks;
  // The verifying case is seeded as running and keeps its place at the end of the list, which is
  // why tasks.back() finds it below.
  for (auto const& c : cases)
    tasks.push_back(
        task_in(c.status == TaskStatus::verifying ? "verifying" : std::string(spelling(c.status)),
                c.status == TaskStatus::verifying ? TaskStatus::running : c.status));
  open_with(tasks);
  // Start-up settles a stored "verifying" task, so that one is moved there afterwards.
  auto const verifying_id = tasks.back().id;
  auto moved = harness_.run(
      harness_.store().commit<void>([&](TaskMap& copy) -> std::expected<void, std::string> {
        // The map holds pointers, so the task is copied out, changed and put back. Changing it
        // through the pointer could alter a task that is also reachable from outside this copy of
        // the map.
        Task task = *copy.at(verifying_id);
        task.status = TaskStatus::verifying;
        put_task(copy, std::move(task));
        return {};
      }));
  ASSERT_TRUE(moved.has_value()) << moved.error();
  // Without this step, a write that forgot to move updated_at could pass, because the old and new
  // times might be equal.
  harness_.clock().advance(std::chrono::seconds(5));

  // Leading blanks, CRLF line ends, a trailing tab and no final line feed would each be lost to
  // trimming or line-end conversion.
  std::string const content = "  # Title\r\n\r\nbody without a final line feed\t";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto const& id = tasks[i].id;
    SCOPED_TRACE(std::string(spelling(cases[i].status)));
    testing::put_file(folder_of(id) / "verify.md", "before");
    // Taken after the move to verifying, so the comparison covers only what the document write
    // does.
    auto const before = *harness_.get(id);
    auto written = write(id, "verify.md", content);
    if (cases[i].written) {
      ASSERT_TRUE(written.has_value()) << written.error();
      EXPECT_EQ(test_support::read_file(folder_of(id) / "verify.md"), content);
      auto after = *harness_.get(id);
      EXPECT_EQ(after.updated_at, harness_.now());
      // Nothing else about the task changes.
      after.updated_at = before.updated_at;
      // With updated_at set back to its old value, full equality shows that it was the only field
      // to change.
      EXPECT_EQ(after, before);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(),
                task_center::TaskOpError::update_rejected_while_running().to_text());
      // The helper's text is also pinned as a literal, so a changed code or message is noticed
      // even if the helper and the store change together.
      EXPECT_EQ(
          written.error(),
          R"({"code":"update_rejected_running","message":"cannot edit task fields while running/verifying"})");
      EXPECT_EQ(test_support::read_file(folder_of(id) / "verify.md"), "before");
      EXPECT_EQ(harness_.get(id)->updated_at, before.updated_at);
    }
    // Neither a finished nor a refused write may leave its temporary file beside the document.
    EXPECT_FALSE(std::filesystem::exists(folder_of(id) / "verify.tmp"));
  }
  // The file holds what memory holds.
  for (auto const& stored : harness_.read_tasks())
    EXPECT_EQ(stored.updated_at, harness_.get(stored.id)->updated_at) << stored.id;
  EXPECT_TRUE(harness_.neighbours().events().empty());
}

TEST_F(DocWriteTest, AMissingFolderIsCreatedAndEmptyContentLeavesAnEmptyDocument) {
  auto task = task_in("fresh", TaskStatus::todo);
  open_with({task});
  ASSERT_FALSE(std::filesystem::exists(folder_of(task.id)));
  ASSERT_TRUE(write(task.id, "task.md", "").has_value());
  // Comparing the whole folder listing also rules out a leftover temporary file. Empty content
  // counts as a valid document, not as a request to skip the write.
  EXPECT_EQ(test_support::entries_of(folder_of(task.id)), std::set<std::string>{"task.md"});
  EXPECT_EQ(test_support::read_file(folder_of(task.id) / "task.md"), "");
}

TEST_F(DocWriteTest, MissingAndDeletedTasksAndAReadOnlyStoreAreRefused) {
  auto deleted = task_in("deleted", TaskStatus::todo);
  deleted.deleted = true;
  deleted.deleted_at = 2'000;
  open_with({deleted});
  EXPECT_EQ(write("nope", "task.md", "x").error(),
            R"({"code":"not_found","message":"task not found: nope"})");
  EXPECT_EQ(write(deleted.id, "verify.md", "x").error(),
            R"({"code":"already_deleted","message":"task has been deleted"})");
  // The refusal must come before the folder is created, or a rejected write would leave an empty
  // folder behind.
  EXPECT_FALSE(std::filesystem::exists(folder_of(deleted.id)));

  harness_.write_tasks_file("not a task\n");
  harness_.open();
  // The id belongs to the task that was refused as deleted a moment ago. Now the read-only error
  // is expected, since the broken file kept the store from loading any usable tasks.
  auto refused = write(deleted.id, "task.md", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(
      refused.error().starts_with("Task store is read-only because startup validation failed: "))
      << refused.error();
  EXPECT_EQ(harness_.read_tasks_file(), "not a task\n");
}

// The document is written before the tasks file, and the two are not undone together. When the
// second step fails, the caller gets an error although the new text is already on disk.
TEST_F(DocWriteTest, AFailedRewriteKeepsTheOldUpdatedAtButTheWrittenDocument) {
  auto task = task_in("persist", TaskStatus::todo);
  open_with({task});
  auto const file_before = harness_.read_tasks_file();
  harness_.clock().advance(std::chrono::seconds(5));
  // Freezing the data folder stops the tasks file from being replaced, while the document folder
  // stays writable. If the attribute cannot be set, the rewrite would succeed and the test would
  // prove nothing, so it is skipped.
  testing::ImmutableFolder frozen(harness_.data_folder());
  if (!frozen.applied()) GTEST_SKIP() << "no immutable attribute on this file system";
  auto written = write(task.id, "task.md", "new text");
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().empty());
  // Memory keeps the old time even though the document changed, so it still agrees with the tasks
  // file.
  EXPECT_EQ(harness_.get(task.id)->updated_at, task.updated_at);
  EXPECT_EQ(harness_.read_tasks_file(), file_before);
  EXPECT_EQ(test_support::read_file(folder_of(task.id) / "task.md"), "new text");
}

}  // namespace
}  // namespace quillop::task_store

/*
 * Fixes the JSON bytes of the two views that add live state to a stored task. Full views are
 * compared with golden fixture files, in the text form and the value form; views with little or no
 * live state are compared with text built from the task's own to_json_text.
 */
#include "task_center/task_views.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "task_center/task_test_support.hpp"

namespace quillop::task_center {
namespace {

using testing::read_fixture;

Task sample_task() {
  Task task;
  task.id = "t-1";
  task.name = "Doc";
  task.workspace_id = "ws";
  task.workspace_path = "/w";
  task.model = "m";
  task.status = TaskStatus::running;
  task.tags = {"x"};
  task.created_at = 1;
  task.updated_at = 2;
  return task;
}

TaskDocs sample_docs() {
  TaskDocs docs;
  docs.dir = "/data/tasks/t-1";
  docs.task_md = "/data/tasks/t-1/task.md";
  docs.progress_md = "/data/tasks/t-1/progress.md";
  return docs;
}

TEST(TaskWithDocs, text_and_value_shapes_have_golden_bytes) {
  TaskWithDocs view;
  view.task = sample_task();
  view.docs = sample_docs();
  view.execution_state = TaskExecutionState::stop_failed;
  view.execution_error = "kill failed";
  // The keys stand out of sorted order, so the golden files also fix the order each form gives
  // them.
  view.trigger_state = json::parse(R"({"b":1,"a":[true]})").value();
  EXPECT_EQ(json::to_text(view), read_fixture("task_with_docs.golden.json"));
  EXPECT_EQ(json::serialize(json::to_value(view)), read_fixture("task_with_docs.value.golden.json"));
}

TEST(TaskWithDocs, without_live_state_docs_is_the_only_extra_member) {
  TaskWithDocs view;
  view.task = sample_task();
  view.docs.dir = "/d";
  view.docs.task_md = "/d/task.md";
  auto const text = json::to_text(view);
  auto const task_text = view.task.to_json_text();
  ASSERT_EQ(task_text.back(), '}');
  // The task's closing brace is cut off and docs follows as the last member. Unset members,
  // progress_md among them, are left out and not written as null.
  EXPECT_EQ(text, task_text.substr(0, task_text.size() - 1) + R"(,"docs":{"dir":"/d","taskMd":"/d/task.md"}})");
  // The single-task reply when no task was found.
  EXPECT_EQ(json::to_text(std::optional<TaskWithDocs>()), "null");
}

TEST(TaskProjection, text_and_value_shapes) {
  TaskProjection row;
  row.task = sample_task();
  row.execution_state = TaskExecutionState::running;
  EXPECT_EQ(json::to_text(row), read_fixture("task_projection.golden.json"));
  auto value = json::to_value(row);
  // Objects compare without regard to key order, so this checks the content of the value form, not
  // its bytes.
  EXPECT_EQ(value, json::parse(read_fixture("task_projection.golden.json")).value());

  TaskProjection idle;
  idle.task = sample_task();
  // With no execution state a row has exactly the bytes of its task.
  EXPECT_EQ(json::to_text(idle), idle.task.to_json_text());
  std::vector<TaskProjection> const rows = {row, idle};
  auto const list = json::to_text(rows);
  EXPECT_EQ(list, "[" + read_fixture("task_projection.golden.json") + "," + idle.task.to_json_text() + "]");
}

}  // namespace
}  // namespace quillop::task_center

// Many starts, stops and edits of one task at once, over the real store and scheduler: each
// holds the task's control lock for its whole step, so the history is one chain of legal
// moves and every call answers.
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cron_task/manager.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_scheduler/store_link.hpp"
#include "task_store/link.hpp"

namespace quillop::cron_task {
namespace {

using task_center::TaskStatus;

bool legal(std::optional<TaskStatus> from, TaskStatus to) {
  using enum TaskStatus;
  if (!from) return to == todo;
  static std::set<std::pair<TaskStatus, TaskStatus>> const moves = {
      {todo, running},      {running, verifying}, {running, done},   {running, blocked},
      {running, stopped},   {verifying, running}, {verifying, done}, {verifying, blocked},
      {verifying, stopped}, {done, todo},         {done, archived},  {blocked, todo},
      {stopped, todo},      {archived, todo}};
  return moves.contains({*from, to});
}

TEST(CronConcurrency, parallel_starts_stops_and_edits_of_one_task_keep_one_legal_history) {
  task_scheduler::control_testing::ControlFixture fixture;
  fixture.open({task_scheduler::control_testing::control_task("t1", TaskStatus::todo)});
  fixture.give_app_handle();
  TaskCenterHandle handle;
  handle.install(task_scheduler::make_task_center_link(
      task_store::make_task_center_link(fixture.store_ptr()), fixture.scheduler_ptr()));
  CronTaskManager manager(fixture.runtime(), handle, fixture.task_control(),
                          fixture.data_folder() / "cron_tasks.json");

  constexpr int calls = 20;
  std::vector<std::future<std::expected<CronTask, std::string>>> answers;
  for (int n = 0; n < calls; ++n) {
    switch (n % 3) {
      case 0:
        answers.push_back(fixture.start(manager.start_task("t1")));
        break;
      case 1:
        answers.push_back(fixture.start(manager.stop_task("t1", "stop " + std::to_string(n))));
        break;
      default: {
        boost::json::object patch{{"name", "name " + std::to_string(n)}};
        answers.push_back(
            fixture.start(manager.update_task_fields(fixture.app(), "t1", std::move(patch))));
      }
    }
  }
  int succeeded = 0;
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a call never answered";
    auto const result = answer.get();
    if (result) ++succeeded;
  }
  // Start, stop and edit each succeed from any status the others leave behind.
  EXPECT_EQ(succeeded, calls);

  auto const task = fixture.run(fixture.store().get("t1"));
  ASSERT_TRUE(task);
  std::optional<TaskStatus> at = TaskStatus::todo;  // as the fixture wrote it, with no history
  for (auto const& change : task->status_history) {
    EXPECT_EQ(change.from, at) << "a move that did not start where the last one ended";
    EXPECT_TRUE(legal(change.from, change.to))
        << (change.from ? task_center::spelling(*change.from) : "none") << " -> "
        << task_center::spelling(change.to);
    at = change.to;
  }
  EXPECT_EQ(at, task->status);
  // The last armed or stopped state agrees with the scheduler.
  EXPECT_EQ(fixture.run(fixture.scheduler().is_armed("t1")), task->status == TaskStatus::running);
  fixture.run(fixture.scheduler().shutdown_all());
}

}  // namespace
}  // namespace quillop::cron_task

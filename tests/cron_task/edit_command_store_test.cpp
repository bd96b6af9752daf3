// The field edit command over the real store and scheduler: a running task's edit restarts
// it, and an edit the store refuses after the stop puts the task back on its schedule before
// the refusal is answered, with every move made by the system through the scheduler.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cron_task/commands.hpp"
#include "cron_task/manager.hpp"
#include "support/command_harness.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_scheduler/store_link.hpp"
#include "task_store/link.hpp"

namespace quillop::cron_task {
namespace {

using task_center::TaskStatus;
using task_scheduler::control_testing::control_task;
using task_scheduler::control_testing::ControlFixture;

class EditCommandOverStore : public ::testing::Test, protected ControlFixture {
 protected:
  void SetUp() override {
    open({control_task("t1", TaskStatus::running)});
    give_app_handle();
    handle_->install(task_scheduler::make_task_center_link(
        task_store::make_task_center_link(store_ptr()), scheduler_ptr()));
    app().manage(handle_);
    app().manage(cell_);
    run(scheduler().start("t1"));
  }

  framework::CommandResult edit(boost::json::object args) {
    static auto const table = commands::commands();
    args["taskId"] = "t1";
    return harness().call(table, "cmd_update_cron_task_fields",
                          framework::Payload(boost::json::value(std::move(args))));
  }
  std::vector<std::string> history() {
    std::vector<std::string> out;
    auto const task = run(store().get("t1"));
    for (auto const& change : task->status_history) {
      EXPECT_EQ(change.actor, task_center::TransitionActor::system);
      EXPECT_EQ(change.source, std::optional(task_center::TransitionSource::scheduler));
      out.push_back(std::string(task_center::spelling(change.to)) + " " +
                    change.message.value_or(""));
    }
    return out;
  }

  std::shared_ptr<TaskCenterHandle> handle_ = std::make_shared<TaskCenterHandle>();
  std::shared_ptr<CronTaskManagerCell> cell_ = std::make_shared<CronTaskManagerCell>(
      runtime(), *handle_, task_control(), data_folder() / "cron_tasks.json");
};

TEST_F(EditCommandOverStore, a_refused_edit_of_a_running_task_keeps_its_schedule) {
  boost::json::object schedule{{"kind", "cron"}, {"expr", "nonsense"}, {"tz", nullptr}};
  auto const refused = edit({{"schedule", schedule}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(test_support::error_text(refused).empty());
  EXPECT_EQ(history(),
            (std::vector<std::string>{"stopped scheduled task settings changed",
                                      "todo scheduled task restarted", "running dispatched"}));
  auto const task = run(store().get("t1"));
  EXPECT_EQ(task->status, TaskStatus::running);
  EXPECT_EQ(task->cron_expression, std::nullopt);
  EXPECT_TRUE(run(scheduler().is_armed("t1")));

  // An edit the store takes afterwards restarts the task as usual.
  auto const renamed = edit({{"name", "Renamed"}});
  ASSERT_TRUE(renamed) << test_support::error_text(renamed);
  EXPECT_EQ(renamed->at("status"), "running");
  EXPECT_EQ(history().size(), 6u);
  EXPECT_EQ(history().back(), "running dispatched");
}

}  // namespace
}  // namespace quillop::cron_task

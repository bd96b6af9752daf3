// The cron commands through the one dispatcher over an in-memory task center: which tasks
// the lists and the session lookup answer, the refusals by id, the run records' limits and
// the legacy rows still offered.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cron_task/commands.hpp"
#include "cron_task/fake_task_center_link.hpp"
#include "cron_task/manager.hpp"
#include "cron_task/run_records.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"

namespace quillop::cron_task {
namespace {

namespace stdfs = std::filesystem;
using task_center::Task;
using task_center::TaskStatus;
using testing::FakeTaskCenterLink;

Task task_of(std::string id, TaskStatus status, std::string session = "",
             std::optional<std::string> kind = {}) {
  Task task;
  task.id = std::move(id);
  task.name = task.id;
  task.workspace_path = "/work/space";
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 15;
  task.status = status;
  if (!session.empty()) task.session_ids = {session};
  task.managed_kind = std::move(kind);
  return task;
}

class CronCommandsTest : public ::testing::Test {
 protected:
  CronCommandsTest() {
    link_->docs_root = scratch_.path() / "tasks";
    harness_.app().manage(handle_);
    harness_.app().manage(cell_);
  }

  framework::CommandResult call(std::string const& name, boost::json::object args = {}) {
    static auto const table = commands::commands();
    return harness_.call(table, name, framework::Payload(boost::json::value(std::move(args))));
  }
  std::vector<std::string> ids(framework::CommandResult const& result) {
    std::vector<std::string> out;
    EXPECT_TRUE(result) << test_support::error_text(result);
    if (!result) return out;
    for (auto const& row : result->as_array()) out.emplace_back(row.at("id").as_string());
    return out;
  }

  test_support::ScratchDir scratch_;
  runtime::Runtime runtime_{
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "qcroncmd"}};
  test_support::CommandHarness harness_{runtime_};
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry task_control_;
  std::shared_ptr<TaskCenterHandle> handle_ = std::make_shared<TaskCenterHandle>();
  std::shared_ptr<CronTaskManagerCell> cell_ = std::make_shared<CronTaskManagerCell>(
      runtime_, *handle_, task_control_, scratch_.path() / "cron_tasks.json");
  std::shared_ptr<FakeTaskCenterLink> link_ = std::make_shared<FakeTaskCenterLink>();
};

TEST_F(CronCommandsTest, without_a_store_lists_are_empty_and_lookups_not_found) {
  EXPECT_EQ(*call("cmd_get_cron_tasks"), boost::json::value(boost::json::array{}));
  EXPECT_TRUE(call("cmd_get_session_cron_task", {{"sessionId", "s"}})->is_null());
  EXPECT_EQ(test_support::error_text(call("cmd_get_cron_task", {{"taskId", "t"}})),
            "Task not found: t");
  boost::json::object config{
      {"workspacePath", "/w"}, {"sessionId", ""}, {"prompt", "p"}, {"intervalMinutes", 30}};
  EXPECT_EQ(test_support::error_text(call("cmd_create_cron_task", {{"config", config}})),
            "task store not initialized");
  EXPECT_EQ(*call("cmd_is_task_executing", {{"taskId", "t"}}), boost::json::value(false));
}

TEST_F(CronCommandsTest, lists_drop_the_managed_jobs_after_projection) {
  link_->tasks = {task_of("plain", TaskStatus::todo),
                  task_of("molt", TaskStatus::todo, "", " memory_molt "),
                  task_of("cased", TaskStatus::todo, "", "Memory_Molt"),
                  task_of("blank", TaskStatus::todo, "", "  ")};
  Task gone = task_of("gone", TaskStatus::deleted);
  gone.deleted = true;
  link_->tasks.push_back(gone);
  handle_->install(link_);
  EXPECT_EQ(ids(call("cmd_get_cron_tasks")), (std::vector<std::string>{"plain", "cased", "blank"}));
  EXPECT_EQ(ids(call("cmd_get_workspace_cron_tasks", {{"workspacePath", "/work/space/"}})),
            (std::vector<std::string>{"plain", "cased", "blank"}));
  EXPECT_TRUE(ids(call("cmd_get_workspace_cron_tasks", {{"workspacePath", ""}})).empty());
  EXPECT_EQ(test_support::error_text(call("cmd_get_cron_task", {{"taskId", "gone"}})),
            "Task not found: gone");
  EXPECT_EQ(test_support::error_text(call("cmd_get_cron_task", {{"taskId", "molt"}})),
            std::string(kManagedJobRefusal));
  // The refusal comes before any run file is read, and before any change.
  EXPECT_EQ(test_support::error_text(call("cmd_get_cron_runs", {{"taskId", "molt"}})),
            std::string(kManagedJobRefusal));
  EXPECT_EQ(test_support::error_text(call("cmd_start_cron_task", {{"taskId", "molt"}})),
            std::string(kManagedJobRefusal));
  EXPECT_EQ(test_support::error_text(call("cmd_delete_cron_task", {{"taskId", "molt"}})),
            std::string(kManagedJobRefusal));
  EXPECT_FALSE(link_->task("molt").deleted);
}

TEST_F(CronCommandsTest, the_session_lookup_takes_the_newest_running_match) {
  struct Case {
    std::string name;
    std::vector<Task> tasks;  // in store order, newest first
    std::optional<std::string> answer;
  };
  std::vector<Case> const cases = {
      {"a stopped bound task never matches",
       {task_of("stopped", TaskStatus::stopped, "s1")},
       std::nullopt},
      {"the newest running match wins",
       {task_of("other", TaskStatus::running, "s2"), task_of("new", TaskStatus::running, "s1"),
        task_of("old", TaskStatus::running, "s1")},
       "new"},
      {"a managed newest match hides an older ordinary one",
       {task_of("job", TaskStatus::running, "s1", "memory_gardener"),
        task_of("old", TaskStatus::running, "s1")},
       std::nullopt},
  };
  handle_->install(link_);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(link_->mutex);
      link_->tasks = c.tasks;
    }
    auto const found = call("cmd_get_session_cron_task", {{"sessionId", "s1"}});
    ASSERT_TRUE(found) << test_support::error_text(found);
    if (c.answer)
      EXPECT_EQ(found->at("id"), boost::json::value(*c.answer));
    else
      EXPECT_TRUE(found->is_null()) << *found;
  }
}

TEST_F(CronCommandsTest, runs_come_oldest_first_within_their_limits) {
  link_->tasks = {task_of("t1", TaskStatus::todo)};
  handle_->install(link_);
  auto const path = run_record_path("t1");
  stdfs::create_directories(path.parent_path());
  {
    std::ofstream out(path);
    for (int ts = 1; ts <= 130; ++ts)
      out << json::to_text(
                 CronRunRecord{.ts = ts, .ok = true, .duration_ms = 1, .content = {}, .error = {}})
          << "\n";
  }
  auto stamps = [&](boost::json::object args) {
    args["taskId"] = "t1";
    auto const runs = call("cmd_get_cron_runs", std::move(args));
    std::vector<std::int64_t> out;
    EXPECT_TRUE(runs) << test_support::error_text(runs);
    if (runs)
      for (auto const& run : runs->as_array()) out.push_back(run.at("ts").as_int64());
    return out;
  };
  auto const standard = stamps({});
  ASSERT_EQ(standard.size(), 20u);
  EXPECT_EQ(standard.front(), 111);
  EXPECT_TRUE(stamps({{"limit", 0}}).empty());
  auto const most = stamps({{"limit", 500}});
  ASSERT_EQ(most.size(), 100u);
  EXPECT_EQ(most.front(), 31);
  EXPECT_EQ(most.back(), 130);
  EXPECT_FALSE(call("cmd_get_cron_runs", {{"taskId", "t1"}, {"limit", -1}}));
  stdfs::remove(path);
}

TEST_F(CronCommandsTest, a_legacy_row_is_offered_until_a_task_takes_it_over) {
  {
    std::ofstream out(scratch_.path() / "cron_tasks.json");
    auto row = [](std::string const& id, std::string const& extra) {
      return R"({"id":")" + id +
             R"(","workspacePath":"/work/space","sessionId":"","prompt":"p","intervalMinutes":30,"status":"stopped","createdAt":"2025-03-01T00:00:00Z")" +
             extra + "}";
    };
    out << R"({"tasks":[)" << row("linked", R"(,"taskId":"t-deleted")") << "," << row("free", "")
        << "," << row("managed", R"(,"managedKind":"memory_molt")") << "," << row("same-id", "")
        << "]}";
  }
  Task deleted = task_of("t-deleted", TaskStatus::deleted);
  deleted.deleted = true;
  Task unrelated = task_of("same-id", TaskStatus::todo);  // no migration entry: no authority
  link_->tasks = {deleted, unrelated};
  auto offered = [&] {
    auto list = ids(call("cmd_get_unmigrated_legacy_cron_tasks"));
    std::ranges::sort(list);
    return list;
  };
  EXPECT_EQ(offered(), (std::vector<std::string>{"free", "linked", "same-id"}))
      << "no store: every ordinary row";
  handle_->install(link_);
  EXPECT_EQ(offered(), (std::vector<std::string>{"free", "same-id"}));
}

}  // namespace
}  // namespace quillop::cron_task

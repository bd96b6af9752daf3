/*
 * Drives configure_memory_auto_update_task against a real task store and a scheduler on a manual
 * clock. A test first writes config.json into the data folder, then calls configure, which runs
 * the coroutine to its end, and then reads the managed tasks back from the store. The request
 * carries no settings of its own, so the agents in the file decide whether a workspace has a
 * running task. The fixture's harness and lock registry live for one test, so repeated configures
 * within a test act on the same stored task.
 */
#include "memory_auto_update/configure.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "identity/data_folder.hpp"
#include "support/log_capture.hpp"
#include "task_scheduler/scheduler_support.hpp"

namespace quillop::memory_auto_update {
namespace {

namespace stdfs = std::filesystem;
using task_center::Task;
using task_center::TaskStatus;

// The manual clock's system time is 2023-11-14T22:13:20Z, inside 21:00-23:00 UTC.
constexpr std::string_view kTenSecondsOn = "2023-11-14T22:13:30+00:00";

// Builds one agent entry for config.json. The outer enabled flag is fixed at true, and the
// argument goes to the flag inside memoryAutoUpdate, so a disabled case here means an active agent
// whose memory update is off. With the default end, the clock's 22:13:20 lies inside the window;
// passing "22:00" puts it outside.
boost::json::object agent(std::string id, std::string workspace, bool enabled,
                          std::string window_end = "23:00") {
  return boost::json::object{
      {"id", id},
      {"name", "Agent " + id},
      {"enabled", true},
      {"workspacePath", workspace},
      {"memoryAutoUpdate",
       {{"enabled", enabled},
        {"queryThreshold", 1},
        {"updateWindowStart", "21:00"},
        {"updateWindowEnd", window_end},
        {"updateWindowTimezone", "UTC"}}}};
}

class ConfigureTest : public ::testing::Test {
 protected:
  // The store has to be open before the controller is asked for. The controller's return value is
  // dropped here because services() fetches it again from the same harness.
  ConfigureTest() {
    harness_.open_store();
    (void)harness_.controller();
  }

  // Replaces the whole file, since an ofstream truncates by default; a second call therefore drops
  // the agents of the first. The stream is a temporary that is flushed and closed at the end of
  // its statement, so the next configure reads complete JSON. A failed ASSERT here leaves this
  // helper but not the calling test.
  void write_config(boost::json::array agents) {
    auto data = identity::quillop_data_dir();
    ASSERT_TRUE(data);
    stdfs::create_directories(*data);
    std::ofstream(*data / "config.json") << boost::json::serialize(boost::json::object{{"agents", agents}});
  }

  std::expected<ConfigureMemoryAutoUpdateTaskResult, std::string> configure(std::string workspace,
                                                                            std::string agent_id = "agent-m") {
    // Both optional settings stay empty, which leaves config.json as the source of the enabled
    // flag and the window.
    agent_config::ConfigureMemoryAutoUpdateTaskRequest request{.agent_id = std::move(agent_id),
                                                               .workspace_path = std::move(workspace),
                                                               .memory_auto_update = std::nullopt,
                                                               .heartbeat = std::nullopt};
    return harness_.run(configure_memory_auto_update_task(services(), std::move(request)));
  }

  // Built anew for each call, but from the same harness and the same lock registry, so successive
  // configures see the same state.
  ConfigureServices services() {
    return {.runtime = harness_.runtime(),
            .clock = harness_.clock(),
            .configure_lifecycles = configure_locks_,
            .store = harness_.store(),
            .scheduler = harness_.controller().shared_from_this()};
  }

  // Asks the store for managed tasks of any workspace and status, then narrows to this area's
  // kind, so a managed task of another kind does not disturb the counts in the tests.
  std::vector<Task> managed_tasks(bool include_deleted = false) {
    std::vector<Task> out;
    for (auto& task : harness_.run(harness_.store()->list({.workspace_id = std::nullopt,
                                                           .status = std::nullopt,
                                                           .tag = std::nullopt,
                                                           .include_deleted = include_deleted,
                                                           .include_managed = true})))
      if (task.managed_kind == kManagedKind) out.push_back(std::move(task));
    return out;
  }

  task_scheduler::testing::SchedulerHarness harness_;
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry configure_locks_;
};

TEST_F(ConfigureTest, an_enabled_agent_gets_one_running_task_with_the_creation_fields) {
  // The capture has to exist before configure runs, because the armed line checked below is
  // written during that call.
  test_support::LogCapture logs;
  write_config({agent("agent-m", "/work/W", true)});
  auto configured = configure("/work/W");
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_TRUE(configured->enabled);
  ASSERT_TRUE(configured->task_id);
  auto tasks = managed_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  auto const& task = tasks[0];
  EXPECT_EQ(task.id, *configured->task_id);
  EXPECT_EQ(task.name, "Memory Auto-Update");
  EXPECT_EQ(task.workspace_id, "agent-m");
  EXPECT_EQ(task.workspace_path, "/work/W");
  EXPECT_EQ(task.status, TaskStatus::running);
  EXPECT_EQ(task.execution_mode, task_center::TaskExecutionMode::recurring);
  EXPECT_EQ(task.interval_minutes, 30u);
  // The clock's 22:13:20 lies between 21:00 and 23:00, so the first start is now plus ten seconds,
  // 22:13:30, and not the next window start.
  EXPECT_EQ(task.start_at, std::optional<std::string>(kTenSecondsOn));
  EXPECT_EQ(task.recurring_window, (task_center::RecurringWindow{.timezone = "UTC", .start = "21:00", .end = "23:00"}));
  EXPECT_EQ(task.tags, (std::vector<std::string>{"system", "memory"}));
  // Reads the prompt from the task's own folder on disk, which checks the document apart from the
  // stored record.
  std::ifstream md(*identity::quillop_data_dir() / "tasks" / task.id / "task.md");
  std::string text((std::istreambuf_iterator<char>(md)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, kManagedTaskMd);
  EXPECT_TRUE(logs.contains("[memory-auto-update] armed managed Task " + task.id +
                            " for agent agent-m workspace /work/W"));
  // Compares the serialized text, so the key names and their order are fixed as well as the
  // values.
  EXPECT_EQ(boost::json::serialize(to_json(*configured)),
            R"({"enabled":true,"taskId":")" + task.id + R"("})");
}

// Covers both sides of the change check: equal settings leave the stored task as it is, while a
// new window end updates the same task and computes a new start.
TEST_F(ConfigureTest, an_unchanged_configure_keeps_the_start_and_a_new_window_end_moves_it) {
  write_config({agent("agent-m", "/work/W", true)});
  ASSERT_TRUE(configure("/work/W"));
  auto const before = managed_tasks().at(0);
  ASSERT_TRUE(configure("/work/W"));
  auto const after = managed_tasks().at(0);
  EXPECT_EQ(after.start_at, before.start_at);
  // Neither stopped nor updated: no status change recorded.
  EXPECT_EQ(after.status_history.size(), before.status_history.size());
  EXPECT_EQ(after.status, TaskStatus::running);

  // Now outside the window: the next start is tomorrow's window start.
  write_config({agent("agent-m", "/work/W", true, "22:00")});
  ASSERT_TRUE(configure("/work/W/"));  // the same workspace in another form
  auto const moved = managed_tasks();
  ASSERT_EQ(moved.size(), 1u);
  // The trailing slash in the request still leads to the stored task: the id is unchanged and no
  // second task appears.
  EXPECT_EQ(moved[0].id, before.id);
  // With the end at 22:00 the clock's 22:13:20 is past the window, and today's 21:00 has gone by,
  // so the start becomes 21:00 UTC on the following day, 15 November.
  EXPECT_EQ(moved[0].start_at, std::optional<std::string>("2023-11-15T21:00:00+00:00"));
  EXPECT_EQ(moved[0].recurring_window->end, "22:00");
  EXPECT_EQ(moved[0].status, TaskStatus::running);
}

TEST_F(ConfigureTest, the_file_decides_and_off_stops_without_deleting) {
  // No agent of the workspace: nothing made.
  write_config({agent("other", "/work/X", true)});
  // The only agent in the file belongs to /work/X, so configuring /work/W answers disabled without
  // an id and creates nothing.
  auto none = configure("/work/W");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, (ConfigureMemoryAutoUpdateTaskResult{.enabled = false, .task_id = std::nullopt}));
  EXPECT_TRUE(managed_tasks().empty());

  write_config({agent("agent-m", "/work/W", true)});
  auto on = configure("/work/W");
  ASSERT_TRUE(on && on->task_id);
  // A disabled agent listed first does not switch off what a later one enables.
  write_config({agent("agent-a", "/work/W", false), agent("agent-m", "/work/W", true)});
  // The request names agent-a, whose update is off, yet the answer is enabled because agent-m
  // shares the workspace and has it on. The decision belongs to the workspace, not to the agent
  // that asks.
  auto still = configure("/work/W", "agent-a");
  ASSERT_TRUE(still) << still.error();
  EXPECT_TRUE(still->enabled);

  write_config({agent("agent-m", "/work/W", false)});
  auto off = configure("/work/W");
  ASSERT_TRUE(off) << off.error();
  // Once a task exists, switching off still returns its id, unlike the earlier case where there
  // was no task to name.
  EXPECT_EQ(*off, (ConfigureMemoryAutoUpdateTaskResult{.enabled = false, .task_id = on->task_id}));
  auto tasks = managed_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].status, TaskStatus::stopped);

  // On again: the same task runs again.
  write_config({agent("agent-m", "/work/W", true)});
  auto again = configure("/work/W");
  ASSERT_TRUE(again) << again.error();
  // Stopping kept the record, so enabling again finds it and runs it under the same id.
  EXPECT_EQ(again->task_id, on->task_id);
  EXPECT_EQ(managed_tasks().at(0).status, TaskStatus::running);
}

TEST_F(ConfigureTest, of_three_copies_the_oldest_survives_and_the_others_go_in_created_order) {
  // The update is off in the file, which shows that duplicates are removed even when nothing is to
  // be armed.
  write_config({agent("agent-m", "/work/W", false)});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    task_center::TaskCreateDirectInput input;
    input.name = "Memory Auto-Update";
    input.workspace_id = "agent-m";
    input.workspace_path = "/work/W";
    input.task_md_content = "x";
    input.execution_mode = task_center::TaskExecutionMode::recurring;
    input.run_mode = task_center::TaskRunMode::single_session;
    input.interval_minutes = 30;
    input.start_at = std::string(kTenSecondsOn);
    input.managed_kind = std::string(kManagedKind);
    // Writes straight to the store, bypassing configure, which would have kept a single task per
    // workspace.
    auto created = harness_.run(harness_.store()->create_system_managed_direct(std::move(input)));
    ASSERT_TRUE(created) << created.error();
    ids.push_back(created->id);
    // Spaces the creation times one second apart, at 22:13:20, :21 and :22, so that the oldest
    // copy and the deletion order are well defined.
    harness_.clock().advance(std::chrono::seconds(1));
  }
  test_support::LogCapture logs;
  auto configured = configure("/work/W");
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_EQ(configured->task_id, ids[0]);
  auto live = managed_tasks();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, ids[0]);
  // Comparing the whole list checks the order, second copy before third, and also that no further
  // deletion was logged.
  EXPECT_EQ(logs.starting_with("[memory-auto-update] deleting duplicate managed Task "),
            (std::vector<std::string>{
                "[memory-auto-update] deleting duplicate managed Task " + ids[1] + " for workspace /work/W",
                "[memory-auto-update] deleting duplicate managed Task " + ids[2] + " for workspace /work/W"}));
  // The two duplicates are marked deleted rather than erased: a listing that includes deleted
  // tasks still returns all three.
  EXPECT_EQ(managed_tasks(true).size(), 3u);
}

}  // namespace
}  // namespace quillop::memory_auto_update

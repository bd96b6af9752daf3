#include "memory_evolution/markers.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/child.hpp"
#include "support/crash_round.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "task_center/task.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"

namespace quillop::memory_evolution {
namespace {

namespace stdfs = std::filesystem;
using task_center::Task;

Task evolution_task(std::string id, std::string workspace, std::optional<std::string> kind) {
  Task task;
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 60;
  task.name = "Task " + id;
  task.id = std::move(id);
  task.workspace_id = "ws";
  task.workspace_path = std::move(workspace);
  task.created_at = 1'000;
  task.updated_at = 1'000;
  task.managed_kind = std::move(kind);
  return task;
}

// Short lock bounds: a held lock fails the step in a tenth of a second, not five.
memory_auto_update::Timings const kTimings = memory_auto_update::Timings{}.scaled(0.02);

class MarkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = *identity::quillop_data_dir();
    stdfs::remove_all(data_);
    stdfs::create_directories(data_);
    files_ = SessionListFiles::in(data_);
  }
  void TearDown() override { stdfs::remove_all(data_); }
  void sessions(std::string const& text) { test_support::write_file(files_.sessions_json, text); }
  std::string sessions_text() const { return test_support::read_file(files_.sessions_json); }

  stdfs::path data_;
  SessionListFiles files_;
  MarkerMap const gardener_{{"g1", "memory_gardener"}, {"m1", "memory_molt"}};
};

TEST(MarkerMap, TakesTheEvolutionTasksOfTheWorkspaceByIdentity) {
  std::vector<Task> const tasks = {evolution_task("g1", "/w/", "memory_gardener"),
                                   evolution_task("m1", "/w", "memory_molt"),
                                   evolution_task("a1", "/w", "memory_auto_update_batch"),
                                   evolution_task("plain", "/w", std::nullopt),
                                   evolution_task("g2", "/other", "memory_gardener"),
                                   evolution_task("odd", "/w", "Memory_Gardener")};
  EXPECT_EQ(marker_map(tasks, "/w"), (MarkerMap{{"g1", "memory_gardener"}, {"m1", "memory_molt"}}));
  EXPECT_TRUE(marker_map(tasks, "/nowhere").empty());
}

TEST_F(MarkersTest, MarksOnlyRowsOfEvolutionTasksAndRewritesSorted) {
  sessions(
      "\xEF\xBB\xBF"
      R"([{"id":"s1","cronTaskId":"g1","zeta":{"b":1,"a":2}},
    {"id":"s2","cronTaskId":"x"},
    {"id":"s3","cronTaskId":"m1","systemMaintenanceKind":"other"},
    {"id":"s4","cronTaskId":5},
    "not an object",
    {"id":"s5","cronTaskId":"g1","systemMaintenanceKind":"memory_gardener"}])");
  auto const marked = mark_session_list(files_, gardener_, kTimings.sessions_lock);
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_EQ(*marked, 2u);
  auto const value = boost::json::parse(sessions_text());
  EXPECT_EQ(value, boost::json::parse(
                       R"([{"cronTaskId":"g1","id":"s1","systemMaintenanceKind":"memory_gardener",
      "zeta":{"a":2,"b":1}},{"cronTaskId":"x","id":"s2"},{"cronTaskId":"m1","id":"s3",
      "systemMaintenanceKind":"memory_molt"},{"cronTaskId":5,"id":"s4"},"not an object",
      {"cronTaskId":"g1","id":"s5","systemMaintenanceKind":"memory_gardener"}])"));
  EXPECT_EQ(sessions_text(), json::serialize(value, json::Layout::pretty));
  EXPECT_EQ(test_support::entries_of(data_), (std::set<std::string>{"sessions.json"}));

  // Everything already marked: the sidecar's formatting stays as it was.
  std::string const compact =
      R"([{"id":"s1","cronTaskId":"g1","systemMaintenanceKind":"memory_gardener"}])";
  sessions(compact);
  auto const again = mark_session_list(files_, gardener_, kTimings.sessions_lock);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(sessions_text(), compact);
}

TEST_F(MarkersTest, FailuresLeaveTheListUntouched) {
  struct Case {
    char const* name;
    char const* content;
    char const* error;
  };
  Case const cases[] = {
      {"an object", R"({"id":"s1","cronTaskId":"g1"})",
       "[file-lock] I/O error: sessions.json must contain a SessionMetadata array"},
      {"not JSON", "[{", "[file-lock] I/O error: parse sessions.json: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    sessions(c.content);
    auto const marked = mark_session_list(files_, gardener_, kTimings.sessions_lock);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().kind(), fs::file_lock::FileLockError::Kind::io);
    EXPECT_TRUE(marked.error().text().starts_with(c.error)) << marked.error().text();
    EXPECT_EQ(sessions_text(), c.content);
    EXPECT_FALSE(stdfs::exists(files_.lock));
  }
  stdfs::remove(files_.sessions_json);
  auto const missing = mark_session_list(files_, gardener_, kTimings.sessions_lock);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
  EXPECT_FALSE(stdfs::exists(files_.sessions_json));
}

TEST_F(MarkersTest, ALockHeldByALiveProcessAnswersBusyWithoutReading) {
  sessions(R"([{"id":"s1","cronTaskId":"g1"}])");
  stdfs::create_directories(files_.lock);
  test_support::write_file(files_.lock / "owner", fs::file_lock::our_owner_token());
  auto const marked = mark_session_list(files_, gardener_, kTimings.sessions_lock);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().kind(), fs::file_lock::FileLockError::Kind::busy);
  EXPECT_EQ(sessions_text(), R"([{"id":"s1","cronTaskId":"g1"}])");
}

// A kill at any point of the marker step leaves a session list that parses: the old one or
// the marked one.
TEST_F(MarkersTest, KillDuringTheMarkerStepLeavesOldOrNewList) {
  std::string before = "[";
  for (int i = 0; i < 400; ++i) {
    before += std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(i) +
              R"(","cronTaskId":"g1","title":"a title"})";
  }
  before += "]";
  for (int round = 0; round < 12; ++round) {
    sessions(before);
    test_support::FolderEvents const watch(data_);
    test_support::run_crash_round(
        [&](int report) {
          bool const ok = mark_session_list(files_, gardener_, kTimings.sessions_lock).has_value();
          char const byte = 1;
          if (ok) (void)!::write(report, &byte, 1);
          ::_exit(ok ? 0 : 1);
        },
        watch.events(), 1 + round);
    auto const value = boost::json::parse(sessions_text());
    ASSERT_EQ(value.as_array().size(), 400u);
    bool const marked = value.as_array()[0].as_object().contains("systemMaintenanceKind");
    if (!marked) {
      EXPECT_EQ(value, boost::json::parse(before));
    }
    for (auto const& row : value.as_array()) {
      EXPECT_EQ(row.as_object().contains("systemMaintenanceKind"), marked);
    }
    // A kill between creating the lock folder and naming its owner leaves a lock that only
    // goes stale after a while; the next round should not wait for that.
    stdfs::remove_all(files_.lock);
  }
}

class BackfillTest : public MarkersTest {
 protected:
  std::shared_ptr<task_store::TaskStore> open_store(std::vector<Task> const& tasks) {
    std::string text;
    for (auto const& task : tasks) text += task.to_json_text() + "\n";
    test_support::write_file(scratch_.path() / "tasks.jsonl", text);
    return task_store::TaskStore::open(
        scratch_.path(), task_store::StoreContext{.runtime = runtime_.get(),
                                                  .task_control = &task_control_,
                                                  .session_lifecycle = &session_lifecycle_,
                                                  .neighbours = task_store::idle_neighbours(),
                                                  .clock = &clock_});
  }
  void backfill(task_store::TaskStore* store, std::string workspace) {
    runtime_->block_on(
        backfill_and_log_system_maintenance_session_markers(*runtime_, store, workspace, kTimings));
  }
  void TearDown() override {
    runtime_->stop(std::chrono::milliseconds(500));
    MarkersTest::TearDown();
  }

  test_support::ScratchDir scratch_;
  runtime::ManualClock clock_;
  std::unique_ptr<runtime::Runtime> runtime_ =
      std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{});
  task_store::LifecycleRegistry task_control_;
  task_store::LifecycleRegistry session_lifecycle_;
};

TEST_F(BackfillTest, MarksTheWorkspacesSessionsAndLogsTheCount) {
  auto deleted = evolution_task("m1", "/w", "memory_molt");
  deleted.deleted = true;
  deleted.deleted_at = 2'000;
  auto store = open_store({evolution_task("g1", "/w", "memory_gardener"), deleted,
                           evolution_task("g2", "/v", "memory_gardener")});
  sessions(
      R"([{"id":"s1","cronTaskId":"g1"},{"id":"s2","cronTaskId":"m1"},{"id":"s3","cronTaskId":"g2"}])");
  test_support::LogCapture log;
  backfill(store.get(), "/w/");
  EXPECT_EQ(
      log.count(log::LogLevel::info,
                "[memory-evolution] backfilled 1 system maintenance session marker(s) for /w/"),
      1u);
  auto const value = boost::json::parse(sessions_text());
  EXPECT_EQ(value.at(0).at("systemMaintenanceKind"), "memory_gardener");
  EXPECT_FALSE(value.at(1).as_object().contains("systemMaintenanceKind"));  // a deleted task's
  EXPECT_FALSE(value.at(2).as_object().contains("systemMaintenanceKind"));  // another workspace's

  backfill(store.get(), "/w");  // nothing left to mark: silent
  EXPECT_EQ(log.count("[memory-evolution]"), 1u);

  sessions(R"({"not":"a list"})");
  auto const replaced = open_store({evolution_task("g1", "/w", "memory_gardener")});
  sessions(R"({"not":"a list"})");
  backfill(replaced.get(), "/w");
  EXPECT_EQ(
      log.count(log::LogLevel::warn,
                "[memory-evolution] failed to backfill system maintenance session markers for /w: "
                "sessions "
                "metadata lock/write failed: [file-lock] I/O error: sessions.json must contain a "
                "SessionMetadata array"),
      1u);
  EXPECT_EQ(sessions_text(), R"({"not":"a list"})");
}

TEST_F(BackfillTest, WithoutStoreOrEvolutionTaskTheListIsNotRead) {
  sessions("not JSON at all");
  test_support::LogCapture log;
  backfill(nullptr, "/w");
  auto store = open_store({evolution_task("g2", "/v", "memory_gardener")});
  backfill(store.get(), "/w");
  EXPECT_EQ(log.count("[memory-evolution]"), 0u);
  EXPECT_EQ(sessions_text(), "not JSON at all");
}

}  // namespace
}  // namespace quillop::memory_evolution

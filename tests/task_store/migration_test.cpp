/*
 * Checks how rows of a legacy cron store become tasks and how their execution records are merged
 * in afterwards. create_migrated_with_id validates the request, writes task.md into the task's
 * folder, rewrites the tasks file and emits one event on success; the tests make it fail at
 * different points and look at what remains. import_legacy_execution_state updates the count,
 * times and sessions of an existing task and emits nothing. A repeated call with the same data
 * must change nothing in either case.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "process/process_test_support.hpp"
#include "runtime/mutex.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "task_center/task.hpp"
#include "task_center/task_inputs.hpp"
#include "task_store/store_support.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {
namespace {

namespace fs = std::filesystem;

using testing::ImmutableFolder;
using testing::put_file;

using task_center::StatusTransition;
using task_center::Task;
using task_center::TaskCreateDirectInput;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;

// The order of the members matters: the scratch folder must exist before HOME is set to it, and
// HOME is set before the harness is built. On the way out they go in reverse, so the harness ends
// while the folder is still there.
class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest() : home_variable_("HOME", home_.path().string()) {}

  // Mirrors where the store puts a task's folder, below HOME, so the tests can look at it without
  // asking the store.
  fs::path docs_of(std::string const& id) const { return home_.path() / ".quillop" / "tasks" / id; }

  static TaskCreateDirectInput request() {
    TaskCreateDirectInput input;
    input.name = "Nightly backup";
    input.workspace_id = "ws-1";
    // The blanks around the path must be gone in the stored task, where "/home/me/project" is
    // expected.
    input.workspace_path = " /home/me/project ";
    input.execution_mode = task_center::TaskExecutionMode::scheduled;
    input.cron_expression = "0 3 * * *";
    input.task_md_content = "Back up the project.\n";
    return input;
  }
  std::expected<Task, std::string> migrate(std::string id, TaskCreateDirectInput input,
                                           TaskStatus status = TaskStatus::todo,
                                           std::string message = "migrated from legacy cron") {
    return harness_.run(harness_.store().create_migrated_with_id(std::move(id), std::move(input),
                                                                 status, std::move(message)));
  }
  // An empty session or an absent last_run stands for "not recorded" and leaves the matching
  // fields as they are.
  std::expected<Task, std::string> import(std::string id, std::optional<std::int64_t> last_run,
                                          std::string session, std::uint32_t count) {
    return harness_.run(harness_.store().import_legacy_execution_state(std::move(id), last_run,
                                                                       std::move(session), count));
  }
  std::vector<std::string> event_texts() { return testing::event_texts(harness_.neighbours()); }

  test_support::ScratchDir home_;
  process::testing::ScopedVariable home_variable_;
  testing::StoreHarness harness_;
};

TEST_F(MigrationTest, a_legacy_row_becomes_a_task_under_its_own_id_in_the_target_status) {
  // Has to exist before the migration, whose log line is counted at the end.
  test_support::LogCapture logs;
  harness_.open();
  auto input = request();
  input.provider_id = "p";
  input.model = "m";
  auto created =
      migrate("legacy-cron-1", input, TaskStatus::blocked, "Legacy Cron workspace is gone");
  ASSERT_TRUE(created) << created.error();
  auto const now = harness_.now();

  // Starts from a default Task and sets just what the migration should fill in, so an extra field
  // that it touches fails the comparison. The runtime "builtin" is not in the request: the
  // migration supplies it.
  Task expected;
  expected.id = "legacy-cron-1";
  expected.name = "Nightly backup";
  expected.workspace_id = "ws-1";
  expected.workspace_path = "/home/me/project";
  expected.execution_mode = task_center::TaskExecutionMode::scheduled;
  expected.cron_expression = "0 3 * * *";
  expected.model = "m";
  expected.provider_id = "p";
  expected.runtime = "builtin";
  expected.status = TaskStatus::blocked;
  expected.created_at = now;
  expected.updated_at = now;
  // The history opens with a single entry that has no earlier status; the actor system and the
  // source migration mark where the task came from.
  expected.status_history = {
      StatusTransition{std::nullopt, TaskStatus::blocked, now, TransitionActor::system,
                       "Legacy Cron workspace is gone", TransitionSource::migration}};
  // The same task three times: as returned, in memory and read back from the file.
  EXPECT_EQ(*created, expected);
  EXPECT_EQ(harness_.get("legacy-cron-1"), expected);
  EXPECT_EQ(harness_.read_tasks(), std::vector<Task>{expected});
  EXPECT_EQ(test_support::read_file(docs_of("legacy-cron-1") / "task.md"),
            "Back up the project.\n");
  // The migrated creation goes out under the status-changed name, and "event":"created" is what
  // sets it apart.
  EXPECT_EQ(
      event_texts(),
      std::vector<std::string>{
          "task:status-changed {\"actor\":\"system\",\"at\":" + std::to_string(now) +
          ",\"event\":\"created\",\"from\":null,\"message\":\"Legacy Cron workspace is gone\","
          "\"source\":\"migration\",\"taskId\":\"legacy-cron-1\",\"to\":\"blocked\"}"});
  EXPECT_EQ(
      logs.count(log::LogLevel::info,
                 "[task] created migrated id=legacy-cron-1 name=Nightly backup status=blocked"),
      1u);
}

TEST_F(MigrationTest, target_statuses_and_refused_requests) {
  harness_.open();
  struct Case {
    std::string label;
    std::string id;
    TaskStatus status;
    std::function<void(TaskCreateDirectInput&)> edit;
    std::optional<std::string> error;
  };
  auto const same = [](TaskCreateDirectInput&) {};
  // Rows share one store, so accepted ids must differ. Some rows hold two faults to fix the order
  // of the checks: an empty id wins over an empty name, and an empty name wins over the status
  // verifying. A cron expression that cannot be parsed is no fault here and is accepted.
  std::vector<Case> const cases = {
      {"todo", "m-todo", TaskStatus::todo, same, std::nullopt},
      {"running", "m-running", TaskStatus::running, same, std::nullopt},
      {"done", "m-done", TaskStatus::done, same, std::nullopt},
      {"blocked", "m-blocked", TaskStatus::blocked, same, std::nullopt},
      {"stopped", "m-stopped", TaskStatus::stopped, same, std::nullopt},
      {"loop and a broken cron expression are carried over", "m-loop", TaskStatus::todo,
       [](auto& r) {
         r.execution_mode = task_center::TaskExecutionMode::loop;
         r.cron_expression = "not cron";
       },
       std::nullopt},
      {"verifying", "m-verifying", TaskStatus::verifying, same,
       "invalid migration target status: verifying"},
      {"archived", "m-archived", TaskStatus::archived, same,
       "invalid migration target status: archived"},
      {"deleted", "m-deleted", TaskStatus::deleted, same,
       "invalid migration target status: deleted"},
      {"id with a slash", "a/b", TaskStatus::todo, same,
       "legacy cron id contains invalid character '/'"},
      {"id with a leading dot", ".legacy", TaskStatus::todo, same,
       "legacy cron id may not start with '.'"},
      {"id of 129 bytes", std::string(129, 'x'), TaskStatus::todo, same,
       "legacy cron id is empty or too long"},
      {"bad id before a bad name", "", TaskStatus::todo, [](auto& r) { r.name = ""; },
       "legacy cron id is empty or too long"},
      {"blank name", "m-name", TaskStatus::todo, [](auto& r) { r.name = "  "; },
       "task name is empty"},
      {"unsupported managed kind", "m-kind", TaskStatus::todo,
       [](auto& r) { r.managed_kind = " other "; }, "unsupported managedKind: other"},
      {"codex with a provider", "m-codex", TaskStatus::todo,
       [](auto& r) {
         r.provider_id = "p";
         r.model = "m";
         r.runtime = "codex";
       },
       "外部 runtime 'codex' 自管 provider — 不允许同时指定 providerId（请在该 runtime "
       "自身的设置中切换 provider）"},
      {"name checked before the status", "m-both", TaskStatus::verifying,
       [](auto& r) { r.name = ""; }, "task name is empty"},
      {"relative workspace path", "m-relative", TaskStatus::todo,
       [](auto& r) { r.workspace_path = "rel"; }, "workspacePath must be absolute: rel"},
  };
  // Counts the accepted rows, six in this table, for the totals after the loop.
  std::size_t created = 0;
  for (auto const& c : cases) {
    auto input = request();
    c.edit(input);
    auto result = migrate(c.id, input, c.status);
    if (c.error) {
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error(), *c.error) << c.label;
      EXPECT_FALSE(harness_.get(c.id)) << c.label;
    } else {
      ASSERT_TRUE(result) << c.label << ": " << result.error();
      EXPECT_EQ(result->status, c.status) << c.label;
      ++created;
    }
  }
  // One line in the file and one event per accepted row: a refused request must leave neither.
  EXPECT_EQ(harness_.read_tasks().size(), created);
  EXPECT_EQ(harness_.neighbours().events().size(), created);
}

TEST_F(MigrationTest, a_row_migrated_before_comes_back_as_stored) {
  harness_.open();
  auto first = migrate("legacy-2", request(), TaskStatus::running);
  ASSERT_TRUE(first) << first.error();
  // The snapshot, the emptied event list and the moved clock together make a second write visible:
  // it would change the text or add an event.
  auto const file = harness_.read_tasks_file();
  harness_.neighbours().clear();
  harness_.clock().advance(std::chrono::seconds(5));
  test_support::LogCapture logs;

  auto input = request();
  // The trailing slash does not make it another workspace, so the row still counts as the same
  // migration. Name, status and message differ as well, and are ignored in favour of the stored
  // task.
  input.workspace_path = "/home/me/project/";
  input.name = "Renamed since";
  auto again = migrate("legacy-2", input, TaskStatus::todo, "other message");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(again->status_history.size(), 1u);
  EXPECT_EQ(harness_.read_tasks_file(), file);
  EXPECT_TRUE(harness_.neighbours().events().empty());
  EXPECT_EQ(logs.count("[task] created migrated"), 0u);
}

// A task passes for an earlier migration only if both its origin and its workspace fit. "legacy-3"
// has the right workspace but was created by a user; "legacy-4" was migrated but belongs to
// another folder. Each fails on one count.
TEST_F(MigrationTest, an_unrelated_task_under_the_legacy_id_is_left_alone) {
  auto direct = testing::make_task("legacy-3");
  direct.workspace_path = "/home/me/project";
  direct.status_history = {StatusTransition{std::nullopt, TaskStatus::todo, 1'000,
                                            TransitionActor::user, "created (direct)",
                                            TransitionSource::ui}};
  auto elsewhere = testing::make_task("legacy-4");
  elsewhere.workspace_path = "/home/me/other";
  elsewhere.status_history = {StatusTransition{std::nullopt, TaskStatus::todo, 1'000,
                                               TransitionActor::system, "migrated",
                                               TransitionSource::migration}};
  harness_.write_tasks({direct, elsewhere});
  harness_.open();
  auto const file = harness_.read_tasks_file();

  for (std::string const id : {"legacy-3", "legacy-4"}) {
    auto result = migrate(id, request());
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), "Legacy cron id " + id + " collides with an unrelated Task");
    // A collision must not leave a task folder behind.
    EXPECT_FALSE(fs::exists(docs_of(id))) << id;
  }
  EXPECT_EQ(harness_.read_tasks_file(), file);
  EXPECT_EQ(harness_.get("legacy-3"), direct);
  EXPECT_TRUE(harness_.neighbours().events().empty());
}

TEST_F(MigrationTest, failed_writes_keep_the_legacy_id_free) {
  harness_.open();
  // A folder with content where "task.md" must land makes its rename fail.
  put_file(docs_of("legacy-5") / "task.md" / "inside", "x");
  auto md = migrate("legacy-5", request());
  ASSERT_FALSE(md);
  EXPECT_TRUE(md.error().starts_with("Failed to write task.md: rename: ")) << md.error();
  // The folder held content before the attempt and is still there. The tasks file does not exist,
  // so a task whose task.md could not be written is not recorded.
  EXPECT_TRUE(fs::exists(docs_of("legacy-5")));
  EXPECT_FALSE(harness_.tasks_file_exists());

  // With this folder in the way the temporary file cannot be opened, so the failure now comes from
  // the rewrite instead of task.md. No task folder may remain after it.
  fs::create_directories(harness_.temporary_path() / "blocker");
  auto rewrite = migrate("legacy-6", request());
  ASSERT_FALSE(rewrite);
  EXPECT_TRUE(rewrite.error().starts_with("Failed to open tasks tmp: ")) << rewrite.error();
  EXPECT_FALSE(fs::exists(docs_of("legacy-6")));
  EXPECT_FALSE(harness_.get("legacy-6"));

  // Clears the obstacle: the same id must now go through, which shows that the failed attempt left
  // nothing behind that blocks it.
  fs::remove_all(harness_.temporary_path());
  auto later = migrate("legacy-6", request());
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(harness_.read_tasks(), std::vector<Task>{*later});
  // Of the three attempts, just the successful one emits.
  EXPECT_EQ(harness_.neighbours().events().size(), 1u);
}

// Two failures at once: the rewrite of the tasks file and then the removal of the task folder.
TEST_F(MigrationTest, a_folder_that_cannot_be_cleaned_up_after_a_failed_rewrite_is_reported) {
  test_support::LogCapture logs;
  harness_.open();
  put_file(docs_of("legacy-11") / "kept" / "note.md", "x");
  fs::create_directories(harness_.temporary_path() / "blocker");
  // Declared outside the block so that it survives it; the checks below then run after the pinning
  // object has gone.
  std::expected<Task, std::string> result;
  {
    // An entry cannot be unlinked from an immutable folder, so "note.md" stays and the recursive
    // removal fails.
    ImmutableFolder pinned(docs_of("legacy-11") / "kept");
    // Setting the attribute needs support from the file system and the right privilege; without it
    // the cleanup could succeed and there would be nothing to test.
    if (!pinned.applied()) GTEST_SKIP() << "no immutable attribute on this file system";
    result = migrate("legacy-11", request());
  }
  ASSERT_FALSE(result);
  // The caller hears about the rewrite, which is the cause; the failed cleanup goes to the log as
  // one warning.
  EXPECT_TRUE(result.error().starts_with("Failed to open tasks tmp: ")) << result.error();
  EXPECT_FALSE(harness_.get("legacy-11"));
  auto const warnings = logs.starting_with(
      "[task] migrated jsonl write failed AND task_dir cleanup failed id=legacy-11 path=" +
      docs_of("legacy-11").string() + " err=");
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(logs.level_of("[task] migrated jsonl write failed"), log::LogLevel::warn);
  EXPECT_TRUE(harness_.neighbours().events().empty());
}

TEST_F(MigrationTest, a_read_only_store_refuses_both_operations) {
  // Not valid JSON, so validation at opening fails and leaves the store read-only.
  harness_.write_tasks_file("[1,2\n");
  harness_.open();
  std::string const read_only = "Task store is read-only because startup validation failed: " +
                                *harness_.store().read_only_reason();
  auto created = migrate("legacy-7", request());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), read_only);
  // The refusal must not leave a task folder behind.
  EXPECT_FALSE(fs::exists(docs_of("legacy-7")));
  auto imported = import("legacy-7", 5, "s", 1);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), read_only);
}

// A migration holds the lock of its preselected session if the task is both running and in
// single-session mode, and takes it before the store lock. The test stops the migration at the
// store lock to look at the session in between.
TEST_F(MigrationTest, a_running_single_session_migration_holds_its_session_while_it_commits) {
  harness_.open();
  auto& store = harness_.store();
  // Asks whether the lock is held without trying to take it, so the probe does not compete with
  // the migration.
  auto const session_held = [this](std::string key) {
    auto locks = harness_.run(harness_.session_lifecycle().locks_for({std::move(key)}));
    return locks.size() == 1 && locks[0]->is_locked();
  };
  struct Case {
    std::string id;
    TaskStatus status;
    std::optional<task_center::TaskRunMode> run_mode;
    bool holds;
  };
  std::vector<Case> const cases = {
      {"lock-1", TaskStatus::running, task_center::TaskRunMode::single_session, true},
      {"lock-2", TaskStatus::running, task_center::TaskRunMode::new_session, false},
      {"lock-3", TaskStatus::todo, task_center::TaskRunMode::single_session, false},
      {"lock-4", TaskStatus::running, std::nullopt, false},
  };
  for (auto const& c : cases) {
    auto input = request();
    input.run_mode = c.run_mode;
    input.preselected_session_id = "session-" + c.id;
    // Holding the write lock makes the spawned migration stop and wait at a known point.
    auto busy = harness_.run(runtime::RwLock::write_owned(store.lock()));
    auto pending =
        harness_.runtime().spawn(store.create_migrated_with_id(c.id, input, c.status, "m"));
    // Waits until the migration has queued for the store. The bound of 1,000,000 rounds turns a
    // migration that does not get there into a failed assertion below instead of a hang.
    for (int spin = 0; spin < 1'000'000 && store.lock()->waiter_count() < 1; ++spin)
      std::this_thread::yield();
    ASSERT_EQ(store.lock()->waiter_count(), 1u) << c.id;
    EXPECT_EQ(session_held("session-" + c.id), c.holds) << c.id;
    // Must come before the join: the migration cannot finish while this lock is held.
    busy.unlock();
    auto result = harness_.run(pending.join());
    // Two layers: first that the spawned work could be joined, then that the migration itself
    // succeeded.
    ASSERT_TRUE(result && *result) << c.id;
    // Free again once the migration is done, whatever the mode.
    EXPECT_FALSE(session_held("session-" + c.id)) << c.id;
  }
}

// Each field merges on its own: the count and both times keep the larger value, and a session is
// appended unless it is empty or already listed. The update time moves just when something
// changed, while status, history and preselected session stay untouched.
TEST_F(MigrationTest, import_merges_the_legacy_execution_record) {
  auto task = testing::make_task("legacy-8", 1'000, 2'000);
  task.execution_count = 5;
  task.last_executed_at = 50'000;
  task.last_scheduled_at = 45'000;
  task.session_ids = {"s-old"};
  auto bare = testing::make_task("legacy-9", 1'000, 2'000);
  harness_.write_tasks({task, bare});
  harness_.open();
  harness_.clock().set_system_now(std::chrono::milliseconds(90'000));

  struct Case {
    std::string label;
    std::string id;
    std::optional<std::int64_t> last_run;
    std::string session;
    std::uint32_t count;
    std::uint32_t expected_count;
    std::optional<std::int64_t> expected_executed, expected_scheduled;
    std::vector<std::string> expected_sessions;
    bool changed;
  };
  // Rows run in order on the same two tasks, so each one starts from what the rows before it left.
  // A run at 47,000 lies between 45,000 and 50,000: it raises the scheduled time and leaves the
  // executed time. The next row, 60,000 with count 7, then raises both times and takes the count
  // from 5 to 7.
  std::vector<Case> const cases = {
      {"older run, smaller count", "legacy-8", 40'000, "", 3, 5, 50'000, 45'000, {"s-old"}, false},
      {"known session", "legacy-8", std::nullopt, "s-old", 4, 5, 50'000, 45'000, {"s-old"}, false},
      {"a run between the two times",
       "legacy-8",
       47'000,
       "",
       5,
       5,
       50'000,
       47'000,
       {"s-old"},
       true},
      {"larger count, later run, new session",
       "legacy-8",
       60'000,
       "s-new",
       7,
       7,
       60'000,
       60'000,
       {"s-old", "s-new"},
       true},
      {"the same again writes nothing",
       "legacy-8",
       60'000,
       "s-new",
       7,
       7,
       60'000,
       60'000,
       {"s-old", "s-new"},
       false},
      {"a bare task takes the legacy run for both times",
       "legacy-9",
       30'000,
       "",
       0,
       0,
       30'000,
       30'000,
       {},
       true},
      {"a larger count alone", "legacy-9", std::nullopt, "", 3, 3, 30'000, 30'000, {}, true},
      {"nothing given", "legacy-9", std::nullopt, "", 0, 3, 30'000, 30'000, {}, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    auto const before = harness_.get(c.id);
    ASSERT_TRUE(before);
    auto const file_before = harness_.read_tasks_file();
    // Moves the clock before each import, so a kept update time can be told from a fresh one.
    harness_.clock().advance(std::chrono::milliseconds(10));
    auto merged = import(c.id, c.last_run, c.session, c.count);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->execution_count, c.expected_count);
    EXPECT_EQ(merged->last_executed_at, c.expected_executed);
    EXPECT_EQ(merged->last_scheduled_at, c.expected_scheduled);
    EXPECT_EQ(merged->session_ids, c.expected_sessions);
    EXPECT_EQ(merged->updated_at, c.changed ? harness_.now() : before->updated_at);
    EXPECT_EQ(merged->status, before->status);
    EXPECT_EQ(merged->status_history, before->status_history);
    EXPECT_EQ(merged->preselected_session_id, before->preselected_session_id);
    EXPECT_EQ(harness_.get(c.id), *merged);
    if (!c.changed) {
      EXPECT_EQ(harness_.read_tasks_file(), file_before);
    }
  }
  // An import is not a status move, so none of the rows may emit.
  EXPECT_TRUE(harness_.neighbours().events().empty());
}

// A missing id is reported as JSON text with the code not_found. When the rewrite fails, the
// merged values must not show up in memory either: the task reads back exactly as it was written.
TEST_F(MigrationTest, import_of_a_missing_task_or_into_a_failing_file) {
  auto task = testing::make_task("legacy-10");
  harness_.write_tasks({task});
  harness_.open();
  auto missing = import("nobody", 1, "", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), R"({"code":"not_found","message":"task not found: nobody"})");

  auto const file = harness_.read_tasks_file();
  fs::create_directories(harness_.temporary_path() / "blocker");
  auto failed = import("legacy-10", 5, "s", 2);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to open tasks tmp: ")) << failed.error();
  EXPECT_EQ(harness_.get("legacy-10"), task);
  EXPECT_EQ(harness_.read_tasks_file(), file);
}

}  // namespace
}  // namespace quillop::task_store

// The start-up recovery over an in-memory task center: the stages' order and events, what
// each failure logs, the legacy rows' migration with their run history, and the memory
// auto-update reconcile.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cron_task/fake_task_center_link.hpp"
#include "cron_task/init_recovery.hpp"
#include "cron_task/legacy_migration.hpp"
#include "cron_task/run_records.hpp"
#include "fs/file_lock.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "support/child.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

namespace quillop::cron_task {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using log::LogLevel;
using task_center::Task;
using task_center::TaskStatus;
using test_support::LogCapture;
using testing::FakeTaskCenterLink;

// Worked out again on every call from the home folder, which is dereferenced unchecked, so a home
// folder must exist. The fixture deletes this whole tree before and after each test, so these
// tests must run with a home folder whose data can be thrown away.
stdfs::path data_folder() {
  return identity::data_folder_in(*identity::home_folder());
}

// Makes the parent folders first and replaces what the file held. Binary mode keeps line ends byte
// for byte, which the CRLF case of the history merge needs.
void write_text(stdfs::path const& path, std::string const& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be opened reads as an empty string, so tests that care whether a file is there
// check that separately.
std::string read_text(stdfs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A legacy row with the keys every row needs; `extra` is spliced in before the closing brace.
std::string row(std::string const& id, std::string const& workspace,
                std::string const& extra = "") {
  return R"({"id":")" + id + R"(","workspacePath":")" + workspace + R"(","sessionId":"s-)" + id +
         R"(","prompt":"Do )" + id +
         R"(","intervalMinutes":30,"status":"stopped","executionCount":4,"createdAt":"2025-03-01T00:00:00Z")" +
         extra + "}";
}

// Rows keep the order given and repeats are not dropped, so a test can build a store that is out
// of id order or has the same id twice.
std::string legacy_store(std::vector<std::string> const& rows) {
  std::string out = R"({"version":1,"tasks":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i == 0 ? "" : ",") + rows[i];
  return out + "]}";
}

// Registers one agent for one workspace, which gives the rows of that workspace an agent id when
// they migrate.
std::string config_with_agent(std::string const& id, std::string const& workspace) {
  return R"({"agents":[{"id":")" + id + R"(","workspacePath":")" + workspace + R"("}]})";
}

// The text has no line feed; callers add it. Duration and error are fixed, so two calls with the
// same arguments give identical records, which the merge counts as one, while a different `ok` or
// `content` makes a separate record.
std::string record_line(std::int64_t ts, bool ok = true, std::string const& content = "c") {
  return json::to_text(CronRunRecord{
      .ts = ts, .ok = ok, .duration_ms = 1, .content = content, .error = std::nullopt});
}

// A memory service that writes down what it is asked.
class RecordingMemoryService final : public MemoryAutoUpdateService {
 public:
  // When set, loading fails with this text and `agents` is never handed out.
  std::optional<std::string> load_error;
  std::vector<MemoryAutoUpdateAgent> agents;
  std::map<std::string, std::string> refusals;  // agent id -> refusal
  // Borrowed, and null when nobody wants the order. A test points it at the list its skills hook
  // also writes to, so both stages land in one sequence.
  std::vector<std::string>* order = nullptr;
  // Holds refused requests too, since each one is noted before the refusal is looked up.
  std::vector<ConfigureMemoryAutoUpdateTaskRequest> requests;

  boost::asio::awaitable<std::expected<std::vector<MemoryAutoUpdateAgent>, std::string>>
  load_disk_memory_auto_update_agents() override {
    // Noted before the error check, so a load that fails still shows that the stage ran.
    if (order) order->push_back("memory");
    if (load_error) co_return std::unexpected(*load_error);
    co_return agents;
  }
  boost::asio::awaitable<std::expected<ConfigureMemoryAutoUpdateTaskResult, std::string>>
  configure_memory_auto_update_task(ConfigureMemoryAutoUpdateTaskRequest request) override {
    requests.push_back(request);
    if (auto refused = refusals.find(request.agent_id); refused != refusals.end())
      co_return std::unexpected(refused->second);
    // `enabled` follows whether settings were sent at all, not the flag inside them: a request
    // carrying {"enabled": false} still reports true here.
    co_return ConfigureMemoryAutoUpdateTaskResult{.enabled = request.memory_auto_update.has_value(),
                                                  .task_id = "m"};
  }
};

// The workspace id is made from the task id, so a stop request for task "m2" names agent
// "agent-m2" and can be told apart from the requests made for loaded agents.
Task stored(std::string const& id, std::string const& workspace,
            TaskStatus status = TaskStatus::todo) {
  Task task;
  task.id = id;
  task.name = id;
  task.workspace_id = "agent-" + id;
  task.workspace_path = workspace;
  task.status = status;
  return task;
}

// Gives each test an empty data folder, a runtime, and an in-memory link that is not yet
// installed. A test calls `handle_.install(link_)` to have a task store; leaving that out is how
// the missing store is tested. Files the recovery should find must be written before `recover()`
// or `migrate()`.
class Recovery : public ::testing::Test {
 protected:
  Recovery() {
    // Clears whatever an earlier run left behind if it ended before its destructor.
    stdfs::remove_all(data_folder());
    stdfs::create_directories(data_folder());
    // The readiness events, in the order they go out; each carries an empty object.
    harness_.app().events().add_sink([this](framework::EmittedEvent const& event) {
      // Other events pass through the same sink and would break the exact comparisons of
      // `order()`.
      if (event.name != "task:scheduler-ready" && event.name != "cron:manager-ready") return;
      EXPECT_EQ(event.payload, boost::json::value(boost::json::object{}));
      // The emitting code may run on a runtime worker while the test thread reads, so both sides
      // take the mutex.
      std::lock_guard lock(mutex_);
      order_.push_back(event.name);
    });
  }
  ~Recovery() override { stdfs::remove_all(data_folder()); }

  // Built on first use and then reused, so several migrations in one test go through the same
  // manager. It gets the path of the same `cron_tasks.json` that the tests write.
  CronTaskManagerCell& cell() {
    if (!cell_)
      cell_ = std::make_unique<CronTaskManagerCell>(runtime_, handle_, task_control_,
                                                    data_folder() / "cron_tasks.json");
    return *cell_;
  }

  // The timings are scaled to a fiftieth, so a stage that has to wait out a limit does so quickly.
  // An empty `skills` means the context carries no sync hook.
  RecoveryContext context(SystemSkillSync skills = {}) {
    return RecoveryContext{.runtime = runtime_,
                           .task_center = handle_,
                           .manager = cell(),
                           .sync_system_skills = std::move(skills),
                           .memory_auto_update = memory_,
                           .timings = Timings{}.scaled(0.02)};
  }

  // Blocks until the whole recovery has finished, so events, logs and link calls can be checked
  // right after it. Stage failures do not come back from here; they show only in the log.
  void recover(SystemSkillSync skills = {}) {
    runtime_.block_on(initialize_cron_manager(harness_.app(), context(std::move(skills))));
  }

  // Returns a copy, so the caller compares it without holding the lock.
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

  // The migration stage alone.
  std::expected<void, std::string> migrate() {
    // Unlike `recover()`, this hands back the migration's own error, and neither readiness event
    // belongs to it.
    return runtime_.block_on(legacy_upgrade::migrate_legacy_crons_on_startup(
        legacy_upgrade::MigrationContext{.runtime = runtime_,
                                         .task_center = handle_,
                                         .manager = cell(),
                                         .timings = Timings{}.scaled(0.02)}));
  }

  // Declared first so that it is destroyed last: the harness and the manager cell are built on it.
  runtime::Runtime runtime_{
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "qcronrec"}};
  test_support::CommandHarness harness_{runtime_};
  // Empty until a test installs a link.
  TaskCenterHandle handle_;
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry task_control_;
  // Shared with the handle once installed, so the test can still set errors on it beforehand and
  // read its tasks and calls afterwards.
  std::shared_ptr<FakeTaskCenterLink> link_ = std::make_shared<FakeTaskCenterLink>();
  std::shared_ptr<RecordingMemoryService> memory_ = std::make_shared<RecordingMemoryService>();
  std::unique_ptr<CronTaskManagerCell> cell_;
  std::mutex mutex_;
  std::vector<std::string> order_;  // guarded by mutex_
};

// Keeps the recovery's own lines in the order they were logged. The tag must open the line, and no
// line can open with two of them, so none is listed twice. Levels are dropped here, so tests check
// them through `level_of`.
std::vector<std::string> recovery_lines(LogCapture const& logs) {
  std::vector<std::string> out;
  for (auto const& [level, text] : logs.lines()) {
    for (std::string_view tag :
         {"[legacy-cron]", "[task-scheduler]", "[memory-auto-update]", "[system-skills]"})
      if (text.starts_with(tag)) out.push_back(text);
  }
  return out;
}

TEST_F(Recovery,
       with_nothing_to_recover_only_the_completion_is_logged_and_both_events_go_out_in_order) {
  handle_.install(link_);
  // Capturing starts before the recovery, so an unexpected line from any stage would show in the
  // exact comparison below.
  LogCapture logs;
  std::vector<std::string> stages;
  memory_->order = &stages;
  recover([&](framework::AppHandle) -> boost::asio::awaitable<std::expected<void, std::string>> {
    stages.push_back("skills");
    co_return std::expected<void, std::string>{};
  });
  EXPECT_EQ(order(), (std::vector<std::string>{"task:scheduler-ready", "cron:manager-ready"}));
  EXPECT_EQ(recovery_lines(logs),
            (std::vector<std::string>{"[task-scheduler] startup recovery complete"}));
  EXPECT_EQ(stages, (std::vector<std::string>{"skills", "memory"}));
  // The migration runs before the scheduler stage, so this also shows that without legacy rows it
  // asks nothing of the store.
  EXPECT_EQ(link_->calls.front(), "initialize scheduler");
}

TEST_F(Recovery, every_stage_runs_after_the_ones_before_failed) {
  // No store linked: the migration and the scheduler stage fail, the others run.
  memory_->load_error = "settings unreadable";
  LogCapture logs;
  recover([](framework::AppHandle) -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return std::unexpected(std::string("skills folder is read-only"));
  });
  // The scheduler's event is held back because its stage failed, while the manager's event still
  // goes out.
  EXPECT_EQ(order(), (std::vector<std::string>{"cron:manager-ready"}));
  // The exact list pins the stage order as well as the texts: skills, migration, scheduler,
  // memory, then completion. The completion line appears even though all four stages failed.
  EXPECT_EQ(
      recovery_lines(logs),
      (std::vector<std::string>{
          "[system-skills] startup sync failed before task recovery: skills folder is read-only",
          "[legacy-cron] startup migration failed: task store not initialized",
          "[task-scheduler] TaskStore is not initialized",
          "[memory-auto-update] startup disk-first reconcile failed: settings unreadable",
          "[task-scheduler] startup recovery complete"}));
  EXPECT_EQ(logs.level_of("[system-skills]"), LogLevel::error);
  EXPECT_EQ(logs.level_of("[legacy-cron] startup migration failed"), LogLevel::error);
  EXPECT_EQ(logs.level_of("[memory-auto-update]"), LogLevel::warn);
}

TEST_F(Recovery, an_invalid_legacy_store_migrates_nothing) {
  // Repeated ids make the whole store invalid.
  write_text(data_folder() / "cron_tasks.json", legacy_store({row("a", "/w"), row("a", "/w")}));
  handle_.install(link_);
  LogCapture logs;
  recover();
  auto const path = (data_folder() / "cron_tasks.json").string();
  // The error names the file, so the expected text is built from the same path the manager was
  // given.
  EXPECT_TRUE(logs.contains(
      "[legacy-cron] startup migration failed: legacy Cron store failed validation: " + path +
      " contains duplicate cron ids"));
  // Not even the first "a" becomes a task: the store is checked as a whole before any row is
  // touched.
  EXPECT_TRUE(link_->tasks.empty());
  // A refused legacy store does not keep the scheduler from starting.
  EXPECT_EQ(order(), (std::vector<std::string>{"task:scheduler-ready", "cron:manager-ready"}));
}

TEST_F(Recovery, rows_migrate_in_id_order_and_a_collision_fails_only_its_row) {
  // The trailing slash is deliberate. The rows say "/w", and `a-new` still ends up with agent
  // "agent-w", so the match must not depend on that slash.
  write_text(data_folder() / "config.json", config_with_agent("agent-w", "/w/"));
  // The rows are stored as c, b, a, d, so the sorted order checked below can't come from the file.
  write_text(
      data_folder() / "cron_tasks.json",
      legacy_store({row("c-taken", "/w"), row("b-loop", "/w", R"(,"schedule":{"kind":"loop"})"),
                    row("a-new", "/w"), row("d-lost", "/gone")}));
  // Same id as a legacy row but another workspace, so the migration must not take this task for
  // its own.
  link_->tasks.push_back(stored("c-taken", "/elsewhere"));
  handle_.install(link_);
  LogCapture logs;
  auto const migrated = migrate();
  std::string const collision = "Legacy cron id c-taken collides with an unrelated Task";
  // Only the collision counts as a failure. The retired loop row is not among the rows that
  // remain.
  EXPECT_EQ(migrated.error(),
            "1 legacy Cron row(s) remain read-only after migration failure: c-taken: " + collision);
  // Four rows give a count of 2: `a-new` and `d-lost` are migrated, `b-loop` is retired and
  // `c-taken` fails. The failure comes before `d-lost` is handled and does not stop it.
  EXPECT_EQ(recovery_lines(logs),
            (std::vector<std::string>{"[legacy-cron] retired Loop row b-loop",
                                      "[legacy-cron] failed to migrate c-taken: " + collision,
                                      "[legacy-cron] migrated 2 row(s) into TaskStore"}));
  EXPECT_EQ(logs.level_of("[legacy-cron] failed to migrate"), LogLevel::warn);
  // Lookups and other calls are left out, so only attempts to create or import are compared.
  std::vector<std::string> creations;
  for (auto const& call : link_->calls)
    if (call.starts_with("create migrated") || call.starts_with("import"))
      creations.push_back(call);
  // `c-taken` has a create call but no import: once creation is refused, the row's state is not
  // carried over. `d-lost` is created as blocked because no agent is registered for "/gone", yet
  // its session and run count are still imported.
  EXPECT_EQ(creations, (std::vector<std::string>{
                           "create migrated a-new stopped migrated from legacy cron (stopped)",
                           "import a-new <none> s-a-new 4",
                           "create migrated c-taken stopped migrated from legacy cron (stopped)",
                           "create migrated d-lost blocked " +
                               std::string(legacy_upgrade::kUnregisteredWorkspaceNote),
                           "import d-lost <none> s-d-lost 4",
                       }));
  EXPECT_EQ(link_->task("a-new").workspace_id, "agent-w");
  // Without an agent to take the id from, the workspace id is built from the row's own id.
  EXPECT_EQ(link_->task("d-lost").workspace_id, "legacy-d-lost");

  // The next launch finds the same tasks again: the same count, no failure but the collision.
  LogCapture again;
  auto const tasks_before = link_->tasks.size();
  EXPECT_FALSE(migrate());
  EXPECT_EQ(link_->tasks.size(), tasks_before);
  EXPECT_TRUE(again.contains("[legacy-cron] migrated 2 row(s) into TaskStore"));
}

TEST_F(Recovery, a_row_is_settled_by_what_its_task_already_is) {
  // One row "r" meets one possible earlier task. An empty `calls` means the row is settled by
  // looking alone.
  struct Case {
    std::string name;
    std::string extra;               // of the row "r"
    std::optional<Task> existing;    // in the store before the migration
    std::vector<std::string> calls;  // the link's calls that change something
  };
  // With `migrated` set, the history gains an entry whose source is the migration. That entry is
  // the only difference between the deleted task that settles its row and the deleted task that
  // collides with it.
  auto deleted = [](Task task, bool migrated) {
    task.deleted = true;
    task.status = TaskStatus::deleted;
    if (migrated)
      task.status_history.push_back({.from = std::nullopt,
                                     .to = TaskStatus::stopped,
                                     .at = 0,
                                     .actor = task_center::TransitionActor::system,
                                     .message = std::nullopt,
                                     .source = task_center::TransitionSource::migration});
    return task;
  };
  std::vector<Case> const cases = {
      {"a linked row whose task exists only carries its state over",
       R"(,"taskId":"t-linked","lastExecutedAt":"2025-03-02T00:00:00Z")",
       stored("t-linked", "/w"),
       {"import t-linked 1740873600000 s-r 4"}},
      {"a linked row whose task was deleted changes nothing",
       R"(,"taskId":"t-linked")",
       deleted(stored("t-linked", "/w"), false),
       {}},
      {"a deleted task from the migration keeps the row migrated",
       "",
       deleted(stored("r", "/w"), true),
       {}},
      {"a deleted unrelated task still collides",
       "",
       deleted(stored("r", "/w"), false),
       {"create migrated r stopped migrated from legacy cron (stopped)"}},
      {"a linked row without its task makes it under that id",
       R"(,"taskId":"t-new")",
       std::nullopt,
       {"create migrated t-new stopped migrated from legacy cron (stopped)",
        "import t-new <none> s-r 4"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh link for each case, so neither tasks nor recorded calls carry over to the next.
    auto link = std::make_shared<FakeTaskCenterLink>();
    if (c.existing) link->tasks.push_back(*c.existing);
    auto const one = json::from_text<CronTask>(row("r", "/w", c.extra));
    ASSERT_TRUE(one);
    std::vector<agent_config::AgentConfigEntry> const agents{
        {.id = "agent-w", .workspace_path = "/w"}};
    // Calls the step for a single row directly, so no store file, manager or installed handle is
    // involved.
    auto done =
        runtime_.block_on(legacy_upgrade::migrate_one(runtime_, *link, *one, agents, Timings{}));
    std::vector<std::string> changes;
    // Lookups change nothing, and how many are made is not part of what is tested.
    for (auto const& call : link->calls)
      if (!call.starts_with("get ")) changes.push_back(call);
    EXPECT_EQ(changes, c.calls);
    // The one case meant to fail is recognised by its name, so renaming it in the table means
    // changing the text here too.
    EXPECT_EQ(done.has_value(), c.name != "a deleted unrelated task still collides")
        << (done ? "" : done.error());
  }
}

TEST_F(Recovery, a_failed_import_fails_the_row_but_keeps_the_task) {
  write_text(data_folder() / "cron_tasks.json", legacy_store({row("r", "/w")}));
  // The import comes after the creation, so by the time this error is met the task already exists.
  link_->import_error = "Task store is read-only because startup validation failed: damaged";
  handle_.install(link_);
  auto const migrated = migrate();
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error(), "1 legacy Cron row(s) remain read-only after migration failure: r: " +
                                  *link_->import_error);
  // The created task is not rolled back when its import fails.
  EXPECT_EQ(link_->tasks.size(), 1u);
}

TEST_F(Recovery, orphaned_memory_tasks_are_stopped_and_enabled_workspaces_kept) {
  auto enabled = boost::json::object{{"enabled", true}};
  auto disabled = boost::json::object{{"enabled", false}};
  // The three shapes an agent's settings can take: enabled, present but disabled, and absent. The
  // slash after "/w1" checks that the workspace still matches the task stored under "/w1".
  memory_->agents = {
      {.agent_id = "a1",
       .workspace_path = "/w1/",
       .memory_auto_update = enabled,
       .heartbeat = boost::json::object{{"h", 1}}},
      {.agent_id = "a2",
       .workspace_path = "/w2",
       .memory_auto_update = disabled,
       .heartbeat = std::nullopt},
      {.agent_id = "a3",
       .workspace_path = "/w3",
       .memory_auto_update = std::nullopt,
       .heartbeat = std::nullopt},
  };
  memory_->refusals["a3"] = "agent a3 has no workspace";
  // Marks a stored task as managed; the kind decides whether the reconcile looks at it.
  auto managed = [](std::string const& id, std::string const& workspace, std::string kind) {
    Task task = stored(id, workspace);
    task.managed_kind = std::move(kind);
    return task;
  };
  // Only m2 is an orphan. m1 belongs to an enabled workspace, g2 shares m2's workspace but is of
  // another kind, and "plain" is not managed at all.
  link_->tasks = {managed("m1", "/w1", "memory_auto_update_batch"),
                  managed("m2", "/w2", "memory_auto_update_batch"),
                  managed("g2", "/w2", "memory_gardener"), stored("plain", "/w2")};
  handle_.install(link_);
  LogCapture logs;
  recover();
  std::vector<std::string> asked;
  // " settings" means that settings were sent, not that they are enabled, so the disabled a2 has
  // it as well. The orphan's request has neither settings nor heartbeat, which is how a stop is
  // asked for, and it takes its agent id from the task's workspace id.
  for (auto const& request : memory_->requests)
    asked.push_back(request.agent_id + " " + request.workspace_path +
                    (request.memory_auto_update ? " settings" : "") +
                    (request.heartbeat ? " heartbeat" : ""));
  // Every agent, then the one orphan: its workspace's agent is disabled.
  EXPECT_EQ(asked, (std::vector<std::string>{"a1 /w1/ settings heartbeat", "a2 /w2 settings",
                                             "a3 /w3", "agent-m2 /w2"}));
  // An agent's refusal is logged for that agent alone; the orphan after it was still handled.
  EXPECT_TRUE(
      logs.contains("[memory-auto-update] startup reconcile failed for agent a3 workspace /w3: "
                    "agent a3 has no workspace"));
  EXPECT_FALSE(logs.contains("startup disk-first reconcile failed"));
}

TEST_F(Recovery, the_first_refused_orphan_ends_the_reconcile) {
  // The memory service has no agents loaded here, so no workspace is enabled and both tasks are
  // orphans.
  link_->tasks = {stored("m1", "/w1"), stored("m2", "/w2")};
  for (auto& task : link_->tasks) task.managed_kind = "memory_auto_update_batch";
  memory_->refusals["agent-m1"] = "stop refused";
  auto const reconciled =
      runtime_.block_on(reconcile_memory_auto_update_tasks_from_disk(link_, *memory_));
  // A refused stop is returned as the error of the whole reconcile, unlike an agent's refusal,
  // which is only logged.
  EXPECT_EQ(reconciled.error(), "stop refused");
  // m2 is never asked about once m1 has been refused.
  ASSERT_EQ(memory_->requests.size(), 1u);
  EXPECT_EQ(memory_->requests.front().agent_id, "agent-m1");

  // The stand-in refuses every stop, so the recovery warns once and still completes.
  handle_.install(link_);
  LogCapture logs;
  runtime_.block_on(initialize_cron_manager(
      harness_.app(),
      RecoveryContext{.runtime = runtime_,
                      .task_center = handle_,
                      .manager = cell(),
                      .sync_system_skills = {},
                      .memory_auto_update = std::make_shared<UnavailableMemoryAutoUpdate>(),
                      .timings = Timings{}}));
  // One warning for two orphans, as the first refusal ends the stage.
  EXPECT_EQ(logs.count(LogLevel::warn,
                       "[memory-auto-update] startup disk-first reconcile failed: memory "
                       "auto-update is not available"),
            1u);
  EXPECT_TRUE(logs.contains("[task-scheduler] startup recovery complete"));
}

// The run history of a row linked to another task id, merged as the recovery migrates it.
class HistoryMerge : public Recovery {
 public:
  // The base constructor has already emptied the folder, so the store written here survives. Task
  // "new" exists, so the migration only has to carry over the state of row "old" and merge its run
  // history into that of "new".
  HistoryMerge() {
    write_text(data_folder() / "cron_tasks.json",
               legacy_store({row("old", "/w", R"(,"taskId":"new")")}));
    link_->tasks.push_back(stored("new", "/w"));
    handle_.install(link_);
  }
  // These paths are public because the cases below reach them through a `HistoryMerge&`, which
  // protected access from a derived test would not allow.
  stdfs::path legacy() const { return run_record_path("old"); }
  stdfs::path destination() const { return run_record_path("new"); }
  // The lock sits beside the destination as a folder with an "owner" file in it.
  stdfs::path lock() const { return stdfs::path(destination().string() + ".lock"); }
};

TEST_F(HistoryMerge, merges_the_two_files_as_the_edge_cases_need) {
  struct Case {
    std::string name;
    std::optional<std::string> destination;  // none: no file
    std::string legacy;
    std::string merged;
  };
  // Ends every line with a line feed, the last one included, as the merged file must be.
  auto lines = [](std::vector<std::string> const& all) {
    std::string out;
    for (auto const& line : all) out += line + "\n";
    return out;
  };
  // Legacy records get the even stamps 0 to 798 and new ones the odd stamps 1 to 799. That is 800
  // distinct records, so keeping 500 drops stamps 0 to 299 and leaves 300 to 799, alternating
  // between the two contents.
  std::string many_old, many_new;
  std::vector<std::string> last_500;
  for (int n = 0; n < 400; ++n) {
    many_old += record_line(2 * n, true, "legacy") + "\n";
    many_new += record_line(2 * n + 1, true, "new") + "\n";
  }
  for (int ts = 300; ts < 800; ++ts)
    last_500.push_back(record_line(ts, true, ts % 2 == 0 ? "legacy" : "new"));
  // In the equal-stamps case the two records differ in `ok`, so both stay and only their order is
  // in question. In the last case "{}" is valid JSON but no record, so nothing is left from either
  // side.
  std::vector<Case> const cases = {
      {"a missing destination is made with the legacy lines sorted", std::nullopt,
       lines({record_line(3), record_line(1), record_line(2)}),
       lines({record_line(1), record_line(2), record_line(3)})},
      {"a record in both files is kept once", lines({record_line(1), record_line(5)}),
       lines({record_line(5), record_line(7)}),
       lines({record_line(1), record_line(5), record_line(7)})},
      {"equal stamps keep the destination's record first", lines({record_line(4, true)}),
       lines({record_line(4, false)}), lines({record_line(4, true), record_line(4, false)})},
      {"400 and 400 keep the newest 500", many_new, many_old, lines(last_500)},
      {"malformed and empty lines go, a CRLF line reads", lines({record_line(9)}),
       record_line(8) + "\r\n\n{\"ts\":\n" + record_line(1) + "\n",
       lines({record_line(1), record_line(8), record_line(9)})},
      {"nothing that reads leaves a single line feed", std::string("oops\n"), "\n{}\n", "\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case migrates the same row again, so the files of the case before must go first.
    stdfs::remove_all(data_folder() / "cron_runs");
    if (c.destination) write_text(destination(), *c.destination);
    write_text(legacy(), c.legacy);
    LogCapture logs;
    // A failed merge would still let the migration succeed, so this alone proves little; the check
    // of the log below is what rules such a failure out.
    ASSERT_TRUE(migrate());
    EXPECT_EQ(read_text(destination()), c.merged);
    EXPECT_EQ(read_text(legacy()), c.legacy) << "the legacy file is never changed";
    EXPECT_FALSE(stdfs::exists(lock()));
    EXPECT_FALSE(logs.contains("run history migration failed"));
  }
}

TEST_F(HistoryMerge, equal_ids_or_a_missing_legacy_file_touch_nothing) {
  // Equal ids: the row is its own task.
  auto const same =
      runtime_.block_on(migrate_cron_run_history(runtime_, "same", "same", Timings{}));
  EXPECT_TRUE(same);
  EXPECT_FALSE(stdfs::exists(data_folder() / "cron_runs"));
  // No legacy file: the destination stays as it is and no lock is made.
  write_text(destination(), "not a record\n");
  ASSERT_TRUE(migrate());
  EXPECT_EQ(read_text(destination()), "not a record\n");
  EXPECT_FALSE(stdfs::exists(lock()));
  EXPECT_FALSE(stdfs::exists(legacy()));
}

TEST_F(HistoryMerge, a_failed_merge_is_a_warning_and_the_row_still_counts) {
  struct Case {
    std::string name;
    std::function<void(HistoryMerge&)> arrange;
    std::string error_start;
  };
  // The busy message quotes the limit in milliseconds, so this must use the same scale as
  // `migrate()`.
  auto const timeout_ms = std::to_string(Timings{}.scaled(0.02).lock_timeout.count());
  std::vector<Case> const cases = {
      {"a destination of mode 000",
       [](HistoryMerge& self) { ::chmod(self.destination().c_str(), 0); },
       "[file-lock] I/O error: "},
      {"a destination that is a folder",
       [](HistoryMerge& self) {
         // The file is swapped for a folder with something in it, which can't simply be replaced
         // by a merged file. "kept" shows afterwards that its content was left alone.
         stdfs::remove(self.destination());
         stdfs::create_directories(self.destination() / "kept");
       },
       "[file-lock] I/O error: "},
      {"a lock held by a live process",
       [](HistoryMerge& self) {
         // The owner token is that of the running test process, so the holder counts as alive and
         // the merge has to wait until its limit runs out.
         stdfs::create_directories(self.lock());
         write_text(self.lock() / "owner", fs::file_lock::our_owner_token() + "\n");
       },
       "[file-lock] File busy: could not acquire lock " + lock().string() + " within " +
           timeout_ms + "ms; retry"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(data_folder() / "cron_runs");
    std::string const before = record_line(10) + "\n";
    write_text(destination(), before);
    write_text(legacy(), record_line(11) + "\n");
    c.arrange(*this);
    // Mode 000 does not keep root out; the folder case shows the same refusal then.
    if (c.name.starts_with("a destination of mode") && ::access(destination().c_str(), R_OK) == 0)
      continue;
    LogCapture logs;
    ASSERT_TRUE(migrate());
    // Exactly one warning is expected, so a merge that is tried again must not log each attempt.
    auto const warned =
        logs.starting_with("[legacy-cron] run history migration failed old -> new: ");
    ASSERT_EQ(warned.size(), 1u);
    // Only the start is compared, because the system's own error text follows it.
    EXPECT_TRUE(
        warned.front()
            .substr(
                std::string_view("[legacy-cron] run history migration failed old -> new: ").size())
            .starts_with(c.error_start))
        << warned.front();
    EXPECT_EQ(logs.level_of("run history migration failed"), LogLevel::warn);
    EXPECT_TRUE(logs.contains("[legacy-cron] migrated 1 row(s) into TaskStore"));
    ::chmod(destination().c_str(), 0644);
    if (stdfs::is_directory(destination()))
      EXPECT_TRUE(stdfs::exists(destination() / "kept"));
    else
      EXPECT_EQ(read_text(destination()), before);
    // The legacy history stays whole, so nothing is lost by the failure.
    EXPECT_EQ(read_text(legacy()), record_line(11) + "\n");
    stdfs::remove_all(lock());
  }
}

// Merges two alternating legacy histories into one destination until killed, writing a byte
// to `progress` after each merge.
[[noreturn]] void merge_until_killed(int progress) {
  // Made inside the child, since a fork copies only the calling thread and a runtime taken from
  // the parent would have no workers.
  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  for (int round = 0;; ++round) {
    auto merged = runtime.block_on(
        migrate_cron_run_history(runtime, round % 2 == 0 ? "even" : "odd", "merged", Timings{}));
    // `_exit` skips the exit handlers and buffered output copied from the parent. The codes tell a
    // failed merge from a failed write.
    if (!merged) ::_exit(3);
    char const byte = 'm';
    // The byte goes out only after a merge has returned, so each one the parent reads stands for a
    // finished merge.
    if (::write(progress, &byte, 1) != 1) ::_exit(4);
  }
}

// Uses no fixture, because the fixture's runtime would already have threads running when the test
// forks.
TEST(HistoryMergeProcess, a_merge_killed_midway_leaves_the_old_history_or_the_new) {
  stdfs::remove_all(data_folder() / "cron_runs");
  // Each side alone fills the file; a merge then swaps most of it for the other side's lines.
  std::string even, odd;
  // "even" holds stamps 1000 to 1998 and "odd" 1001 to 1999, so no two stamps are equal. The
  // 200-character contents bring each file above 100,000 bytes, which gives a kill more writing to
  // land in.
  for (int n = 0; n < 500; ++n) {
    even += record_line(1000 + 2 * n, true, std::string(200, 'e')) + "\n";
    odd += record_line(1001 + 2 * n, false, std::string(200, 'o')) + "\n";
  }
  write_text(run_record_path("even"), even);
  write_text(run_record_path("odd"), odd);
  // The fixed seed repeats the same kill counts and pauses in each run, though where the kill
  // lands still depends on scheduling.
  std::mt19937 random(20261217);
  // At least one merge finishes before the kill, so there is a complete file to read even in the
  // first round.
  std::uniform_int_distribution<int> merges_before_kill(1, 6);
  std::uniform_int_distribution<int> pause_us(0, 20000);
  // The merged file is not removed between rounds, so each child goes on from what the killed one
  // before it left.
  for (int round = 0; round < 8; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    // Forked before this test starts a runtime of its own, so the child copies no workers.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      merge_until_killed(progress[1]);
    }
    ::close(progress[1]);
    int const wanted = merges_before_kill(random);
    for (int seen = 0; seen < wanted;) {
      pollfd ready{.fd = progress[0], .events = POLLIN, .revents = 0};
      // Waits at most 30 seconds for each byte, so a stuck child fails the test and does not hang
      // it.
      ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the merging child made no progress";
      char byte = 0;
      // The parent has closed its own write end, so if the child exits early the read gives 0 and
      // the check fails at once.
      ASSERT_EQ(::read(progress[0], &byte, 1), 1);
      ++seen;
    }
    // A pause of 0 to 20 ms moves the kill to an arbitrary point of a later merge.
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    // SIGKILL can't be caught, so the child gets no chance to clean up or finish a write.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // The file is read only once the child is gone, so nothing can still be changing it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);

    // Whole lines only, sorted, capped, ended by a line feed: a finished merge's content.
    std::string const text = read_text(run_record_path("merged"));
    // A missing file would read as empty and fail here too.
    ASSERT_TRUE(text.ends_with("\n")) << "round " << round;
    std::vector<std::int64_t> stamps;
    std::size_t start = 0;
    // Cuts the text at each line feed. The check above guarantees that nothing is left over after
    // the last one.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto const record = json::from_text<CronRunRecord>(text.substr(start, end - start));
      ASSERT_TRUE(record) << "round " << round << ": a torn line";
      stamps.push_back(record->ts);
    }
    // Either side alone already has 500 records and the cap is 500, so any finished merge leaves
    // exactly that many.
    EXPECT_EQ(stamps.size(), 500u);
    EXPECT_TRUE(std::ranges::is_sorted(stamps));
    // The dead child's lock does not keep the next merge out.
    stdfs::remove_all(stdfs::path(run_record_path("merged").string() + ".lock"));
  }
}

}  // namespace
}  // namespace quillop::cron_task

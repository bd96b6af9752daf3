// The memory gardener and molt configure over a real store and scheduler on a manual clock:
// creation, the unchanged test and its runtime rule, re-arming, the update of a changed job,
// disabling (every duplicate stopped), the refusals, and one configure per workspace at a time.

#include "memory_evolution/configure.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_store/task_docs.hpp"

namespace quillop::memory_evolution {
namespace {

using task_center::RecurringWindow;
using task_center::Task;
using task_center::TaskStatus;
using task_scheduler::control_testing::control_task;
using task_scheduler::control_testing::ControlFixture;
using Configured = std::expected<ConfigureMemoryEvolutionTasksResult, std::string>;

// This is 21:00 in Shanghai, the opening of the default window. The tests hand it out as a ready
// text, so no start time is calculated from the clock in this fixture.
constexpr std::string_view kFirstStart = "2026-01-08T13:00:00+00:00";
RecurringWindow const kDefaultWindow{.timezone = "Asia/Shanghai", .start = "21:00", .end = "09:00"};

class ConfigureTest : public ::testing::Test, protected ControlFixture {
 protected:
  std::string workspace() const { return workspace_.path().string(); }

  // The callback notes the interval it was asked about and returns first_start_ as it is when
  // called, not as it was when the request was built. It holds a pointer to the fixture, so the
  // request must not outlive the test.
  EvolutionRequest request(bool enabled) {
    EvolutionRequest request;
    request.agent_id = "agent-1";
    request.workspace_id = "ws-1";
    request.workspace_path = workspace();
    request.enabled = enabled;
    request.window = kDefaultWindow;
    request.first_start_at = [this](std::uint32_t interval) {
      intervals_.push_back(interval);
      return first_start_;
    };
    return request;
  }

  // Runs the coroutine to completion and returns its result, so stored state can be checked right
  // after the call.
  Configured configure(EvolutionRequest request) {
    return run(configure_memory_evolution_tasks(services(), std::move(request)));
  }
  EvolutionServices services() {
    EvolutionServices services;
    services.store = store_ptr();
    services.scheduler = scheduler_ptr();
    // Passed as a pointer to the fixture's own registry. Calls that get their services from here
    // share one set of locks, which the concurrency test depends on.
    services.configure_locks = &configure_locks_;
    // Records the workspace and finishes without suspending, so the lock guard is never held
    // across a suspension point.
    services.backfill = [this](std::string workspace) -> boost::asio::awaitable<void> {
      std::lock_guard lock(backfill_mutex_);
      backfilled_.push_back(std::move(workspace));
      co_return;
    };
    return services;
  }

  // Dereferences the lookup without a check, so the id must belong to a stored task.
  Task stored(std::string const& id) { return *run(store().get(id)); }
  // Lists tasks of every workspace and status, deleted ones included, without filtering by kind.
  // An empty result therefore means that the store holds no task at all.
  std::vector<Task> managed() {
    return run(store().list(task_center::TaskListFilter{.workspace_id = std::nullopt,
                                                        .status = std::nullopt,
                                                        .tag = std::nullopt,
                                                        .include_deleted = true,
                                                        .include_managed = true}));
  }
  // Opened in binary mode so that the text is compared byte for byte, line ends included.
  std::string task_md(std::string const& id) {
    std::ifstream in(*task_store::task_docs_dir(id) / "task.md", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A stored evolution task of the workspace, as another run left it.
  Task evolution_task(std::string id, std::string_view kind, TaskStatus status,
                      std::int64_t updated_at, std::string path = {}) {
    auto task = control_task(std::move(id), status);
    task.managed_kind = std::string(kind);
    // An empty path means the fixture's own workspace; the disabling test passes another one to
    // get a job that must be left alone.
    task.workspace_path = path.empty() ? workspace() : path;
    // The update time decides which of several jobs of one kind counts as the latest, so tests
    // with duplicates give them different values.
    task.updated_at = updated_at;
    return task;
  }
  // Searches the whole status history, because a job that was stopped and started again ends as
  // running and its final status hides the steps between. An entry without a message does not
  // match.
  static bool has_move(Task const& task, TaskStatus to, std::string_view message) {
    return std::ranges::any_of(task.status_history, [&](auto const& entry) {
      return entry.to == to && entry.message == std::optional<std::string>(message);
    });
  }

  test_support::ScratchDir workspace_;
  // Captures from the construction of the fixture, so lines logged while a test opens its store
  // are included.
  test_support::LogCapture log_;
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry configure_locks_;
  // Tests change this between two configures to see whether a stored start is kept or replaced by
  // a fresh one.
  std::string first_start_ = std::string(kFirstStart);
  // Intervals in the order in which configure asked for a start time.
  std::vector<std::uint32_t> intervals_;
  // Guards backfilled_, which the coroutine fills while it is driven by the fixture.
  std::mutex backfill_mutex_;
  std::vector<std::string> backfilled_;
};

TEST_F(ConfigureTest, enabling_creates_both_jobs_as_running_armed_hidden_tasks) {
  open({});
  auto result = configure(request(true));
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->gardener_task_id && result->molt_task_id);
  EXPECT_EQ(boost::json::serialize(to_json(*result)),
            "{\"enabled\":true,\"gardenerTaskId\":\"" + *result->gardener_task_id +
                "\",\"moltTaskId\":\"" + *result->molt_task_id + "\"}");

  struct Expected {
    std::string id;
    std::string kind, name, skill;
    std::uint32_t interval;
  };
  // The intervals are in minutes: 4320 is 3 * 24 * 60, three days, and 20160 is 14 * 24 * 60, two
  // weeks. Everything else is expected to be the same for both jobs apart from the kind, name and
  // skill.
  for (auto const& expected :
       {Expected{*result->gardener_task_id, "memory_gardener", "Memory Gardener",
                 "quillop-memory-gardener", 4320},
        Expected{*result->molt_task_id, "memory_molt", "Memory Molt", "quillop-memory-molt",
                 20160}}) {
    SCOPED_TRACE(expected.kind);
    auto const task = stored(expected.id);
    EXPECT_EQ(task.status, TaskStatus::running);
    // The running status is a stored value; this asks the scheduler itself whether it has the task
    // armed.
    EXPECT_TRUE(run(scheduler().is_armed(expected.id)));
    EXPECT_EQ(task.name, expected.name);
    EXPECT_EQ(task.executor, task_center::TaskExecutor::agent);
    EXPECT_EQ(task.description, std::optional<std::string>(kEvolutionTaskDescription));
    EXPECT_EQ(task.workspace_id, "ws-1");
    EXPECT_EQ(task.workspace_path, workspace());
    EXPECT_EQ(task.execution_mode, task_center::TaskExecutionMode::recurring);
    EXPECT_EQ(task.run_mode, std::optional(task_center::TaskRunMode::new_session));
    // Neither an execution limit nor a deadline is set and the AI may not end the task, so no end
    // condition finishes the recurring job.
    EXPECT_EQ(task.end_conditions,
              std::optional(task_center::TaskEndConditions{std::nullopt, std::nullopt, false}));
    EXPECT_EQ(task.interval_minutes, std::optional(expected.interval));
    EXPECT_EQ(task.start_at, std::optional<std::string>(kFirstStart));
    EXPECT_EQ(task.recurring_window, std::optional(kDefaultWindow));
    EXPECT_EQ(task.managed_kind, std::optional(expected.kind));
    EXPECT_EQ(task.tags, (std::vector<std::string>{"system", "memory", "evo"}));
    // These must be absent, not merely empty, because the request named no runtime, model or
    // servers and the schedule rests on the interval instead of a cron expression.
    EXPECT_FALSE(task.runtime || task.runtime_config || task.mcp_enabled_servers || task.model ||
                 task.cron_expression || task.trigger || task.notification);
    // The prompt is compared in full, with the skill name and the workspace path filled in. Later
    // configures compare the stored prompt too, so a change in its wording makes existing jobs
    // count as changed.
    EXPECT_EQ(task_md(expected.id),
              "Use the " + expected.skill +
                  " skill to maintain long-term memory for this workspace.\n\nWorkspace: `" +
                  workspace() +
                  "`\n\nConstraints:\n- Only inspect and edit memory-related files unless the "
                  "skill explicitly requires a small supporting read.\n- If this workspace is a "
                  "git repository, commit only the memory-related files changed by this run.\n- "
                  "Do not push.\n- If required memory substrate files are missing, create them "
                  "from the Quillop defaults before continuing.");
  }
  // One start time is requested per job, the gardener's before the molt's.
  EXPECT_EQ(intervals_, (std::vector<std::uint32_t>{4320, 20160}));
  // Enabling also prepares the workspace: the rules folder is not there beforehand, since the
  // scratch folder is not filled by this test.
  EXPECT_TRUE(std::filesystem::is_directory(workspace_.path() / ".claude" / "rules"));
  // The backfill runs once for the workspace, not once per job.
  EXPECT_EQ(backfilled_, std::vector<std::string>{workspace()});
  EXPECT_TRUE(log_.contains("[memory-evolution] ensured managed tasks for agent agent-1: gardener=" +
                            *result->gardener_task_id + ", molt=" + *result->molt_task_id));
}

TEST_F(ConfigureTest, a_second_enable_with_the_same_settings_only_rearms) {
  open({});
  auto first = configure(request(true));
  ASSERT_TRUE(first) << first.error();
  // Snapshots of both tasks as stored, to be compared whole after the second configure.
  auto const gardener = stored(*first->gardener_task_id);
  auto const molt = stored(*first->molt_task_id);
  // A fresh start time would be different: the stored one must be kept.
  first_start_ = "2026-02-01T13:00:00+00:00";

  auto second = configure(request(true));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->gardener_task_id, first->gardener_task_id);
  EXPECT_EQ(second->molt_task_id, first->molt_task_id);
  // Comparing the whole task covers more than the start time: with equal settings configure must
  // not stop, update or restart the job.
  EXPECT_EQ(stored(gardener.id), gardener);
  EXPECT_EQ(stored(molt.id), molt);
  // Leaving the record alone does not mean skipping the scheduler: the job must still be armed
  // after the call.
  EXPECT_TRUE(run(scheduler().is_armed(gardener.id)));
  EXPECT_EQ(managed().size(), 2u);
}

TEST_F(ConfigureTest, disabling_stops_every_job_of_the_workspace_and_leaves_others) {
  // Two running gardeners, one molt, one gardener that was never started and one in another
  // workspace. Together they separate what disabling must touch from what it must leave.
  open({evolution_task("g-new", kGardenerKind, TaskStatus::running, 3'000),
        evolution_task("g-old", kGardenerKind, TaskStatus::running, 2'000),
        evolution_task("m-1", kMoltKind, TaskStatus::running, 2'500),
        evolution_task("g-todo", kGardenerKind, TaskStatus::todo, 1'500),
        evolution_task("g-else", kGardenerKind, TaskStatus::running, 4'000, "/work/elsewhere")});
  auto result = configure(request(false));
  ASSERT_TRUE(result) << result.error();
  // The ids are null although jobs exist and have just been stopped, so a caller cannot learn from
  // this answer which tasks were affected.
  EXPECT_EQ(boost::json::serialize(to_json(*result)),
            "{\"enabled\":false,\"gardenerTaskId\":null,\"moltTaskId\":null}");
  // The older duplicate g-old is in the list as well: disabling stops every running job of the
  // workspace, while enabling works with the latest of each kind.
  for (auto const* id : {"g-new", "g-old", "m-1"}) {
    SCOPED_TRACE(id);
    auto const task = stored(id);
    EXPECT_EQ(task.status, TaskStatus::stopped);
    EXPECT_TRUE(has_move(task, TaskStatus::stopped, "memory evolution disabled"));
    EXPECT_FALSE(task.deleted);
  }
  EXPECT_EQ(stored("g-todo").status, TaskStatus::todo);
  EXPECT_EQ(stored("g-else").status, TaskStatus::running);
  // The backfill runs on disabling too, so it does not depend on the enabled flag.
  EXPECT_EQ(backfilled_, std::vector<std::string>{workspace()});
  EXPECT_FALSE(log_.contains("[memory-evolution] ensured"));
}

TEST_F(ConfigureTest, disabling_without_jobs_neither_validates_nor_creates) {
  open({});
  auto disabled = request(false);
  // Enabling refuses this path, as the next test shows. Disabling accepts it, so jobs can still be
  // switched off after their workspace folder has gone.
  disabled.workspace_path = (workspace_.path() / "missing").string();
  auto result = configure(std::move(disabled));
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->enabled || result->gardener_task_id || result->molt_task_id);
  EXPECT_TRUE(managed().empty());
}

TEST_F(ConfigureTest, refusals_leave_every_task_untouched) {
  open({});
  auto missing = request(true);
  missing.workspace_path = (workspace_.path() / "missing").string();
  auto refused = configure(std::move(missing));
  ASSERT_FALSE(refused);
  // Looks for part of the message, so the text around it may change without breaking the test.
  EXPECT_NE(refused.error().find("Workspace path is not a directory or does not exist"),
            std::string::npos)
      << refused.error();
  EXPECT_TRUE(managed().empty());
  // The path is checked before the backfill, so a refused request leaves no trace there either.
  EXPECT_TRUE(backfilled_.empty());

  for (bool enabled : {true, false}) {
    // The local variable hides the method of the same name, hence the explicit this. Resetting the
    // store affects this copy alone; the fixture keeps its own pointer.
    auto services = this->services();
    services.store.reset();
    auto result = run(configure_memory_evolution_tasks(services, request(enabled)));
    // The missing store is reported for enabling and disabling alike, with the same text.
    EXPECT_EQ(result, Configured(std::unexpected("task store not initialized")));
  }
}

TEST_F(ConfigureTest, a_changed_window_stops_a_running_job_then_updates_and_rearms_it) {
  open({});
  auto first = configure(request(true));
  ASSERT_TRUE(first) << first.error();
  // Differs from the stored start, so the check below can tell a recalculated start from a kept
  // one.
  first_start_ = "2026-01-09T01:00:00+00:00";
  auto changed = request(true);
  changed.window = RecurringWindow{.timezone = "Europe/Berlin", .start = "02:00", .end = "05:00"};
  auto second = configure(std::move(changed));
  ASSERT_TRUE(second) << second.error();
  auto const gardener = stored(*second->gardener_task_id);
  // The stored start belonged to the old window, so it is replaced when the window changes.
  EXPECT_EQ(gardener.start_at, std::optional<std::string>("2026-01-09T01:00:00+00:00"));
  EXPECT_EQ(gardener.recurring_window->timezone, "Europe/Berlin");
  EXPECT_TRUE(
      has_move(gardener, TaskStatus::stopped, "memory evolution settings changed; re-arming"));
  EXPECT_TRUE(has_move(gardener, TaskStatus::todo, "memory evolution enabled"));
  EXPECT_EQ(gardener.status, TaskStatus::running);
  EXPECT_TRUE(run(scheduler().is_armed(gardener.id)));
}

// The start time an update keeps or recomputes, by what the stored job holds.
TEST(ConfigureStartTime, kept_only_for_the_same_window_and_a_readable_stored_start) {
  // Each case varies what the stored job holds, while the request keeps the default window
  // throughout.
  struct Case {
    char const* name;
    std::string stored_start;
    RecurringWindow stored_window;
    std::string expected;
  };
  // Differs from the requested window in zone, start and end, so the stored start must be dropped
  // even though its text is readable.
  RecurringWindow const other{.timezone = "UTC", .start = "01:00", .end = "02:00"};
  std::string const fresh = "2026-03-01T13:00:00+00:00";
  // The first case also shows that surrounding spaces are trimmed and that the text is otherwise
  // kept: it still ends in Z and is not rewritten with +00:00. In the second case "soon" cannot be
  // read as a time, so the fresh start is used even though the window is the same.
  for (auto const& c : std::vector<Case>{
           {"same window, valid start", "  2026-01-02T03:04:05Z ", kDefaultWindow,
            "2026-01-02T03:04:05Z"},
           {"same window, unreadable start", "soon", kDefaultWindow, fresh},
           {"changed window, valid start", "2026-01-02T03:04:05Z", other, fresh}}) {
    SCOPED_TRACE(c.name);
    // Created inside the loop so that each case begins with a store holding just its own task.
    ControlFixture fixture;
    test_support::ScratchDir workspace;
    // A stopped job can be updated straight away, without the stop that a running one needs first.
    auto task = control_task("g-1", TaskStatus::stopped);
    task.managed_kind = std::string(kGardenerKind);
    task.workspace_path = workspace.path().string();
    task.start_at = c.stored_start;
    task.recurring_window = c.stored_window;
    fixture.open({task});
    EvolutionRequest request;
    request.agent_id = "a";
    request.workspace_id = "ws-1";
    request.workspace_path = workspace.path().string();
    request.enabled = true;
    // The stored job is expected to have another runtime, so it counts as changed and the update
    // path is taken. The check of the runtime at the end confirms that the update was applied.
    request.runtime = "other-runtime";
    request.window = kDefaultWindow;
    request.first_start_at = [&](std::uint32_t) { return fresh; };
    // The first job in the list is the gardener, matching the kind given to the stored task.
    auto spec = evolution_jobs(request.workspace_path)[0];
    // Calls the reconcile step directly, without the path check, locking and backfill that
    // surround it in a full configure.
    auto reconciled = fixture.run(reconcile_existing_job(fixture.store(), fixture.scheduler(),
                                                         task, request, spec));
    ASSERT_TRUE(reconciled) << reconciled.error();
    EXPECT_EQ(reconciled->start_at, std::optional(c.expected));
    EXPECT_EQ(reconciled->runtime, std::optional<std::string>("other-runtime"));
  }
}

// The stored job exactly as the request wants it, and every way it can differ.
TEST(ConfigureUnchanged, each_of_the_fifteen_conditions_alone_makes_the_job_changed) {
  EvolutionRequest request;
  request.workspace_path = "/w";
  request.window = kDefaultWindow;
  // Two names in a fixed order, so that a case below can swap them and show that order counts.
  request.mcp_enabled_servers = std::vector<std::string>{"a", "b"};
  auto const spec = evolution_jobs("/w")[0];
  std::string const start = "2026-01-08T13:00:00+00:00";
  Task base;
  base.id = "g";
  base.name = spec.name;
  base.description = std::string(kEvolutionTaskDescription);
  base.execution_mode = task_center::TaskExecutionMode::recurring;
  base.run_mode = task_center::TaskRunMode::new_session;
  base.end_conditions = task_center::TaskEndConditions{std::nullopt, std::nullopt, false};
  base.interval_minutes = spec.interval_minutes;
  base.start_at = start;
  base.recurring_window = kDefaultWindow;
  base.mcp_enabled_servers = request.mcp_enabled_servers;
  base.tags = {"system", "memory", "evo"};
  std::optional<std::string> const prompt = spec.prompt;
  // The starting point must count as unchanged. Otherwise the checks below could all pass because
  // of some unrelated difference and would say nothing about the field they alter.
  ASSERT_TRUE(job_unchanged(base, request, spec, start, prompt));

  // Fields outside the test.
  auto outside = base;
  outside.status = TaskStatus::blocked;
  // Status, workspace and notification take no part in the comparison, so a difference in them
  // must not cause an update.
  outside.workspace_id = "other";
  outside.workspace_path = "/elsewhere";
  outside.notification = task_center::NotificationConfig{};
  EXPECT_TRUE(job_unchanged(outside, request, spec, start, prompt));

  struct Case {
    char const* name;
    std::function<void(Task&)> change;
  };
  // Each case alters one thing on a copy of the matching job. Optional fields are tried both as
  // absent and as different where both can happen, and lists are tried in another order. The start
  // case moves by a single second, so starts are not compared with a tolerance.
  for (auto const& c : std::vector<Case>{
           {"name", [](Task& t) { t.name = "Gardener"; }},
           {"description absent", [](Task& t) { t.description.reset(); }},
           {"description", [](Task& t) { t.description = "x"; }},
           {"execution mode", [](Task& t) { t.execution_mode = task_center::TaskExecutionMode::once; }},
           {"run mode", [](Task& t) { t.run_mode = task_center::TaskRunMode::single_session; }},
           {"end conditions absent", [](Task& t) { t.end_conditions.reset(); }},
           {"ai may exit", [](Task& t) { t.end_conditions->ai_can_exit = true; }},
           {"maximum", [](Task& t) { t.end_conditions->max_executions = 3; }},
           {"deadline", [](Task& t) { t.end_conditions->deadline = 5; }},
           {"interval", [](Task& t) { t.interval_minutes = 60; }},
           {"interval absent", [](Task& t) { t.interval_minutes.reset(); }},
           {"cron expression", [](Task& t) { t.cron_expression = "* * * * *"; }},
           {"cron zone", [](Task& t) { t.cron_timezone = "UTC"; }},
           {"start", [](Task& t) { t.start_at = "2026-01-08T13:00:01+00:00"; }},
           {"start absent", [](Task& t) { t.start_at.reset(); }},
           {"window end", [](Task& t) { t.recurring_window->end = "08:00"; }},
           {"window absent", [](Task& t) { t.recurring_window.reset(); }},
           {"dispatch at", [](Task& t) { t.dispatch_at = 1; }},
           {"model", [](Task& t) { t.model = "m"; }},
           {"provider", [](Task& t) { t.provider_id = "p"; }},
           {"permission mode", [](Task& t) { t.permission_mode = "plan"; }},
           {"mcp order", [](Task& t) { t.mcp_enabled_servers = std::vector<std::string>{"b", "a"}; }},
           {"mcp absent", [](Task& t) { t.mcp_enabled_servers.reset(); }},
           {"runtime", [](Task& t) { t.runtime = "r"; }},
           {"preselected session", [](Task& t) { t.preselected_session_id = "s"; }},
           {"tags order", [](Task& t) { t.tags = {"memory", "system", "evo"}; }},
           {"tags extra", [](Task& t) { t.tags.push_back("x"); }},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh copy in each round keeps one change from carrying over into the next case. The
    // changes that reach into end_conditions and recurring_window rely on the starting job having
    // both.
    auto task = base;
    c.change(task);
    EXPECT_FALSE(job_unchanged(task, request, spec, start, prompt));
  }
  // The prompt is passed in separately from the task. A missing one counts as changed, and so does
  // a single added line end.
  EXPECT_FALSE(job_unchanged(base, request, spec, start, std::nullopt));
  EXPECT_FALSE(job_unchanged(base, request, spec, start, spec.prompt + "\n"));
}

TEST(ConfigureUnchanged, runtime_rule_matches_what_the_update_would_change) {
  struct Case {
    char const* name;
    std::optional<std::string> stored_runtime;
    std::optional<boost::json::value> stored_config;
    std::optional<std::string> requested_runtime;
    std::optional<boost::json::value> requested_config;
    // True when an update with the request would alter the stored runtime or its configuration.
    bool differs;
  };
  // The same numbers in another order, which JSON arrays treat as different values.
  boost::json::value const a = boost::json::parse(R"({"k":[1,2]})");
  boost::json::value const b = boost::json::parse(R"({"k":[2,1]})");
  // An absent requested configuration means different things. With the same runtime named on both
  // sides it keeps the stored one, so r with a against r alone is no difference. With no runtime
  // on either side the configurations must be equal, so a stored one without a requested one does
  // differ.
  for (auto const& c : std::vector<Case>{
           {"both absent", {}, {}, {}, {}, false},
           {"only stored", "r", {}, {}, {}, true},
           {"only requested", {}, {}, "r", {}, true},
           {"unequal", "r", {}, "s", {}, true},
           {"no runtime, configs equal", {}, a, {}, a, false},
           {"no runtime, stored config only", {}, a, {}, {}, true},
           {"no runtime, requested config only", {}, {}, {}, a, true},
           {"same runtime, stored config kept", "r", a, "r", {}, false},
           {"same runtime, config added", "r", {}, "r", a, true},
           {"same runtime, config changed", "r", a, "r", b, true},
           {"same runtime, same config", "r", a, "r", a, false},
       }) {
    SCOPED_TRACE(c.name);
    // Everything but the runtime and its configuration keeps its default on both sides, so the
    // result depends on these four values.
    Task task;
    task.runtime = c.stored_runtime;
    task.runtime_config = c.stored_config;
    EvolutionRequest request;
    request.runtime = c.requested_runtime;
    request.runtime_config = c.requested_config;
    EXPECT_EQ(runtime_differs(task, request), c.differs);
  }
}

TEST_F(ConfigureTest, a_stopped_job_is_updated_moved_to_todo_and_run) {
  // The stored job carries no evolution settings of its own beyond kind and path, so configure has
  // to fill in the schedule and the prompt.
  open({evolution_task("g-1", kGardenerKind, TaskStatus::stopped, 2'000)});
  auto result = configure(request(true));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->gardener_task_id, std::optional<std::string>("g-1"));
  auto const gardener = stored("g-1");
  EXPECT_EQ(gardener.status, TaskStatus::running);
  EXPECT_TRUE(has_move(gardener, TaskStatus::todo, "memory evolution enabled"));
  EXPECT_EQ(gardener.interval_minutes, std::optional<std::uint32_t>(4320));
  // The update writes the task document as well as the record, so the next run reads the current
  // prompt.
  EXPECT_EQ(task_md("g-1"), evolution_jobs(workspace())[0].prompt);
}

TEST_F(ConfigureTest, with_two_gardeners_only_the_latest_is_reconciled_and_a_slash_finds_it) {
  // Both gardeners belong to the workspace; g-new has the later update time, 3000 against 2000,
  // and is the one to be picked.
  open({evolution_task("g-new", kGardenerKind, TaskStatus::stopped, 3'000),
        evolution_task("g-old", kGardenerKind, TaskStatus::stopped, 2'000)});
  // Taken before configure so that the older job can be compared whole afterwards.
  auto const old_before = stored("g-old");
  auto with_slash = request(true);
  with_slash.workspace_path = workspace() + "/";
  auto result = configure(std::move(with_slash));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->gardener_task_id, std::optional<std::string>("g-new"));
  // Enabling neither updates nor deletes the older duplicate; it stays in the store as it was.
  EXPECT_EQ(stored("g-old"), old_before);
  // Matching ignores the trailing slash, but the prompt is built from the path as the request
  // wrote it, slash included.
  EXPECT_EQ(task_md("g-new"), evolution_jobs(workspace() + "/")[0].prompt);
}

TEST_F(ConfigureTest, concurrent_enables_of_one_workspace_create_each_job_once) {
  open({});
  // Both configures are started before either result is awaited, so they can overlap. They share
  // the fixture's lock registry, which makes one wait for the other.
  auto one = start(configure_memory_evolution_tasks(services(), request(true)));
  auto two = start(configure_memory_evolution_tasks(services(), request(true)));
  auto first = one.get();
  auto second = two.get();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // The later call must find the jobs that the earlier one created and return the same ids.
  EXPECT_EQ(first->gardener_task_id, second->gardener_task_id);
  EXPECT_EQ(first->molt_task_id, second->molt_task_id);
  // Two tasks, one of each kind. Without the lock per workspace, both calls could see an empty
  // store and create four.
  EXPECT_EQ(managed().size(), 2u);
}

}  // namespace
}  // namespace quillop::memory_evolution

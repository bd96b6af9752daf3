/*
 * These tests drive the store's edit operation end to end: a harness writes a tasks file, opens a
 * store on it, runs one update coroutine to completion and compares what comes back with what the
 * store serves and what lies on disk. Two tables carry the bulk, one for edits that succeed and
 * one for requests that are refused. The tests after them cover what an edit touches besides the
 * task record: the task.md document, the trigger state file and the locks. Several of them make
 * one file operation fail on purpose, to pin down which step runs before the commit and which
 * after it.
 */
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/store_support.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::task_store::update_tests {
namespace {

using task_center::AlwaysDetector;
using task_center::CommandDetector;
using task_center::NotificationConfig;
using task_center::RecurringWindow;
using task_center::Task;
using task_center::TaskDispatchOrigin;
using task_center::TaskEndConditions;
using task_center::TaskExecutionMode;
using task_center::TaskExecutionState;
using task_center::TaskExecutor;
using task_center::TaskOpError;
using task_center::TaskRunMode;
using task_center::TaskStatus;
using task_center::TaskTrigger;
using task_center::TaskUpdateInput;
using testing::make_task;
using testing::StoreHarness;

// Builds a trigger with a command detector. The trigger state rules below depend on this kind of
// detector, not on which executable it runs, so the default serves wherever the command itself is
// of no interest; a blank executable gives a trigger that validation refuses.
TaskTrigger command_trigger(std::string executable = "true") {
  CommandDetector detector;
  detector.command.executable = std::move(executable);
  TaskTrigger trigger;
  trigger.detector = std::move(detector);
  return trigger;
}

// An empty optional means that the limit is not set, so a test can tell a dropped deadline from
// one that was kept.
TaskEndConditions end_conditions(std::optional<std::int64_t> deadline,
                                 std::optional<std::uint32_t> max_executions,
                                 bool ai_can_exit = true) {
  TaskEndConditions conditions;
  conditions.deadline = deadline;
  conditions.max_executions = max_executions;
  conditions.ai_can_exit = ai_can_exit;
  return conditions;
}

NotificationConfig silent() {
  NotificationConfig config;
  config.desktop = false;
  return config;
}

// A request for `id` with what `fill` sets.
TaskUpdateInput request(std::string id, std::function<void(TaskUpdateInput&)> const& fill) {
  TaskUpdateInput input;
  input.id = std::move(id);
  // `fill` runs after the id is set, so a case can replace the id too; the unknown-id and empty-id
  // refusals rely on this order.
  fill(input);
  return input;
}

// A recurring cron task with every schedule setting filled, so that each rule shows what it
// clears and what it keeps.
Task cron_task(std::string id) {
  Task task = make_task(std::move(id));
  task.execution_mode = TaskExecutionMode::recurring;
  task.cron_expression = "0 9 * * *";
  task.cron_timezone = "Europe/Paris";
  return task;
}

// The path comes from the id alone and not from the harness, so the tests that use documents each
// have their own task id and remove the folder themselves at the end.
std::filesystem::path docs_of(std::string const& id) {
  auto folder = task_docs_dir(id);
  EXPECT_TRUE(folder.has_value()) << folder.error();
  return *folder;
}

// One edit that must succeed. `stored` shapes the task before the store opens, `request` fills the
// update, and `expected` describes the difference alone. Because it is applied to a copy of the
// stored task, a field it does not mention must come through unchanged, so an unwanted side effect
// fails the case as well.
struct EditCase {
  std::string name;
  std::function<void(Task&)> stored;
  std::function<void(TaskUpdateInput&)> request;
  std::function<void(Task&)> expected;  // applied to the stored task; updatedAt is set apart
};

TEST(TaskUpdate, applies_each_field_rule_to_the_stored_task) {
  auto const none = [](Task&) {};
  std::vector<EditCase> const cases = {
      {"only the id changes only updatedAt", none, [](TaskUpdateInput&) {}, none},
      {"name is stored as sent", none, [](auto& in) { in.name = "  New name "; },
       [](Task& t) { t.name = "  New name "; }},
      {"executor", none, [](auto& in) { in.executor = TaskExecutor::agent; },
       [](Task& t) { t.executor = TaskExecutor::agent; }},
      {"empty description is kept empty", [](Task& t) { t.description = "old"; },
       [](auto& in) { in.description = ""; }, [](Task& t) { t.description = ""; }},
      {"run mode", [](Task& t) { t.execution_mode = TaskExecutionMode::recurring; },
       [](auto& in) { in.run_mode = TaskRunMode::new_session; },
       [](Task& t) { t.run_mode = TaskRunMode::new_session; }},
      {"end conditions replace whole",
       [](Task& t) {
         // The task is recurring here because a once task loses its end conditions. The stored
         // deadline of 5 is gone afterwards although the request does not mention a deadline: the
         // block is replaced and not merged field by field.
         t.execution_mode = TaskExecutionMode::recurring;
         t.end_conditions = end_conditions(5, 2);
       },
       [](auto& in) { in.end_conditions = end_conditions(std::nullopt, 7, false); },
       [](Task& t) { t.end_conditions = end_conditions(std::nullopt, 7, false); }},
      {"interval alone clears the cron expression and zone", [](Task& t) { t = cron_task(t.id); },
       [](auto& in) {
         // The request sends a zone together with the interval, yet the expected task has none.
         // Without a cron expression the interval wins, and it takes away both the stored
         // Europe/Paris and the Asia/Tokyo that was just sent.
         in.interval_minutes = 15;
         in.cron_timezone = "Asia/Tokyo";
       },
       [](Task& t) {
         t.interval_minutes = 15;
         t.cron_expression.reset();
         t.cron_timezone.reset();
       }},
      {"a blank cron expression clears only the expression",
       [](Task& t) {
         // Interval, start and window are filled in to show that a blank expression leaves them
         // alone, and the zone too. A real expression, as in the next case, does remove the
         // interval and the window.
         t = cron_task(t.id);
         t.interval_minutes = 30;
         t.start_at = "2030-01-01T00:00:00Z";
         t.recurring_window = RecurringWindow{"UTC", "08:00", "18:00"};
       },
       [](auto& in) { in.cron_expression = "   "; }, [](Task& t) { t.cron_expression.reset(); }},
      {"a cron expression wins over an interval of the same request; a start stays",
       [](Task& t) {
         t.execution_mode = TaskExecutionMode::recurring;
         t.interval_minutes = 30;
         t.recurring_window = RecurringWindow{"UTC", "08:00", "18:00"};
       },
       [](auto& in) {
         // Both schedules arrive at once. Neither the stored interval of 30 nor the sent 10
         // survives, and the recurring window goes with them, while the start time of the same
         // request is kept because it can go together with a cron expression.
         in.interval_minutes = 10;
         in.cron_expression = "*/5 * * * *";
         in.start_at = "2030-01-01T00:00:00Z";
       },
       [](Task& t) {
         t.interval_minutes.reset();
         t.recurring_window.reset();
         t.cron_expression = "*/5 * * * *";
         t.start_at = "2030-01-01T00:00:00Z";
       }},
      {"blank zone and start clear them",
       [](Task& t) {
         t = cron_task(t.id);
         t.start_at = "2030-01-01T00:00:00Z";
       },
       [](auto& in) {
         in.cron_timezone = "";
         in.start_at = " ";
       },
       [](Task& t) {
         t.cron_timezone.reset();
         t.start_at.reset();
       }},
      {"recurring window", [](Task& t) { t.execution_mode = TaskExecutionMode::recurring; },
       [](auto& in) {
         in.recurring_window = RecurringWindow{"UTC", "01:00", "02:00"};
       },
       [](Task& t) {
         t.recurring_window = RecurringWindow{"UTC", "01:00", "02:00"};
       }},
      {"dispatch time of a scheduled task",
       [](Task& t) { t.execution_mode = TaskExecutionMode::scheduled; },
       [](auto& in) { in.dispatch_at = 42; }, [](Task& t) { t.dispatch_at = 42; }},
      {"trigger", none, [](auto& in) { in.trigger = TaskTrigger{}; },
       [](Task& t) { t.trigger = TaskTrigger{}; }},
      {"clear trigger", [](Task& t) { t.trigger = TaskTrigger{}; },
       [](auto& in) { in.clear_trigger = true; }, [](Task& t) { t.trigger.reset(); }},
      {"provider and model pin the built-in runtime", none,
       [](auto& in) {
         // The request names no runtime, but the edited task gets "builtin": choosing a provider
         // decides the runtime as well.
         in.provider_id = "p1";
         in.model = "m1";
       },
       [](Task& t) {
         t.provider_id = "p1";
         t.model = "m1";
         t.runtime = "builtin";
       }},
      {"blank model and provider clear them",
       [](Task& t) {
         t.provider_id = "p1";
         t.model = "m1";
         t.runtime = "builtin";
       },
       [](auto& in) {
         // Blank text clears the two fields, whether it is empty or a space. The runtime stays
         // "builtin", since clearing the provider does not undo the pin made earlier.
         in.provider_id = " ";
         in.model = "";
       },
       [](Task& t) {
         t.provider_id.reset();
         t.model.reset();
       }},
      {"clearing the provider also drops a model of the same request",
       [](Task& t) {
         t.provider_id = "p1";
         t.model = "m1";
       },
       [](auto& in) {
         // An empty provider id beside the clear flag does not count as a conflict, whereas one of
         // two spaces does, as the refusal table shows. The clear also beats the model "m2" sent
         // with it, so no model is left without a provider.
         in.clear_provider_override = true;
         in.provider_id = "";
         in.model = "m2";
       },
       [](Task& t) {
         t.provider_id.reset();
         t.model.reset();
       }},
      {"permission mode and preselected session, blank clears",
       [](Task& t) { t.permission_mode = "plan"; },
       [](auto& in) {
         // A lone tab is blank too, so the stored mode is cleared and the tab is not saved as a
         // value.
         in.permission_mode = "\t";
         in.preselected_session_id = "s1";
       },
       [](Task& t) {
         t.permission_mode.reset();
         t.preselected_session_id = "s1";
       }},
      {"blank preselected session clears it", [](Task& t) { t.preselected_session_id = "s1"; },
       [](auto& in) { in.preselected_session_id = ""; },
       [](Task& t) { t.preselected_session_id.reset(); }},
      {"empty runtime is stored and config replaced", none,
       [](auto& in) {
         // Unlike the provider, model and permission mode, an empty runtime is a value of its own:
         // it is stored as "" and does not reset the field.
         in.runtime = "";
         in.runtime_config = boost::json::value{{"k", 1}};
       },
       [](Task& t) {
         t.runtime = "";
         t.runtime_config = boost::json::value{{"k", 1}};
       }},
      {"clearing the runtime drops values of the same request, then the provider pins it",
       [](Task& t) {
         t.provider_id = "p1";
         t.model = "m1";
         t.runtime = "claude";
       },
       [](auto& in) {
         // Two steps show here. The clear flag drops the stored "claude" and also the "codex" and
         // config sent with it; then the provider p1, still on the task, sets the runtime to
         // "builtin". Were the order reversed, the runtime would end up empty.
         in.runtime = "codex";
         in.runtime_config = boost::json::value{{"k", 1}};
         in.clear_runtime_override = true;
       },
       [](Task& t) { t.runtime = "builtin"; }},
      {"mcp servers replace the list",
       [](Task& t) { t.mcp_enabled_servers = std::vector<std::string>{"a"}; },
       [](auto& in) {
         in.mcp_enabled_servers = std::vector<std::string>{"b", "c"};
       },
       [](Task& t) {
         t.mcp_enabled_servers = std::vector<std::string>{"b", "c"};
       }},
      {"clear mcp", [](Task& t) { t.mcp_enabled_servers = std::vector<std::string>{"a"}; },
       [](auto& in) { in.clear_mcp_override = true; },
       [](Task& t) { t.mcp_enabled_servers.reset(); }},
      {"tags, notification and worktree mode", [](Task& t) { t.tags = {"x"}; },
       [](auto& in) {
         in.tags = std::vector<std::string>{"y", "z"};
         in.notification = silent();
         in.worktree_mode = true;
       },
       [](Task& t) {
         t.tags = {"y", "z"};
         t.notification = silent();
         t.worktree_mode = true;
       }},
      {"once clears the run settings and schedule, also those sent now",
       [](Task& t) {
         t = cron_task(t.id);
         t.run_mode = TaskRunMode::single_session;
         t.end_conditions = end_conditions(std::nullopt, 3);
         t.dispatch_at = 9;
       },
       [](auto& in) {
         // The mode rule runs on the merged task, so the interval, dispatch time and start sent in
         // this same request are dropped just like the stored cron settings and the stored
         // dispatch time of 9.
         in.execution_mode = TaskExecutionMode::once;
         in.interval_minutes = 5;
         in.dispatch_at = 10;
         in.start_at = "2030-01-01T00:00:00Z";
       },
       [](Task& t) {
         t.execution_mode = TaskExecutionMode::once;
         t.run_mode.reset();
         t.end_conditions.reset();
         t.cron_expression.reset();
         t.cron_timezone.reset();
         t.dispatch_at.reset();
       }},
      {"scheduled drops the deadline and keeps the other end conditions",
       [](Task& t) {
         // A deadline of 99 goes while the limit of 3 executions stays, so the end conditions are
         // trimmed here and not removed as they are for a once task.
         t = cron_task(t.id);
         t.end_conditions = end_conditions(99, 3);
       },
       [](auto& in) { in.execution_mode = TaskExecutionMode::scheduled; },
       [](Task& t) {
         t.execution_mode = TaskExecutionMode::scheduled;
         t.cron_expression.reset();
         t.cron_timezone.reset();
         t.end_conditions = end_conditions(std::nullopt, 3);
       }},
      {"recurring drops a dispatch time", [](Task& t) { t.dispatch_at = 7; },
       [](auto& in) { in.execution_mode = TaskExecutionMode::recurring; },
       [](Task& t) {
         t.execution_mode = TaskExecutionMode::recurring;
         t.dispatch_at.reset();
       }},
      {"a stored loop task loses its dispatch time, start and window",
       [](Task& t) {
         // The request is empty, so the mode rules apply to the stored mode on an edit that does
         // not mention it. The interval of 5 stays. Asking for loop mode is refused in the other
         // table, but a task already in that mode can still be edited.
         t.execution_mode = TaskExecutionMode::loop;
         t.dispatch_at = 7;
         t.start_at = "2030-01-01T00:00:00Z";
         t.recurring_window = RecurringWindow{"UTC", "01:00", "02:00"};
         t.interval_minutes = 5;
       },
       [](TaskUpdateInput&) {},
       [](Task& t) {
         t.dispatch_at.reset();
         t.start_at.reset();
         t.recurring_window.reset();
       }},
      {"a done task is edited and stays done", [](Task& t) { t.status = TaskStatus::done; },
       [](auto& in) { in.name = "Renamed"; }, [](Task& t) { t.name = "Renamed"; }},
      {"an archived ai-aligned task is edited",
       [](Task& t) {
         // The ai-aligned origin blocks a new prompt, not other edits, and an archived status
         // blocks nothing here. The base task has no tags, so the empty list changes nothing but
         // the time of the update.
         t.status = TaskStatus::archived;
         t.dispatch_origin = TaskDispatchOrigin::ai_aligned;
       },
       [](auto& in) { in.tags = std::vector<std::string>{}; }, none},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    Task stored = make_task("upd-field");
    // Session ids and the execution count belong to past runs. They are given values that differ
    // from an untouched task, so that an edit which resets them is noticed by the comparison of
    // the whole task.
    stored.session_ids = {"s-old"};
    stored.execution_count = 4;
    c.stored(stored);
    harness.write_tasks({stored});
    harness.open();

    TaskUpdateInput const input = request(stored.id, c.request);
    auto result = harness.run(harness.store().update(input));
    ASSERT_TRUE(result.has_value()) << result.error();

    Task expected = stored;
    c.expected(expected);
    // This works because the harness clock gives the same time now as it gave during the update.
    expected.updated_at = harness.now();
    // The same task is checked in three places: the returned value, the store's own copy and the
    // file. The comparison with the file also shows that the edit replaced the row and did not
    // append a second one.
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(harness.get(stored.id), expected);
    EXPECT_EQ(harness.read_tasks(), std::vector<Task>{expected});
    // An edit is quiet: even a change of execution mode or trigger sends no event and neither
    // starts nor stops anything.
    EXPECT_TRUE(harness.neighbours().events().empty());
    EXPECT_TRUE(harness.neighbours().stopped().empty());
    EXPECT_TRUE(harness.neighbours().started().empty());
  }
}

// One request that must be refused. `setup` gets the harness as well as the task, since some cases
// need a damaged tasks file, a projected execution state or a trigger file in place before the
// store opens.
struct RefusalCase {
  std::string name;
  std::function<void(StoreHarness&, Task&)> setup;  // before the store opens
  std::function<void(TaskUpdateInput&)> request;
  std::string error;  // the whole text, or its beginning when `prefix`
  bool prefix = false;
  // A status the start-up recovery would settle, set after the store opened.
  std::optional<TaskStatus> live_status = std::nullopt;
};

// Many cases hold two faults at once, and the message tells which check came first. When adding a
// check to the update, find its place in this order: execution, trigger state, writable store,
// known id, deleted, running, then the faults of the request itself.
TEST(TaskUpdate, refuses_in_the_order_of_its_checks_and_changes_nothing) {
  auto const plain = [](StoreHarness&, Task&) {};
  auto const bad_trigger = [](TaskUpdateInput& in) { in.trigger = command_trigger("  "); };
  std::vector<RefusalCase> const cases = {
      {"a live execution of a stopped task",
       [](StoreHarness& h, Task& t) {
         // The stored status says stopped, but the projected execution still counts as unresolved,
         // so the edit is refused on the projection and not on the status.
         t.status = TaskStatus::stopped;
         h.neighbours().set_execution_projection(t.id, TaskExecutionState::stop_failed);
       },
       [](auto&) {}, "cannot edit a Task while its current execution is unresolved"},
      {"the execution is checked before the store is writable",
       [](StoreHarness& h, Task& t) {
         // The unreadable tasks file makes the store read-only, which would be an error of its
         // own. Getting the execution message instead proves that the execution is looked at
         // first.
         h.neighbours().set_execution_projection(t.id, TaskExecutionState::stopping);
         h.write_tasks_file("not json\n");
       },
       [](auto&) {}, "cannot edit a Task while its current execution is unresolved"},
      {"an unreadable trigger state of a command detector",
       [](StoreHarness& h, Task& t) {
         t.trigger = command_trigger();
         testing::put_file(h.trigger_state_path(t.id),
                           R"({"protocolVersion":2,"checkpointRevision":0,"checkCount":0,)"
                           R"("consecutiveFailures":0,"recentEventIds":[]})");
       },
       [](auto&) {}, "unsupported trigger state protocolVersion 2"},
      {"a pending activation of a command detector",
       [](StoreHarness& h, Task& t) {
         t.trigger = command_trigger();
         h.put_pending_activation(t.id);
       },
       [](auto&) {}, "cannot edit a Task while its Activation Event is pending; stop it first"},
      {"an unknown id on a read-only store",
       [](StoreHarness& h, Task&) { h.write_tasks_file("{\n"); },
       [](auto& in) { in.id = "missing"; },
       "Task store is read-only because startup validation failed: ", true},
      {"an unknown id", plain, [](auto& in) { in.id = "missing"; },
       TaskOpError::not_found("missing").to_text()},
      {"an empty id", plain, [](auto& in) { in.id = ""; }, TaskOpError::not_found("").to_text()},
      {"a deleted task, before the request's own faults",
       [](StoreHarness&, Task& t) {
         // Loop mode would be refused too; the task being deleted is reported in its place,
         // because the task is judged before the request.
         t.deleted = true;
         t.status = TaskStatus::deleted;
       },
       [](auto& in) { in.execution_mode = TaskExecutionMode::loop; },
       TaskOpError::already_deleted().to_text()},
      {"a running task", plain, [](auto&) {},
       TaskOpError::update_rejected_while_running().to_text(), false, TaskStatus::running},
      {"a verifying task", plain, [](auto&) {},
       TaskOpError::update_rejected_while_running().to_text(), false, TaskStatus::verifying},
      {"loop mode, even for a loop task, before the conflicts",
       [](StoreHarness&, Task& t) { t.execution_mode = TaskExecutionMode::loop; },
       [](auto& in) {
         // The trigger and its clear flag contradict each other, which is a refusal further down
         // this table. The retired mode is reported first.
         in.execution_mode = TaskExecutionMode::loop;
         in.clear_trigger = true;
         in.trigger = TaskTrigger{};
       },
       "Loop task mode is retired; use a Session Goal"},
      {"a provider of spaces with clearing the provider", plain,
       [](auto& in) {
         in.provider_id = "  ";
         in.clear_provider_override = true;
       },
       "providerId 与 clearProviderOverride=true 冲突 — 调用方必须二选一"},
      {"an empty mcp list with clearing it", plain,
       [](auto& in) {
         // A list that is present but empty still counts as sent, so it conflicts with the clear
         // flag.
         in.mcp_enabled_servers = std::vector<std::string>{};
         in.clear_mcp_override = true;
       },
       "mcpEnabledServers 与 clearMcpOverride=true 冲突 — 调用方必须二选一"},
      {"a trigger with clearing it", plain,
       [](auto& in) {
         in.trigger = TaskTrigger{};
         in.clear_trigger = true;
       },
       "trigger 与 clearTrigger=true 冲突 — 调用方必须二选一"},
      {"a bad name before a bad trigger", plain,
       [&](auto& in) {
         in.name = " ";
         bad_trigger(in);
       },
       "task name is empty"},
      {"a bad trigger", plain, bad_trigger, "trigger command executable is empty"},
      {"a provider without a model", plain, [](auto& in) { in.provider_id = "p1"; },
       "providerId 必须与 model 配对设置 — 选了 provider 后请同时选择该 provider 下的具体 model"},
      {"codex with a provider", plain,
       [](auto& in) {
         in.provider_id = "p1";
         in.model = "m1";
         in.runtime = "codex";
       },
       "外部 runtime 'codex' 自管 provider — 不允许同时指定 providerId（请在该 runtime "
       "自身的设置中切换 provider）"},
      {"a stored cron expression that no longer passes",
       [](StoreHarness&, Task& t) {
         // Minutes run from 0 to 59, so 61 is invalid. The request is empty: the schedule is
         // validated on the merged task, and a stored value that no longer passes blocks even an
         // edit that does not touch it.
         t = cron_task(t.id);
         t.cron_expression = "61 * * * *";
       },
       [](auto&) {}, "cron expression invalid: ", true},
      {"a bad time zone", [](StoreHarness&, Task& t) { t = cron_task(t.id); },
       [](auto& in) { in.cron_timezone = "Mars/Olympus"; },
       "cron expression invalid: Invalid timezone 'Mars/Olympus' for cron expression"},
      {"a blank prompt", plain, [](auto& in) { in.prompt = " \n"; }, "prompt is empty"},
      {"a prompt for an ai-aligned task",
       [](StoreHarness&, Task& t) { t.dispatch_origin = TaskDispatchOrigin::ai_aligned; },
       [](auto& in) { in.prompt = "new"; },
       "ai-aligned tasks use /task-implement; edit alignment.md instead"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    Task stored = make_task("upd-refusal");
    c.setup(harness, stored);
    // A setup that wrote its own damaged tasks file keeps it; writing the task here would repair
    // the store and defeat the case.
    if (!harness.tasks_file_exists()) harness.write_tasks({stored});
    harness.open();
    // The status goes in through a commit on the open store, because opening would already have
    // settled a running or verifying task. `stored` is changed along with it, so the comparison at
    // the end expects the live status.
    if (c.live_status) {
      stored.status = *c.live_status;
      TaskStore::Change<bool> set_status = [&](TaskMap& copy) -> std::expected<bool, std::string> {
        // The map holds pointers to tasks, so the task is copied, changed and put back as a new
        // entry, and not edited through the pointer.
        Task task = *copy.at(stored.id);
        task.status = stored.status;
        put_task(copy, std::move(task));
        return true;
      };
      ASSERT_TRUE(harness.run(harness.store().commit<bool>(set_status)).has_value());
    }
    // Read after the status commit, so the later comparison covers the refused update alone.
    std::string const before = harness.read_tasks_file();

    TaskUpdateInput const input = request(stored.id, c.request);
    auto result = harness.run(harness.store().update(input));
    ASSERT_FALSE(result.has_value());
    if (c.prefix) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(harness.read_tasks_file(), before);
    // A read-only store has no loaded task to compare, so those cases rest on the unchanged file.
    // The lookup uses the stored id, not the one in the request, which may be "missing" or empty.
    if (harness.store().ensure_writable()) {
      EXPECT_EQ(harness.get(stored.id), stored);
    }
    // No temporary file means that the refusal came before a rewrite of the tasks file was left
    // half done.
    EXPECT_FALSE(std::filesystem::exists(harness.temporary_path()));
  }
}

TEST(TaskUpdate, a_prompt_replaces_task_md_exactly_as_sent) {
  StoreHarness harness;
  Task const stored = make_task("upd-prompt-written");
  harness.write_tasks({stored});
  harness.open();
  auto const folder = docs_of(stored.id);
  // Clears what an earlier run may have left, and makes the update create the folder by itself.
  std::filesystem::remove_all(folder);

  // The request is a temporary that lives until the whole expression ends, and thus through the
  // run of the coroutine. Keep both in one expression, or name the request as the tables do.
  auto result = harness.run(harness.store().update(
      request(stored.id, [](TaskUpdateInput& in) { in.prompt = "  Do it\n"; })));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(test_support::read_file(folder / "task.md"), "  Do it\n");
  // The single entry shows that writing the document leaves no temporary file beside it.
  EXPECT_EQ(test_support::entries_of(folder), std::set<std::string>{"task.md"});
  std::filesystem::remove_all(folder);
}

TEST(TaskUpdate, a_failed_commit_keeps_the_old_task_beside_the_task_md_written_before_it) {
  StoreHarness harness;
  Task const stored = make_task("upd-prompt-commit-fails");
  harness.write_tasks({stored});
  harness.open();
  auto const folder = docs_of(stored.id);
  std::filesystem::create_directories(folder);
  test_support::write_file(folder / "task.md", "old text");
  // A folder where the rewrite's temporary file must be created makes the rewrite fail.
  std::filesystem::create_directories(harness.temporary_path() / "blocker");
  std::string const before = harness.read_tasks_file();

  auto result = harness.run(harness.store().update(request(stored.id, [](TaskUpdateInput& in) {
    // The new name gives the record a change of its own, so the checks below can tell an
    // uncommitted record from a saved one.
    in.name = "New";
    in.prompt = "new text";
  })));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to open tasks tmp: ")) << result.error();
  // The document is written before the commit, so it is the new one.
  EXPECT_EQ(test_support::read_file(folder / "task.md"), "new text");
  EXPECT_EQ(test_support::entries_of(folder), std::set<std::string>{"task.md"});
  // Document and record now disagree: the text is new, the name is old. A caller that gets this
  // error cannot assume that nothing was written.
  EXPECT_EQ(harness.get(stored.id), stored);
  EXPECT_EQ(harness.read_tasks_file(), before);
  std::filesystem::remove_all(folder);
}

TEST(TaskUpdate, a_task_md_that_cannot_be_replaced_ends_the_edit_before_the_commit) {
  StoreHarness harness;
  Task const stored = make_task("upd-prompt-rename-fails");
  harness.write_tasks({stored});
  harness.open();
  auto const folder = docs_of(stored.id);
  // A non-empty folder named "task.md" cannot be renamed over.
  std::filesystem::create_directories(folder / "task.md" / "inside");
  std::string const before = harness.read_tasks_file();

  auto result = harness.run(harness.store().update(request(stored.id, [](TaskUpdateInput& in) {
    in.name = "New";
    in.prompt = "new text";
  })));
  ASSERT_FALSE(result.has_value());
  // The prefix names the step: the new text had been written and failed on replacing task.md. The
  // name sent with it must not be saved either, which the next two checks confirm.
  EXPECT_TRUE(result.error().starts_with("rename: ")) << result.error();
  EXPECT_EQ(harness.get(stored.id), stored);
  EXPECT_EQ(harness.read_tasks_file(), before);
  // Just the blocking folder is left, so the temporary document was removed after the failed
  // rename.
  EXPECT_EQ(test_support::entries_of(folder), std::set<std::string>{"task.md"});
  std::filesystem::remove_all(folder);
}

TEST(TaskUpdate, a_task_folder_that_cannot_be_made_is_reported) {
  StoreHarness harness;
  Task const stored = make_task("upd-prompt-mkdir-fails");
  harness.write_tasks({stored});
  harness.open();
  auto const folder = docs_of(stored.id);
  // The parent must exist for the blocking file to be written; that file then takes the path where
  // the update wants a folder.
  std::filesystem::create_directories(folder.parent_path());
  test_support::write_file(folder, "a file where the folder belongs");

  auto result = harness.run(
      harness.store().update(request(stored.id, [](TaskUpdateInput& in) { in.prompt = "text"; })));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("mkdir task dir: ")) << result.error();
  EXPECT_EQ(harness.get(stored.id), stored);
  std::filesystem::remove(folder);
}

struct DetectorCase {
  std::string name;
  std::optional<TaskTrigger> stored;
  std::function<void(TaskUpdateInput&)> request;
  bool file_kept;
};

// What counts is whether a command detector is there before and after the edit. Gaining one drops
// a leftover state, so the new detector starts fresh; losing one drops the state as no longer
// needed; swapping one command for another keeps the state, and so does an edit with no command
// detector on either side.
TEST(TaskUpdate, trigger_state_follows_the_command_detector) {
  std::vector<DetectorCase> const cases = {
      {"a new command detector drops a leftover state", std::nullopt,
       [](auto& in) { in.trigger = command_trigger(); }, false},
      {"an always detector becoming a command drops it", TaskTrigger{},
       [](auto& in) { in.trigger = command_trigger(); }, false},
      {"one command replacing another keeps it", command_trigger("true"),
       [](auto& in) { in.trigger = command_trigger("false"); }, true},
      {"removing the command detector drops it after the commit", command_trigger(),
       [](auto& in) { in.clear_trigger = true; }, false},
      {"no detector before or after keeps it", std::nullopt, [](auto& in) { in.name = "n"; }, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    Task stored = make_task("upd-detector");
    stored.trigger = c.stored;
    harness.write_tasks({stored});
    harness.open();
    auto const state_file = harness.store().trigger_state_path(stored.id);
    ASSERT_TRUE(state_file.has_value());
    // The state must be readable, because a task that already has a command detector is refused
    // when its state file cannot be read.
    testing::put_file(*state_file, task_trigger::trigger_state_text({}));

    TaskUpdateInput const input = request(stored.id, c.request);
    auto result = harness.run(harness.store().update(input));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(std::filesystem::exists(*state_file), c.file_kept);
  }
}

// For a new command detector the removal comes before the commit. If it came after, a failure
// between the two could leave a saved detector that picks up an old state.
TEST(TaskUpdate, a_new_command_detector_drops_the_state_even_when_the_commit_fails) {
  StoreHarness harness;
  Task const stored = make_task("upd-detector-commit-fails");
  harness.write_tasks({stored});
  harness.open();
  auto const state_file = *harness.store().trigger_state_path(stored.id);
  std::filesystem::create_directories(state_file.parent_path());
  test_support::write_file(state_file, "{}");
  std::filesystem::create_directories(harness.temporary_path() / "blocker");

  auto result = harness.run(harness.store().update(
      request(stored.id, [](TaskUpdateInput& in) { in.trigger = command_trigger(); })));
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(std::filesystem::exists(state_file));
  EXPECT_EQ(harness.get(stored.id), stored);
}

// When the detector is removed the order is the other way round: commit first, cleanup second. By
// then the edit is saved, so a failed cleanup becomes a warning and not an error.
TEST(TaskUpdate, a_state_that_cannot_be_removed_after_the_commit_is_logged_and_the_edit_stands) {
  // Declared before the harness so that it is destroyed after it and also captures what the store
  // logs while closing.
  test_support::LogCapture log;
  StoreHarness harness;
  Task stored = make_task("upd-detector-cleanup-fails");
  stored.trigger = command_trigger();
  harness.write_tasks({stored});
  harness.open();
  auto const state_file = *harness.store().trigger_state_path(stored.id);
  testing::put_file(state_file, task_trigger::trigger_state_text({}));
  // The state reads, so the edit may go ahead, but cannot be removed afterwards.
  testing::ImmutableFolder pinned(state_file.parent_path());
  if (!pinned.applied()) GTEST_SKIP() << "no immutable attribute on this file system";

  auto result = harness.run(harness.store().update(
      request(stored.id, [](TaskUpdateInput& in) { in.clear_trigger = true; })));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->trigger.has_value());
  // The expected text stops at the colon, since the reason after it comes from the system and may
  // differ.
  EXPECT_EQ(log.count(log::LogLevel::warn,
                      "[task] command Trigger state cleanup deferred to startup "
                      "task=upd-detector-cleanup-fails: "),
            1u);
}

TEST(TaskUpdate, releases_every_lock_it_took_whatever_the_result) {
  StoreHarness harness;
  Task stored = make_task("upd-locks");
  // The task is attached to session s1 and the request names s2, so the edit concerns two
  // sessions, and the probe below tries both keys.
  stored.dispatch_origin = TaskDispatchOrigin::attached_session;
  stored.session_ids = {"s1"};
  harness.write_tasks({stored});
  harness.open();

  auto edited = harness.run(harness.store().update(
      request(stored.id, [](TaskUpdateInput& in) { in.preselected_session_id = "s2"; })));
  ASSERT_TRUE(edited.has_value()) << edited.error();
  // The second update fails on the empty name, which tests the release of locks on the error path
  // as well.
  auto refused = harness.run(
      harness.store().update(request(stored.id, [](TaskUpdateInput& in) { in.name = ""; })));
  ASSERT_FALSE(refused.has_value());

  // Each lock can be taken at once again, without waiting.
  auto probe = [&]() -> boost::asio::awaitable<bool> {
    std::vector<std::string> control_key{stored.id};
    std::vector<std::string> session_keys{"s1", "s2"};
    auto control = co_await harness.task_control().acquire(std::move(control_key));
    auto sessions = co_await harness.session_lifecycle().acquire(std::move(session_keys));
    auto write = harness.store().lock()->try_write();
    // All three guards are alive until this point, so the locks are held together. The write lock
    // is tried without waiting, so a lock still held by an update shows up as an empty result.
    co_return !control.empty() && sessions.size() == 2 && write.has_value();
  };
  EXPECT_TRUE(harness.run(probe()));
}

}  // namespace
}  // namespace quillop::task_store::update_tests

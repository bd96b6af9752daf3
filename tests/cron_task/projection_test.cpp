/*
 * Checks how task_to_cron turns a task center Task into a CronTask row. Part of the row comes from
 * the Task itself; the prompt, the last run and the next execution come from a docs folder, a run
 * record file and the link passed as second argument. The fixture supplies a fake link whose docs
 * folder lies in a scratch directory, so a test writes files or sets next_due first and projects
 * afterwards. Table-driven tests start each case from base_task, change a few fields and check the
 * resulting row. Bad input is expected to give an empty, default or current-time value in the row.
 */
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cron_task/fake_task_center_link.hpp"
#include "cron_task/manager.hpp"
#include "cron_task/run_records.hpp"
#include "support/scratch.hpp"

namespace quillop::cron_task {
namespace {

using task_center::Task;
using task_center::TaskExecutionMode;
using test_support::ScratchDir;
using test_support::write_file;
using testing::FakeTaskCenterLink;

// Falls on a whole second, so its text form has no fraction, while adding 250 gives one that ends
// in .250.
constexpr std::int64_t march_first_1am = 1740790800000;  // 2025-03-01T01:00:00Z

// Smallest task the tables build on: stopped, mode once, and therefore without a schedule.
// created_at and updated_at lie one second apart, so a projection that swapped them would fail the
// copied fields case.
Task base_task(std::string id) {
  Task task;
  task.id = std::move(id);
  task.name = "Daily digest";
  task.workspace_path = "/work/space";
  task.execution_mode = TaskExecutionMode::once;
  task.status = task_center::TaskStatus::stopped;
  task.created_at = march_first_1am;
  task.updated_at = march_first_1am + 1000;
  return task;
}

// GoogleTest builds a new fixture for each TEST_F, so prompts under docs_root and entries in
// next_due do not carry over from one test to another.
class ProjectionTest : public ::testing::Test {
 protected:
  // Only the path is set here. The folder itself appears with the first write_prompt, which lets a
  // test also project a task that has no docs folder yet.
  ProjectionTest() { link_.docs_root = scratch_.path() / "tasks"; }

  // The prompt is looked up as docs_root/id/task.md, so the id must equal that of the projected
  // task. create_directories accepts an existing folder, which allows several calls with the same
  // id.
  void write_prompt(std::string const& id, std::string const& text) {
    std::filesystem::create_directories(link_.docs_root / id);
    write_file(link_.docs_root / id / "task.md", text);
  }
  // Run records are located by run_record_path alone and not through link_.docs_root, which is why
  // this helper needs no fixture state. The parent folder has to exist before the file is written.
  static void write_runs(std::string const& id, std::string const& lines) {
    auto const path = run_record_path(id);
    std::filesystem::create_directories(path.parent_path());
    write_file(path, lines);
  }

  ScratchDir scratch_;
  FakeTaskCenterLink link_;
};

// Pins the precedence for recurring tasks: a non-blank cron expression wins, then the interval,
// then a default of 60 minutes. Modes once and scheduled without a dispatch time both give no
// schedule, whereas loop gives a LoopSchedule.
TEST_F(ProjectionTest, schedules_follow_the_execution_mode) {
  struct Case {
    std::string name;
    std::function<void(Task&)> arrange;
    std::optional<CronSchedule> schedule;
  };
  std::vector<Case> const cases = {
      {"once", [](Task&) {}, std::nullopt},
      {"scheduled without dispatchAt",
       [](Task& t) { t.execution_mode = TaskExecutionMode::scheduled; }, std::nullopt},
      {"scheduled on a whole second",
       [](Task& t) {
         t.execution_mode = TaskExecutionMode::scheduled;
         // Milliseconds are printed only when they are not zero: this case ends in 01:00:00+00:00,
         // the next one, 250 ms later, in 01:00:00.250+00:00. The comparison is on text, so the
         // +00:00 suffix matters too; a Z would fail.
         t.dispatch_at = march_first_1am;
       },
       AtSchedule{.at = "2025-03-01T01:00:00+00:00"}},
      {"scheduled with milliseconds",
       [](Task& t) {
         t.execution_mode = TaskExecutionMode::scheduled;
         t.dispatch_at = march_first_1am + 250;
       },
       AtSchedule{.at = "2025-03-01T01:00:00.250+00:00"}},
      {"recurring with a blank expression and no interval",
       [](Task& t) {
         t.execution_mode = TaskExecutionMode::recurring;
         // An expression made only of blanks counts as absent. With no interval either, the
         // projection falls through to every 60 minutes.
         t.cron_expression = "  ";
       },
       EverySchedule{.minutes = 60, .start_at = std::nullopt, .catch_up_window = std::nullopt}},
      {"recurring on an interval with start and window",
       [](Task& t) {
         t.execution_mode = TaskExecutionMode::recurring;
         t.interval_minutes = 15;
         t.start_at = "09:30";
         t.recurring_window = task_center::RecurringWindow{
             .timezone = "Asia/Shanghai", .start = "09:00", .end = "18:00"};
       },
       EverySchedule{.minutes = 15,
                     .start_at = "09:30",
                     .catch_up_window =
                         task_center::RecurringWindow{
                             .timezone = "Asia/Shanghai", .start = "09:00", .end = "18:00"}}},
      {"recurring on an expression kept with its blanks",
       [](Task& t) {
         t.execution_mode = TaskExecutionMode::recurring;
         // Blanks are ignored when deciding whether an expression exists, yet the stored text is
         // passed on untrimmed. The interval of 5 set below must lose against the expression.
         t.cron_expression = " 0 9 * * * ";
         t.interval_minutes = 5;
       },
       CronExpressionSchedule{.expr = " 0 9 * * * ", .tz = std::nullopt}},
      {"recurring on an expression in a zone",
       [](Task& t) {
         t.execution_mode = TaskExecutionMode::recurring;
         t.cron_expression = "0 9 * * *";
         t.cron_timezone = "Europe/Paris";
       },
       CronExpressionSchedule{.expr = "0 9 * * *", .tz = "Europe/Paris"}},
      {"loop", [](Task& t) { t.execution_mode = TaskExecutionMode::loop; }, LoopSchedule{}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new task for each case keeps changes made by one arrange function out of the next. The
    // trace adds the case name to a failure message, since all cases share the same expectation
    // line.
    Task task = base_task("t1");
    c.arrange(task);
    EXPECT_EQ(task_to_cron(task, &link_).schedule, c.schedule);
  }
}

TEST_F(ProjectionTest, fields_follow_the_task) {
  struct Case {
    std::string name;
    std::function<void(Task&)> arrange;
    std::function<void(CronTask const&)> check;
  };
  using task_center::TaskRunMode;
  // Gives the three candidate sessions different ids, so the result shows which one was chosen.
  // The case lambdas capture this helper by reference, so it has to outlive the table.
  auto two_sessions = [](Task& t, std::optional<TaskRunMode> mode) {
    t.session_ids = {"s-old", "s-new"};
    t.preselected_session_id = "s-pre";
    t.run_mode = mode;
  };
  std::vector<Case> const cases = {
      {"only running projects as running",
       [](Task& t) { t.status = task_center::TaskStatus::running; },
       [](CronTask const& r) { EXPECT_EQ(r.status, cron_task::TaskStatus::running); }},
      {"verifying projects as stopped",
       [](Task& t) { t.status = task_center::TaskStatus::verifying; },
       [](CronTask const& r) { EXPECT_EQ(r.status, cron_task::TaskStatus::stopped); }},
      {"todo projects as stopped", [](Task& t) { t.status = task_center::TaskStatus::todo; },
       [](CronTask const& r) { EXPECT_EQ(r.status, cron_task::TaskStatus::stopped); }},
      {"single session takes the preselected one",
       [&](Task& t) { two_sessions(t, TaskRunMode::single_session); },
       [](CronTask const& r) {
         // The preselected session wins only in single_session mode. The same id is expected in
         // both session fields.
         EXPECT_EQ(r.session_id, "s-pre");
         EXPECT_EQ(r.internal_session_id, "s-pre");
         EXPECT_EQ(r.run_mode, RunMode::single_session);
       }},
      {"new session takes the last one",
       [&](Task& t) { two_sessions(t, TaskRunMode::new_session); },
       [](CronTask const& r) {
         // In new_session mode the end of the list is used, so s-new is expected although s-pre is
         // set.
         EXPECT_EQ(r.session_id, "s-new");
         EXPECT_EQ(r.run_mode, RunMode::new_session);
       }},
      {"no run mode takes the last one", [&](Task& t) { two_sessions(t, std::nullopt); },
       [](CronTask const& r) {
         // A missing run mode behaves like new_session, both in the session chosen and in the
         // run_mode reported.
         EXPECT_EQ(r.session_id, "s-new");
         EXPECT_EQ(r.run_mode, RunMode::new_session);
       }},
      {"single session without a preselection takes the last one",
       [](Task& t) {
         t.run_mode = TaskRunMode::single_session;
         // Each mode falls back to the other source when its own is empty: here the list's last
         // entry b replaces the missing preselection, and in the next case p replaces the missing
         // list.
         t.session_ids = {"a", "b"};
       },
       [](CronTask const& r) { EXPECT_EQ(r.session_id, "b"); }},
      {"new session without sessions takes the preselected one",
       [](Task& t) {
         t.run_mode = TaskRunMode::new_session;
         t.preselected_session_id = "p";
       },
       [](CronTask const& r) { EXPECT_EQ(r.session_id, "p"); }},
      {"no session at all", [](Task&) {},
       [](CronTask const& r) {
         // With no session the two fields differ in form: session_id becomes an empty string,
         // internal_session_id an empty optional.
         EXPECT_EQ(r.session_id, "");
         EXPECT_FALSE(r.internal_session_id.has_value());
       }},
      {"the subscription provider", [](Task& t) { t.provider_id = "anthropic-sub"; },
       [](CronTask const& r) {
         // The intent depends on an exact match of the provider id. One trailing blank, as in the
         // next case, is enough to get follow_agent.
         EXPECT_EQ(r.provider_intent, ProviderIntent::subscription);
         EXPECT_EQ(r.provider_id, "anthropic-sub");
       }},
      {"the subscription id with a trailing blank",
       [](Task& t) { t.provider_id = "anthropic-sub "; },
       [](CronTask const& r) { EXPECT_EQ(r.provider_intent, ProviderIntent::follow_agent); }},
      {"another provider", [](Task& t) { t.provider_id = "openrouter"; },
       [](CronTask const& r) { EXPECT_EQ(r.provider_intent, ProviderIntent::follow_agent); }},
      {"no notification settings", [](Task&) {},
       [](CronTask const& r) { EXPECT_TRUE(r.notify_enabled); }},
      {"desktop off",
       [](Task& t) {
         // Notifications are on unless switched off: a task without settings projects
         // notify_enabled as true, so false needs an explicit desktop = false.
         t.notification = task_center::NotificationConfig{.desktop = false, .events = std::nullopt};
       },
       [](CronTask const& r) { EXPECT_FALSE(r.notify_enabled); }},
      {"interval absent", [](Task&) {},
       [](CronTask const& r) { EXPECT_EQ(r.interval_minutes, 60u); }},
      {"interval kept", [](Task& t) { t.interval_minutes = 7; },
       [](CronTask const& r) { EXPECT_EQ(r.interval_minutes, 7u); }},
      {"no end conditions", [](Task&) {},
       [](CronTask const& r) { EXPECT_EQ(r.end_conditions, EndConditions{}); }},
      {"end conditions with a deadline",
       [](Task& t) {
         t.end_conditions = task_center::TaskEndConditions{
             .deadline = march_first_1am + 250, .max_executions = 3, .ai_can_exit = true};
       },
       [](CronTask const& r) {
         EXPECT_EQ(r.end_conditions.deadline,
                   time::utc_date_time_from_unix_millis(march_first_1am + 250));
         EXPECT_EQ(r.end_conditions.max_executions, 3u);
         EXPECT_TRUE(r.end_conditions.ai_can_exit);
       }},
      {"a deadline out of range is dropped",
       [](Task& t) {
         // A deadline that cannot be represented is left out, unlike created_at or updated_at,
         // which become the current time. The other two members hold no condition, so the result
         // must equal a default EndConditions.
         t.end_conditions =
             task_center::TaskEndConditions{.deadline = std::numeric_limits<std::int64_t>::max(),
                                            .max_executions = std::nullopt,
                                            .ai_can_exit = false};
       },
       [](CronTask const& r) { EXPECT_EQ(r.end_conditions, EndConditions{}); }},
      {"exit reason from the last transition",
       [](Task& t) {
         t.status_history.push_back({.from = std::nullopt,
                                     .to = task_center::TaskStatus::todo,
                                     .at = 1,
                                     .actor = task_center::TransitionActor::user,
                                     .message = "first",
                                     .source = std::nullopt});
         t.status_history.push_back({.from = task_center::TaskStatus::todo,
                                     .to = task_center::TaskStatus::stopped,
                                     .at = 2,
                                     .actor = task_center::TransitionActor::user,
                                     .message = "last",
                                     .source = task_center::TransitionSource::ui});
       },
       [](CronTask const& r) { EXPECT_EQ(r.exit_reason, "last"); }},
      {"no exit reason when the last transition has no message",
       [](Task& t) {
         // Only the last transition is consulted. Its missing message yields no exit reason, even
         // though the earlier entry still carries "first".
         t.status_history.push_back({.from = std::nullopt,
                                     .to = task_center::TaskStatus::todo,
                                     .at = 1,
                                     .actor = task_center::TransitionActor::user,
                                     .message = "first",
                                     .source = std::nullopt});
         t.status_history.push_back({.from = task_center::TaskStatus::todo,
                                     .to = task_center::TaskStatus::stopped,
                                     .at = 2,
                                     .actor = task_center::TransitionActor::user,
                                     .message = std::nullopt,
                                     .source = std::nullopt});
       },
       [](CronTask const& r) { EXPECT_FALSE(r.exit_reason.has_value()); }},
      {"copied fields",
       [](Task& t) {
         t.model = "m1";
         t.permission_mode = "plan";
         t.runtime = "rt";
         t.runtime_config = boost::json::value{{"k", 1}};
         t.mcp_enabled_servers = std::vector<std::string>{"fs"};
         t.managed_kind = "memory_molt";
         t.execution_count = 9;
         t.last_executed_at = march_first_1am + 5;
       },
       [](CronTask const& r) {
         EXPECT_EQ(r.model, "m1");
         EXPECT_EQ(r.permission_mode, "plan");
         EXPECT_EQ(r.runtime, "rt");
         // The extra parentheses are needed because the preprocessor does not treat braces as
         // grouping; without them the comma in the initializer would split the macro argument.
         EXPECT_EQ(r.runtime_config, (boost::json::value{{"k", 1}}));
         EXPECT_EQ(r.mcp_enabled_servers, std::vector<std::string>{"fs"});
         EXPECT_EQ(r.managed_kind, "memory_molt");
         EXPECT_EQ(r.execution_count, 9u);
         EXPECT_EQ(r.last_executed_at, time::utc_date_time_from_unix_millis(march_first_1am + 5));
         EXPECT_EQ(r.created_at, time::utc_date_time_from_unix_millis(march_first_1am));
         EXPECT_EQ(r.updated_at, time::utc_date_time_from_unix_millis(march_first_1am + 1000));
         EXPECT_EQ(r.name, "Daily digest");
         EXPECT_EQ(r.workspace_path, "/work/space");
         // These fields stay empty in a projected row. That includes task_id, although the source
         // task has the id t1.
         EXPECT_FALSE(r.tab_id.has_value());
         EXPECT_FALSE(r.provider_env.has_value());
         EXPECT_FALSE(r.task_id.has_value());
       }},
      {"no permission mode is empty", [](Task&) {},
       [](CronTask const& r) { EXPECT_EQ(r.permission_mode, ""); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Task task = base_task("t1");
    c.arrange(task);
    c.check(task_to_cron(task, &link_));
  }
}

TEST_F(ProjectionTest, times_out_of_range_become_the_current_time) {
  Task task = base_task("t1");
  task.created_at = std::numeric_limits<std::int64_t>::min();
  task.updated_at = std::numeric_limits<std::int64_t>::max();
  task.last_executed_at = 400'000'000'000'000;  // past year 9999
  task.execution_mode = TaskExecutionMode::scheduled;
  task.dispatch_at = -70'000'000'000'000;  // before year 0000
  // The replacement time is not known in advance, so the call is bracketed by two clock readings
  // and each replaced value must lie between them, bounds included.
  auto const before = time::utc_now();
  CronTask const row = task_to_cron(task, &link_);
  auto const after = time::utc_now();
  for (auto const& value : {row.created_at, row.updated_at, *row.last_executed_at}) {
    EXPECT_LE(before, value);
    EXPECT_LE(value, after);
  }
  // Stops the test here if no schedule came back, since the next step dereferences it. A scheduled
  // task with an unusable dispatch time still gets an AtSchedule, set to the current time.
  ASSERT_TRUE(row.schedule.has_value());
  auto const at = time::parse_rfc3339_utc(std::get<AtSchedule>(*row.schedule).at);
  ASSERT_TRUE(at.has_value());
  // Compared in whole milliseconds because this value went through text, which may hold less
  // precision than the clock. A reading of 10.0007 s and a text of 10.000 s would otherwise
  // compare in the wrong order.
  EXPECT_LE(time::unix_millis(before), time::unix_millis(*at));
  EXPECT_LE(time::unix_millis(*at), time::unix_millis(after));
}

TEST_F(ProjectionTest, the_prompt_is_task_md_read_as_utf8) {
  Task const task = base_task("t1");
  // No task.md exists yet, and that gives an empty prompt, not an error.
  EXPECT_EQ(task_to_cron(task, &link_).prompt, "");
  write_prompt("t1", "Summarise the inbox\n\n- twice 两次\n");
  EXPECT_EQ(task_to_cron(task, &link_).prompt, "Summarise the inbox\n\n- twice 两次\n");
  // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte. The whole prompt is then
  // dropped, including the readable words. The blank after \x28 also ends the hex escape, which
  // would otherwise take in the b of bytes.
  write_prompt("t1", "bad \xC3\x28 bytes");
  EXPECT_EQ(task_to_cron(task, &link_).prompt, "");
  // Valid text is on disk again, so the empty result below is due to the null link.
  write_prompt("t1", "kept");
  EXPECT_EQ(task_to_cron(task, nullptr).prompt, "");
  FakeTaskCenterLink no_folder;  // its docs folder cannot be named
  EXPECT_EQ(task_to_cron(task, &no_folder).prompt, "");
}

TEST_F(ProjectionTest, the_last_run_comes_from_the_last_line_only) {
  struct Case {
    std::string name;
    std::optional<std::string> lines;  // none: no run file
    std::optional<bool> ok;
    std::optional<std::string> error;
    std::optional<std::uint64_t> duration;
  };
  std::string const good = R"({"ts":1,"ok":true,"durationMs":1200,"content":"fine","error":null})";
  std::string const failed =
      R"({"ts":2,"ok":false,"durationMs":30,"content":null,"error":"timed out"})";
  // Position in the file decides, not the timestamp: in the second case the good record has ts 1
  // and follows one with ts 2, yet it is the one reported. In the damaged case the cut-off line
  // leaves all three fields unset, with no fallback to the good line above it.
  std::vector<Case> const cases = {
      {"no run file", std::nullopt, {}, {}, {}},
      {"a good last record", failed + "\n" + good + "\n", true, std::nullopt, 1200},
      {"a failed last record", good + "\n" + failed + "\n", false, "timed out", 30},
      {"a damaged last line hides older good ones",
       good + "\n" + R"({"ts":3,"ok":tr)" + "\n",
       {},
       {},
       {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, giving runs-0 to runs-3, so no case reads
    // another's record file. This works only while c is a reference into cases; a copy would make
    // the subtraction meaningless.
    std::string const id = "runs-" + std::to_string(&c - cases.data());
    if (c.lines) write_runs(id, *c.lines);
    CronTask const row = task_to_cron(base_task(id), &link_);
    EXPECT_EQ(row.last_run_ok, c.ok);
    EXPECT_EQ(row.last_error, c.error);
    EXPECT_EQ(row.last_run_duration_ms, c.duration);
  }
}

TEST_F(ProjectionTest, next_execution_is_asked_of_the_scheduler) {
  Task task = base_task("t1");
  task.status = task_center::TaskStatus::running;
  // next_due has no entry for t1 at this point, so the row has no next execution, even for a
  // running task.
  EXPECT_FALSE(task_to_cron(task, &link_).next_execution_at.has_value());

  // An entry holds either an optional instant or an error string. The instant reaches the row as
  // text in the same format as AtSchedule, with .250 here and no fraction for the whole second
  // below.
  link_.next_due["t1"] =
      std::optional<time::Instant>(*time::instant_from_unix_millis(march_first_1am + 250));
  EXPECT_EQ(task_to_cron(task, &link_).next_execution_at, "2025-03-01T01:00:00.250+00:00");
  link_.next_due["t1"] =
      std::optional<time::Instant>(*time::instant_from_unix_millis(march_first_1am));
  EXPECT_EQ(task_to_cron(task, &link_).next_execution_at, "2025-03-01T01:00:00+00:00");

  // An error from the scheduler leaves the field empty, and the rest of the projection still
  // returns a row.
  link_.next_due["t1"] = std::unexpected(std::string("invalid cron expression"));
  EXPECT_FALSE(task_to_cron(task, &link_).next_execution_at.has_value());
  EXPECT_FALSE(task_to_cron(task, nullptr).next_execution_at.has_value());
}

}  // namespace
}  // namespace quillop::cron_task

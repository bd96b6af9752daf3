// The cron routes over a real store, scheduler and cron manager (a manual clock, scripted
// trigger states): the lookup every single-task route shares, the summary row, the list and
// status over hidden and executing tasks, create, the field edit's restart (also after a
// refused edit), delete, run, trigger, stop and the run history.

#include "control_plane/cron_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "control_plane/cron_control_routes.hpp"
#include "control_plane/cron_create_routes.hpp"
#include "control_plane/cron_edit_routes.hpp"
#include "control_plane/cron_read_routes.hpp"
#include "cron_task/manager.hpp"
#include "cron_task/run_records.hpp"
#include "support/log_capture.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_center/task.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_scheduler/store_link.hpp"
#include "task_store/link.hpp"
#include "time/uuid.hpp"

namespace quillop::control_plane {
namespace {

namespace api = net::management_api;
namespace bj = boost::json;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;
using task_scheduler::control_testing::control_task;
using task_scheduler::control_testing::ControlFixture;
using task_scheduler::control_testing::run_entry;

using Handler = boost::asio::awaitable<api::Answer> (*)(CronRouteContext const&, api::Request);

// The refusal text for managed jobs, compared in full, so a change in the routes' wording has to
// be made here too.
constexpr std::string_view kManaged =
    "Managed scheduled jobs are internal and cannot be managed from ordinary CronTask surfaces";

// Walks objects and arrays to any depth. It relies on Boost.JSON keeping members in the order they
// were read, so parsing an answer does not hide its key order. For example
// {"a":1,"b":{"d":1,"c":2}} fails at the inner object.
bool keys_sorted(bj::value const& value) {
  if (auto const* object = value.if_object()) {
    std::string_view previous;
    bool first = true;
    for (auto const& member : *object) {
      // The first key has nothing to be compared with. The flag is needed because an empty key
      // would also compare as not greater than the empty start value.
      if (!first && !(previous < member.key())) return false;
      first = false;
      previous = member.key();
      if (!keys_sorted(member.value())) return false;
    }
  } else if (auto const* array = value.if_array()) {
    for (auto const& element : *array)
      if (!keys_sorted(element)) return false;
  }
  return true;
}

// Takes the task by value and stores the kind as given, blanks included, which lets tests pass "
// memory_molt " to see how the routes read it.
Task with_kind(Task task, std::string kind) {
  task.managed_kind = std::move(kind);
  return task;
}

// A history entry as "from>to actor source message".
std::string entry_text(task_center::StatusTransition const& change) {
  // Missing parts are written out so that entries compare as single strings: no former status or
  // no source becomes "none", and no message leaves a trailing space.
  return std::string(change.from ? task_center::spelling(*change.from) : "none") + ">" +
         std::string(task_center::spelling(change.to)) + " " +
         std::string(task_center::spelling(change.actor)) + " " +
         std::string(change.source ? task_center::spelling(*change.source) : "none") + " " +
         change.message.value_or("");
}

class CronRoutes : public ::testing::Test, protected ControlFixture {
 protected:
  ~CronRoutes() override {
    // A run record's path is derived from the task id alone and not from this fixture's data
    // folder, so the files written by write_runs are removed one by one here.
    for (auto const& id : run_files_) std::filesystem::remove(cron_task::run_record_path(id));
  }

  // Opens the store over `tasks` and links the cron manager to it and its scheduler.
  void open_cron(std::vector<Task> const& tasks) {
    // The store has to be opened first, because the link below is built from the store and
    // scheduler pointers. Handlers called before the link is installed would find no task store
    // behind the cron manager.
    open(tasks);
    give_app_handle();
    handle_.install(task_scheduler::make_task_center_link(
        task_store::make_task_center_link(store_ptr()), scheduler_ptr()));
  }

  // Built anew for each use, so a test can alter its copy, for example by resetting the cron cell,
  // without affecting later calls.
  CronRouteContext context() {
    return CronRouteContext{.cron = cell_,
                            .tasks = store_ptr(),
                            .scheduler = scheduler_ptr(),
                            .runtime = &runtime(),
                            .app = app().downgrade(),
                            .clock = &clock()};
  }

  // Calls a handler directly, so the path is a placeholder that no router looks at. Use this and
  // not call() when a status other than 200 is expected.
  api::Answer raw(Handler handler, std::string method, std::string payload,
                  std::optional<CronRouteContext> given = {}) {
    api::Request request{
        .method = method, .path = "/api/cron/x", .query = "", .headers = {}, .body = ""};
    // The payload is the query string for GET and a JSON body for other methods, which lets the
    // helpers share one parameter.
    if (method == "GET") {
      request.query = std::move(payload);
    } else {
      request.headers = {{"Content-Type", "application/json"}};
      request.body = std::move(payload);
    }
    return run(handler(given ? *given : context(), std::move(request)));
  }
  // The answer's object: status 200 and, unless `plain` (the ApiResponse form), sorted keys.
  bj::object call(Handler handler, std::string method, std::string payload,
                  std::optional<CronRouteContext> given = {}) {
    // Parsing and as_object() throw when the body is not a JSON object, which also fails the test.
    auto answer = raw(handler, std::move(method), std::move(payload), std::move(given));
    // Keeps the exact text, since comparing parsed objects would not show the order of their keys.
    last_body = answer.body;
    EXPECT_EQ(answer.status, 200u) << answer.body;
    auto value = bj::parse(answer.body);
    return value.as_object();
  }
  bj::object post(Handler handler, bj::object body) {
    auto answer = call(handler, "POST", bj::serialize(body));
    return answer;
  }
  bj::object post_id(Handler handler, std::string const& id) {
    return post(handler, bj::object{{"taskId", id}});
  }
  bj::object get(Handler handler, std::string query) {
    return call(handler, "GET", std::move(query));
  }

  // Expects a refusal and returns its text. A missing or non-string error gives an empty string,
  // so the caller's comparison fails instead of this helper.
  static std::string error_of(bj::object const& answer) {
    EXPECT_EQ(answer.at("ok"), false) << bj::serialize(answer);
    auto const* error = answer.if_contains("error");
    return error && error->is_string() ? std::string(error->as_string()) : std::string();
  }
  // Dereferences the lookup's result, so the id must exist in the store. Deleted tasks can be read
  // this way too, as the delete test does.
  Task stored(std::string const& id) { return *run(store().get(id)); }
  // Keeps the stored order, oldest change first, so front() is the first change made.
  std::vector<std::string> history(std::string const& id) {
    std::vector<std::string> out;
    for (auto const& change : stored(id).status_history) out.push_back(entry_text(change));
    return out;
  }
  // Returns ids in the order of the answer, so comparing the result checks the list's order as
  // well as its content.
  std::vector<std::string> listed_ids(std::string query = "") {
    std::vector<std::string> ids;
    auto answer = get(&list_cron_handler, std::move(query));
    EXPECT_EQ(answer.at("ok"), true);
    for (auto const& row : answer.at("tasks").as_array())
      ids.emplace_back(row.at("id").as_string());
    return ids;
  }
  void write_runs(std::string const& id, std::string const& text) {
    // The id is noted before anything is written, so the destructor cleans up even if a later step
    // fails.
    run_files_.push_back(id);
    auto const path = cron_task::run_record_path(id);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  cron_task::TaskCenterHandle handle_;
  // The cell is built from handle_, so handle_ must stay declared above it. It gets the same
  // handle that open_cron() later installs the store link into.
  std::shared_ptr<cron_task::CronTaskManagerCell> cell_ =
      std::make_shared<cron_task::CronTaskManagerCell>(runtime(), handle_, task_control(),
                                                       data_folder() / "cron_tasks.json");
  std::vector<std::string> run_files_;
  std::string last_body;
};

// One history record without a line ending; callers add "\n" or "\r\n" themselves. The duration is
// always 7, which the summary and history checks rely on.
std::string run_line(std::int64_t ts, bool ok = true) {
  return R"({"ts":)" + std::to_string(ts) + R"(,"ok":)" + (ok ? "true" : "false") +
         R"(,"durationMs":7,"content":"out","error":null})";
}

// ---- The lookup ----

TEST_F(CronRoutes, every_single_task_route_refuses_what_is_not_an_ordinary_cron_task) {
  // Six routes are run against five ids that must not resolve, and the whole body is compared for
  // each pair.
  Task loop = control_task("t-loop", TaskStatus::stopped);
  loop.execution_mode = TaskExecutionMode::loop;
  Task deleted = control_task("t-deleted", TaskStatus::stopped);
  deleted.deleted = true;
  deleted.deleted_at = 2'000;
  // The kind has blanks around it and must still count as managed.
  open_cron({control_task("t1", TaskStatus::running), loop, deleted,
             with_kind(control_task("t-managed", TaskStatus::running), " memory_molt ")});

  // The plain record of delete and run puts "ok" first; the others sort their keys.
  struct Route {
    char const* name;
    Handler handler;
    bool plain;
  };
  Route const routes[] = {
      {"delete", &delete_cron_handler, true},    {"run", &run_cron_handler, true},
      {"trigger", &trigger_cron_handler, false}, {"stop", &stop_cron_handler, false},
      {"update", &update_cron_handler, false},   {"runs", &runs_cron_handler, false}};
  struct Case {
    std::string id;
    std::string error;
  };
  Case const cases[] = {
      {"nobody", "Task not found: nobody"},
      {" t1", "Task not found:  t1"},  // ids are used as sent
      {"t-deleted", "Task not found: t-deleted"},
      {"t-managed", std::string(kManaged)},
      {"t-loop", "Legacy Loop records are read-only and are never resumed"},
  };
  for (auto const& route : routes) {
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(route.name) + " " + c.id);
      // The history route takes its id from the query, where the leading blank has to be written
      // as %20 to arrive as " t1".
      if (route.handler == &runs_cron_handler) {
        get(route.handler, "taskId=" + (c.id == " t1" ? std::string("%20t1") : c.id));
      } else if (route.handler == &update_cron_handler) {
        // The patch is one the route can convert, so the refusal comes from the lookup and not
        // from the patch.
        post(route.handler, bj::object{{"taskId", c.id}, {"patch", {{"name", "x"}}}});
      } else {
        post_id(route.handler, c.id);
      }
      // Serializing the text yields it quoted and escaped, ready to be placed in the expected
      // body.
      std::string const error = bj::serialize(bj::value(c.error));
      EXPECT_EQ(last_body, route.plain ? R"({"ok":false,"error":)" + error + "}"
                                       : R"({"error":)" + error + R"(,"ok":false})");
    }
  }
  // Nothing was touched: the managed job still runs, the loop record is still stopped.
  EXPECT_EQ(stored("t-managed").status, TaskStatus::running);
  EXPECT_FALSE(stored("t-managed").deleted);
  EXPECT_EQ(stored("t-loop").status, TaskStatus::stopped);
  // This would no longer hold if " t1" had been trimmed to t1 by delete or stop.
  EXPECT_EQ(stored("t1").status, TaskStatus::running);
}

TEST_F(CronRoutes, without_a_cron_manager_the_routes_answer_as_over_no_store) {
  open_cron({control_task("t1", TaskStatus::running)});
  auto bare = context();
  // The task stays in the real store; taking the cron cell away is enough to make it invisible to
  // the routes.
  bare.cron.reset();
  EXPECT_EQ(call(&list_cron_handler, "GET", "", bare).at("tasks"), bj::array{});
  EXPECT_EQ(error_of(call(&stop_cron_handler, "POST", R"({"taskId":"t1"})", bare)),
            "Task not found: t1");
  // The body is a complete request, so the answer comes from the missing store and not from
  // validation.
  EXPECT_EQ(error_of(call(&create_cron_handler, "POST",
                          R"({"message":"Tidy","workspacePath":"/work/ws-1"})", bare)),
            "task store not initialized");
}

// ---- The summary row ----

TEST_F(CronRoutes, the_summary_writes_times_schedules_and_absent_fields_by_its_rules) {
  // The updated_at values fall from 5'000 to 1'000 while the id letters rise, which matches the
  // row order that the checks below index by.
  Task never = control_task("a-never", TaskStatus::stopped);
  never.created_at = 1'740'816'000'000;  // 2025-03-01T08:00:00Z
  never.updated_at = 5'000;
  Task ran = control_task("b-ran", TaskStatus::stopped);
  // A quarter of a second past the first task's time, to show that milliseconds are printed when
  // present (".250") and left out when zero.
  ran.created_at = 1'740'816'000'250;
  // 60'000 ms after 08:00:00, so the row must read 08:01:00.
  ran.last_executed_at = 1'740'816'060'000;
  ran.execution_count = 3;
  ran.start_at = "08:00";
  ran.recurring_window =
      task_center::RecurringWindow{.timezone = "Europe/Berlin", .start = "08:00", .end = "18:00"};
  ran.updated_at = 4'000;
  Task cron = control_task("c-cron", TaskStatus::stopped);
  cron.cron_expression = "0 8 * * *";
  cron.updated_at = 3'000;
  Task at = control_task("d-at", TaskStatus::stopped);
  at.execution_mode = TaskExecutionMode::scheduled;
  at.dispatch_at = 1'740'816'000'000;
  at.updated_at = 2'000;
  Task longer = with_kind(control_task("e-longer", TaskStatus::stopped), "memory_molt_extra");
  longer.updated_at = 1'000;
  open_cron({never, ran, cron, at, longer});
  // Two records, the later one failed: the row must take lastRunOk false and its 7 ms from the
  // last line.
  write_runs("b-ran", run_line(1) + "\n" + run_line(2, false) + "\n");

  auto const answer = get(&list_cron_handler, "");
  // Comparing Boost.JSON objects ignores key order, so the order is checked separately here on the
  // raw text.
  EXPECT_TRUE(keys_sorted(bj::parse(last_body))) << last_body;
  auto const& rows = answer.at("tasks").as_array();
  ASSERT_EQ(rows.size(), 5u) << last_body;

  bj::object const& first = rows[0].as_object();
  EXPECT_EQ(first.at("id"), "a-never");
  EXPECT_EQ(first.at("createdAt"), "2025-03-01T08:00:00+00:00");
  // A task that never ran has lastExecutedAt as null, whereas the fields checked next are left out
  // entirely.
  EXPECT_TRUE(first.at("lastExecutedAt").is_null());
  for (auto const* absent :
       {"lastRunOk", "lastRunDurationMs", "currentlyExecuting", "managedKind", "nextExecutionAt"})
    EXPECT_FALSE(first.contains(absent)) << absent;
  EXPECT_EQ(first.at("status"), "stopped");
  EXPECT_EQ(first.at("name"), "Task a-never");
  // The request set no interval; 60 is what control_task gives a task by default.
  EXPECT_EQ(first.at("intervalMinutes"), 60);
  EXPECT_EQ(first.at("schedule"), (bj::object{{"kind", "every"}, {"minutes", 60}}));

  bj::object const& second = rows[1].as_object();
  EXPECT_EQ(second.at("createdAt"), "2025-03-01T08:00:00.250+00:00");
  EXPECT_EQ(second.at("lastExecutedAt"), "2025-03-01T08:01:00+00:00");
  EXPECT_EQ(second.at("executionCount"), 3);
  EXPECT_EQ(second.at("lastRunOk"), false);
  EXPECT_EQ(second.at("lastRunDurationMs"), 7);
  // Inside the schedule the keys are written in snake case, such as start_at, although the row
  // around it uses camel case.
  EXPECT_EQ(second.at("schedule"),
            (bj::object{{"catch_up_window",
                         {{"end", "18:00"}, {"start", "08:00"}, {"timezone", "Europe/Berlin"}}},
                        {"kind", "every"},
                        {"minutes", 60},
                        {"start_at", "08:00"}}));

  // A missing time zone is written as null, while an "every" schedule without a start simply
  // leaves start_at out.
  EXPECT_EQ(rows[2].at("schedule"),
            (bj::object{{"expr", "0 8 * * *"}, {"kind", "cron"}, {"tz", nullptr}}));
  EXPECT_EQ(rows[3].at("schedule"),
            (bj::object{{"at", "2025-03-01T08:00:00+00:00"}, {"kind", "at"}}));
  // A kind that merely begins with a managed one is an ordinary task, kept as stored.
  EXPECT_EQ(rows[4].at("managedKind"), "memory_molt_extra");
}

// ---- List and status ----

TEST_F(CronRoutes, list_and_status_leave_out_managed_and_deleted_tasks_and_mark_executing_ones) {
  Task running = control_task("a-running", TaskStatus::running);
  running.updated_at = 9'000;
  // Half a second later than b-stopped's last run, so this is the time the status has to report.
  running.last_executed_at = 1'740'816'000'500;
  Task stopped = control_task("b-stopped", TaskStatus::stopped);
  stopped.updated_at = 8'000;
  stopped.last_executed_at = 1'740'816'000'000;
  Task other = control_task("c-other", TaskStatus::done);
  other.workspace_path = "/work/other";
  other.updated_at = 7'000;
  Task deleted = control_task("d-deleted", TaskStatus::stopped);
  deleted.deleted = true;
  Task managed = with_kind(control_task("e-managed", TaskStatus::running), " memory_molt ");
  // Later than both visible runs; if managed tasks were counted, this would become the status's
  // last execution time.
  managed.last_executed_at = 1'900'000'000'000;
  open_cron({running, stopped, other, deleted, managed,
             with_kind(control_task("f-gardener", TaskStatus::stopped), "memory_gardener")});
  // Gives a stopped task an open execution, which shows that currentlyExecuting follows the
  // execution entry and not the task's status.
  put_entry("b-stopped", run_entry("exec-1"));

  // Six tasks are stored but three are listed: the deleted one and the two managed ones drop out.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a-running", "b-stopped", "c-other"}));
  auto const rows = get(&list_cron_handler, "").at("tasks").as_array();
  EXPECT_FALSE(rows[0].as_object().contains("currentlyExecuting"));
  EXPECT_EQ(rows[1].at("currentlyExecuting"), true);
  EXPECT_EQ(rows[2].at("status"), "stopped");  // done is not running

  // A workspace written with a trailing "/" names the same identity.
  EXPECT_EQ(listed_ids("workspacePath=/work/ws-1/"),
            (std::vector<std::string>{"a-running", "b-stopped"}));
  EXPECT_EQ(listed_ids("workspacePath=/work/nowhere"), std::vector<std::string>{});
  // A repeated parameter is an error and not a choice of first or last value. raw() is used
  // because call() expects status 200.
  EXPECT_EQ(raw(&list_cron_handler, "GET", "workspacePath=a&workspacePath=b").status, 400u);

  auto const status = get(&status_cron_handler, "");
  EXPECT_TRUE(keys_sorted(bj::parse(last_body))) << last_body;
  // Counts a-running, b-stopped and c-other. Of these only a-running is running; the managed job
  // that also runs is left out.
  EXPECT_EQ(status.at("totalTasks"), 3);
  EXPECT_EQ(status.at("runningTasks"), 1);
  // The managed job ran later, but is not counted; the status writes "Z".
  EXPECT_EQ(status.at("lastExecutedAt"), "2025-03-01T08:00:00.500Z");
  auto const& next = rows[0].at("nextExecutionAt");
  ASSERT_TRUE(next.is_string()) << bj::serialize(rows[0]);
  EXPECT_TRUE(next.as_string().ends_with("+00:00"));
  // a-running is the only visible running task, so the status's next time must be that row's own,
  // in the same "+00:00" form.
  EXPECT_EQ(status.at("nextExecutionAt"), next);

  // Only c-other is in this workspace, and it never ran and is not scheduled: the status writes
  // both times as null where a list row would leave the next one out.
  auto const other_status = get(&status_cron_handler, "workspacePath=/work/other");
  EXPECT_EQ(
      last_body,
      R"({"lastExecutedAt":null,"nextExecutionAt":null,"ok":true,"runningTasks":0,"totalTasks":1})");
  (void)other_status;
}

TEST_F(CronRoutes, an_empty_store_lists_nothing_and_counts_nothing) {
  open_cron({});
  get(&list_cron_handler, "");
  // An empty store still answers with an array, so a client can iterate without checking for the
  // key.
  EXPECT_EQ(last_body, R"({"ok":true,"tasks":[]})");
  get(&status_cron_handler, "");
  EXPECT_EQ(
      last_body,
      R"({"lastExecutedAt":null,"nextExecutionAt":null,"ok":true,"runningTasks":0,"totalTasks":0})");
}

// ---- Create ----

TEST_F(CronRoutes, a_minimal_create_starts_a_thirty_minute_task_in_new_sessions) {
  open_cron({});
  auto const answer =
      post(&create_cron_handler,
           bj::object{{"message", "Tidy the notes\nthen rest"}, {"workspacePath", "/work/ws-1"}});
  EXPECT_TRUE(keys_sorted(bj::parse(last_body))) << last_body;
  ASSERT_EQ(answer.at("ok"), true) << last_body;
  EXPECT_EQ(answer.at("status"), "running");
  ASSERT_TRUE(answer.at("nextExecutionAt").is_string()) << last_body;
  EXPECT_TRUE(answer.at("nextExecutionAt").as_string().ends_with("+00:00"));
  auto const id = std::string(answer.at("taskId").as_string());

  Task const task = stored(id);
  EXPECT_EQ(task.status, TaskStatus::running);
  EXPECT_EQ(task.execution_mode, TaskExecutionMode::recurring);
  // No interval was sent, so this is the default of 30 minutes.
  EXPECT_EQ(task.interval_minutes, std::optional<std::uint32_t>(30));
  EXPECT_EQ(task.run_mode, task_center::TaskRunMode::new_session);
  EXPECT_EQ(task.preselected_session_id, std::nullopt);
  // The name is taken from the first line of the message; the prompt checked below keeps both
  // lines.
  EXPECT_EQ(task.name, "Tidy the notes");
  ASSERT_TRUE(task.notification);
  EXPECT_TRUE(task.notification->desktop);
  // Being marked running is not enough; the scheduler must hold a timer for the task too.
  EXPECT_TRUE(run(scheduler().is_armed(id)));

  auto const rows = get(&list_cron_handler, "").at("tasks").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("prompt"), "Tidy the notes\nthen rest");
  EXPECT_TRUE(rows[0].at("createdAt").as_string().ends_with("+00:00"));
  // The clock is manual and does not advance between the two requests, so both answers must name
  // the same instant.
  EXPECT_EQ(rows[0].at("nextExecutionAt"), answer.at("nextExecutionAt"));
}

TEST_F(CronRoutes, create_takes_its_interval_and_run_mode_from_the_request) {
  open_cron({});
  struct Case {
    char const* name;
    bj::object extra;
    std::optional<std::uint32_t> interval;
    task_center::TaskRunMode mode;
  };
  using task_center::TaskRunMode;
  // The floor of five minutes applies to intervalMinutes alone. An "every" schedule of 2 minutes
  // is stored as 2 and wins over intervalMinutes 90, and a request with neither gets 30.
  Case const cases[] = {
      {"one minute is raised to five", {{"intervalMinutes", 1}}, 5, TaskRunMode::new_session},
      {"none is raised to five", {{"intervalMinutes", 0}}, 5, TaskRunMode::new_session},
      {"five stays", {{"intervalMinutes", 5}}, 5, TaskRunMode::new_session},
      {"an every schedule keeps its own minutes",
       {{"schedule", {{"kind", "every"}, {"minutes", 2}}}, {"intervalMinutes", 90}},
       2,
       TaskRunMode::new_session},
      {"a cron schedule has no interval",
       {{"schedule", {{"kind", "cron"}, {"expr", "0 8 * * *"}}}},
       std::nullopt,
       TaskRunMode::new_session},
      {"single_session binds a session",
       {{"sessionTarget", "single_session"}},
       30,
       TaskRunMode::single_session},
      {"the hyphen is not the single-session mode",
       {{"sessionTarget", "single-session"}},
       30,
       TaskRunMode::new_session},
  };
  std::vector<std::string> sessions;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object body{{"message", "Tidy"}, {"workspacePath", "/work/ws-1"}};
    // Assigning by key adds the case's fields to a valid request and would replace a field of the
    // same name.
    for (auto const& [key, value] : c.extra) body[key] = value;
    auto const answer = post(&create_cron_handler, body);
    ASSERT_EQ(answer.at("ok"), true) << last_body;
    Task const task = stored(std::string(answer.at("taskId").as_string()));
    EXPECT_EQ(task.interval_minutes, c.interval);
    EXPECT_EQ(task.run_mode, c.mode);
    if (c.mode == TaskRunMode::single_session) {
      ASSERT_TRUE(task.preselected_session_id);
      // The session id must be a random UUID, version 4. An id that does not parse falls back to a
      // default Uuid, so the check can run without dereferencing an empty result.
      EXPECT_EQ(time::Uuid::parse(*task.preselected_session_id).value_or(time::Uuid{}).version(),
                4);
      sessions.push_back(*task.preselected_session_id);
    }
  }
  // The configuration's interval: an every schedule's two minutes raised to five, 60 with an
  // at schedule.
  CreateCronRequest every;
  every.schedule = cron_task::EverySchedule{.minutes = 2, .start_at = {}, .catch_up_window = {}};
  // The same two-minute schedule was stored as 2 in a task above; the raise to 5 appears only in
  // the configuration value.
  EXPECT_EQ(cron_config_from_request(every, "s").interval_minutes, 5u);
  CreateCronRequest at;
  at.schedule = cron_task::AtSchedule{.at = "2030-01-01T00:00:00Z"};
  at.interval_minutes = 10;
  // The request's own 10 minutes has no effect here, since the schedule kind decides the value.
  EXPECT_EQ(cron_config_from_request(at, "s").interval_minutes, 60u);

  // Two identical requests: two tasks, two sessions.
  auto const again = post(&create_cron_handler, bj::object{{"message", "Tidy"},
                                                           {"workspacePath", "/work/ws-1"},
                                                           {"sessionTarget", "single_session"}});
  auto const other = stored(std::string(again.at("taskId").as_string()));
  // Compares with the id collected from the single_session case, so a session derived from the
  // request's content would be caught.
  EXPECT_NE(other.preselected_session_id, sessions.front());
}

TEST_F(CronRoutes, create_refusals_leave_nothing_behind) {
  open_cron({});
  struct Case {
    char const* name;
    bj::object body;
    std::string error;
  };
  // A request that would succeed by itself; the cases lay their changes over it so that the
  // refusal comes from the added field.
  bj::object const base{{"message", "Tidy"}, {"workspacePath", "/work/ws-1"}};
  auto with = [&](bj::object extra) {
    bj::object body = base;
    for (auto const& [key, value] : extra) body[key] = value;
    return body;
  };
  // The first case has two reasons to be refused and fixes which one is reported. An empty
  // providerEnv object is refused as well, so presence counts and not content. The date without a
  // time ends too early for a full timestamp.
  Case const cases[] = {
      {"a loop schedule, before the credential",
       with({{"schedule", {{"kind", "loop"}}}, {"providerEnv", {{"apiKey", "secret"}}}}),
       "Loop scheduling is retired; create a Session Goal for persistent work"},
      {"a credential snapshot", with({{"providerEnv", bj::object{}}}),
       "Credential snapshots are retired; create the task with providerId"},
      {"an explicit provider", with({{"providerIntent", "explicit"}}),
       "Explicit provider snapshots are retired; use providerId"},
      {"an at time that does not read",
       with({{"schedule", {{"kind", "at"}, {"at", "2025-03-01"}}}}),
       "invalid at schedule: premature end of input"},
      {"a relative workspace", with({{"workspacePath", "work"}}),
       "workspacePath must be absolute: work"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const answer = post(&create_cron_handler, c.body);
    EXPECT_EQ(error_of(answer), c.error);
    // A taskId next to an error would mean that a task was created, as in the scheduling failure
    // tested further down.
    EXPECT_FALSE(answer.contains("taskId"));
  }
  // Checked once after all the cases: had any of them stored a task, it would be listed here.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{});

  // What the body reader refuses never reaches the route.
  auto const missing = raw(&create_cron_handler, "POST", R"({"workspacePath":"/w"})");
  // JSON that does not fit the request gives 422: a missing message, a negative interval, an
  // unknown schedule kind. Text that is not complete JSON gives 400.
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("`message`"), std::string::npos) << missing.body;
  EXPECT_EQ(raw(&create_cron_handler, "POST",
                R"({"message":"m","workspacePath":"/w","intervalMinutes":-1})")
                .status,
            422u);
  EXPECT_EQ(raw(&create_cron_handler, "POST",
                R"({"message":"m","workspacePath":"/w","schedule":{"kind":"hourly"}})")
                .status,
            422u);
  EXPECT_EQ(raw(&create_cron_handler, "POST", "{").status, 400u);
}

TEST_F(CronRoutes, a_created_task_that_cannot_be_scheduled_is_named_and_warned_about) {
  open_cron({});
  // With the scheduler shut down, the store still accepts the new task but it cannot be armed, so
  // creation fails half way.
  run(scheduler().shutdown_all());
  test_support::LogCapture logs;
  auto const answer =
      post(&create_cron_handler, bj::object{{"message", "Tidy"}, {"workspacePath", "/work/ws-1"}});
  EXPECT_TRUE(keys_sorted(bj::parse(last_body))) << last_body;
  auto const error = error_of(answer);
  // The answer has "ok":false and a taskId together, which lets the caller find the task that was
  // stored despite the error.
  ASSERT_TRUE(answer.contains("taskId")) << last_body;
  auto const id = std::string(answer.at("taskId").as_string());
  std::string const prefix = "Task was created but could not be scheduled: ";
  ASSERT_TRUE(error.starts_with(prefix)) << error;
  // The log must carry the same cause as the answer, so the expected line is built from the error
  // text after its prefix.
  EXPECT_EQ(
      logs.count(log::LogLevel::warn, "[management-api] Created task " + id +
                                          " but failed to start: " + error.substr(prefix.size())),
      1u);
  // The task stays, not running, and the list shows it stopped.
  EXPECT_NE(stored(id).status, TaskStatus::running);
  auto const rows = get(&list_cron_handler, "").at("tasks").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("status"), "stopped");
}

// ---- Update ----

TEST_F(CronRoutes, update_restarts_a_running_task_and_only_edits_any_other) {
  open_cron(
      {control_task("t-run", TaskStatus::running), control_task("t-stop", TaskStatus::stopped)});
  // Arms the task, which is stored as running already. This adds no history entry, so the history
  // checked below begins with the edit's stop.
  run(scheduler().start("t-run"));

  auto const edited = post(&update_cron_handler,
                           bj::object{{"taskId", "t-run"}, {"patch", {{"prompt", "Tidy again"}}}});
  EXPECT_TRUE(keys_sorted(bj::parse(last_body))) << last_body;
  ASSERT_EQ(edited.at("ok"), true) << last_body;
  EXPECT_EQ(edited.at("task").at("status"), "running");
  EXPECT_EQ(edited.at("task").at("prompt"), "Tidy again");
  EXPECT_FALSE(edited.at("task").as_object().contains("currentlyExecuting"));
  EXPECT_EQ(
      history("t-run"),
      (std::vector<std::string>{"running>stopped system scheduler scheduled task settings changed",
                                "stopped>todo system scheduler scheduled task settings saved",
                                "todo>running system scheduler dispatched"}));
  EXPECT_TRUE(run(scheduler().is_armed("t-run")));

  // The stopped task takes the edit without any status change: its history stays empty and it is
  // not armed.
  auto const quiet = post(&update_cron_handler,
                          bj::object{{"taskId", "t-stop"}, {"patch", {{"notifyEnabled", false}}}});
  ASSERT_EQ(quiet.at("ok"), true) << last_body;
  EXPECT_EQ(quiet.at("task").at("status"), "stopped");
  EXPECT_TRUE(history("t-stop").empty());
  EXPECT_FALSE(stored("t-stop").notification.value_or(task_center::NotificationConfig{}).desktop);
  EXPECT_FALSE(run(scheduler().is_armed("t-stop")));

  // Both "schedule" and "intervalMinutes": only the schedule's minutes count.
  post(&update_cron_handler,
       bj::object{{"taskId", "t-stop"},
                  {"patch",
                   {{"schedule", {{"kind", "every"}, {"minutes", 45}}}, {"intervalMinutes", 10}}}});
  // 45 comes from the schedule; the 10 sent beside it is dropped.
  EXPECT_EQ(stored("t-stop").interval_minutes, std::optional<std::uint32_t>(45));
}

TEST_F(CronRoutes, update_refuses_a_patch_it_cannot_convert_before_touching_the_task) {
  open_cron({control_task("t-run", TaskStatus::running)});
  run(scheduler().start("t-run"));
  struct Case {
    char const* name;
    bj::value patch;
    std::string error;
  };
  // None of these patches can be turned into an edit, and that is found out before the task is
  // stopped.
  Case const cases[] = {
      {"nothing to update", bj::object{}, "patch must contain at least one supported update field"},
      {"an array", bj::array{1}, "patch must be an object"},
      {"a null name", bj::object{{"name", nullptr}}, "name must not be null"},
      {"a blank prompt", bj::object{{"prompt", "  "}}, "prompt is empty"},
      {"a loop schedule", bj::object{{"schedule", {{"kind", "loop"}}}},
       "Loop scheduling is retired"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const answer =
        post(&update_cron_handler, bj::object{{"taskId", "t-run"}, {"patch", c.patch}});
    EXPECT_EQ(error_of(answer), c.error);
    EXPECT_FALSE(answer.contains("code"));
  }
  // An empty history shows that the running task was never stopped, unlike a refusal by the store,
  // which comes after the stop.
  EXPECT_TRUE(history("t-run").empty());
  EXPECT_TRUE(run(scheduler().is_armed("t-run")));
  // A request without any patch fails in the body reader with 422, while an unusable patch is the
  // route's own refusal with status 200.
  EXPECT_EQ(raw(&update_cron_handler, "POST", R"({"taskId":"t-run"})").status, 422u);
}

TEST_F(CronRoutes, an_edit_the_store_refuses_after_the_stop_returns_the_task_to_its_schedule) {
  open_cron({control_task("t-run", TaskStatus::running)});
  run(scheduler().start("t-run"));
  // The expression is a string and so passes the patch conversion; it is refused only when the
  // store saves it, by which time the task has been stopped.
  auto const answer = post(
      &update_cron_handler,
      bj::object{
          {"taskId", "t-run"},
          {"patch", {{"schedule", {{"kind", "cron"}, {"expr", "nonsense"}, {"tz", nullptr}}}}}});
  EXPECT_FALSE(error_of(answer).empty()) << last_body;
  // Nothing of the refused patch was kept, and the schedule goes on.
  Task const task = stored("t-run");
  EXPECT_EQ(task.status, TaskStatus::running);
  EXPECT_EQ(task.cron_expression, std::nullopt);
  // The second entry says "restarted" where a successful edit says "settings saved", so the
  // history tells the two outcomes apart.
  EXPECT_EQ(
      history("t-run"),
      (std::vector<std::string>{"running>stopped system scheduler scheduled task settings changed",
                                "stopped>todo system scheduler scheduled task restarted",
                                "todo>running system scheduler dispatched"}));
  EXPECT_TRUE(run(scheduler().is_armed("t-run")));
  EXPECT_EQ(get(&list_cron_handler, "").at("tasks").at(0).at("status"), "running");
}

TEST_F(CronRoutes, a_restart_after_a_refused_edit_that_fails_is_a_warning_and_the_refusal_stands) {
  open_cron({control_task("t-run", TaskStatus::running)});
  // A closing scheduler arms nothing, so the restart's dispatch fails.
  run(scheduler().shutdown_all());
  // Capturing starts after the shutdown, so lines logged by the shutdown itself are not collected.
  test_support::LogCapture logs;
  auto const answer =
      post(&update_cron_handler,
           bj::object{{"taskId", "t-run"},
                      {"patch", {{"schedule", {{"kind", "cron"}, {"expr", "nonsense"}}}}}});
  // The caller gets the reason the edit was refused; the failed restart that follows is reported
  // in the log.
  auto const error = error_of(answer);
  EXPECT_FALSE(error.empty());
  // Matched by its start, because the line ends with the cause of the failure, which this test
  // does not fix.
  EXPECT_EQ(
      logs.starting_with("[CronTask] failed to restart task t-run after a refused edit: ").size(),
      1u);
  EXPECT_EQ(logs.level_of("[CronTask] failed to restart task t-run"),
            std::optional(log::LogLevel::warn));
}

// ---- Delete, run, trigger, stop ----

TEST_F(CronRoutes, delete_stops_and_deletes_once) {
  open_cron({control_task("t1", TaskStatus::running)});
  run(scheduler().start("t1"));
  post_id(&delete_cron_handler, "t1");
  // Compared as text, because delete answers in the plain form where "ok" comes first.
  EXPECT_EQ(last_body, R"({"ok":true})");
  Task const task = stored("t1");
  EXPECT_TRUE(task.deleted);
  // Must stop the test when the history is empty, since front() on an empty vector is undefined.
  ASSERT_FALSE(task.status_history.empty());
  // The stop is recorded under the user and not the scheduler, so the history shows that someone
  // asked for it.
  EXPECT_EQ(entry_text(task.status_history.front()),
            "running>stopped user ui Deleted via management API");
  EXPECT_FALSE(run(scheduler().is_armed("t1")));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{});

  // The record is still in the store, but a second delete answers just as for an id that never
  // existed.
  post_id(&delete_cron_handler, "t1");
  EXPECT_EQ(last_body, R"({"ok":false,"error":"Task not found: t1"})");
}

TEST_F(CronRoutes, run_leaves_a_running_task_alone_and_starts_any_other) {
  open_cron({control_task("t-run", TaskStatus::running),
             control_task("t-stop", TaskStatus::stopped), control_task("t-done", TaskStatus::done),
             control_task("t-busy", TaskStatus::stopped)});
  // Running a task that is already running succeeds without doing anything, hence the empty
  // history.
  post_id(&run_cron_handler, "t-run");
  EXPECT_EQ(last_body, R"({"ok":true})");
  EXPECT_TRUE(history("t-run").empty());

  for (std::string const id : {"t-stop", "t-done"}) {
    SCOPED_TRACE(id);
    post_id(&run_cron_handler, id);
    EXPECT_EQ(last_body, R"({"ok":true})");
    EXPECT_EQ(stored(id).status, TaskStatus::running);
    EXPECT_EQ(history(id).front(), std::string(id == "t-stop" ? "stopped" : "done") +
                                       ">todo system scheduler scheduled task restarted");
    EXPECT_TRUE(run(scheduler().is_armed(id)));
  }

  // An open execution left on a stopped task blocks a new start, so two runs of the same task
  // cannot overlap.
  put_entry("t-busy", run_entry("exec-1"));
  post_id(&run_cron_handler, "t-busy");
  EXPECT_EQ(
      last_body,
      R"({"ok":false,"error":"Failed to start task: task t-busy still has an unresolved running execution; stop it before rerunning"})");
}

TEST_F(CronRoutes, trigger_runs_once_now_and_passes_the_schedulers_refusals_on_without_a_code) {
  Task ran = control_task("t-run", TaskStatus::running);
  // Four runs are on record, so the triggered one must be reported as attempt 5.
  ran.execution_count = 4;
  open_cron(
      {ran, control_task("t-todo", TaskStatus::todo), control_task("t-busy", TaskStatus::running)});
  // Sets the wall clock so that dispatchedAt is predictable, with 250 ms to show the fraction
  // being printed.
  clock().set_system_now(std::chrono::milliseconds(1'740'816'000'250));

  auto const answer = post_id(&trigger_cron_handler, "t-run");
  EXPECT_TRUE(keys_sorted(bj::parse(last_body))) << last_body;
  ASSERT_EQ(answer.at("ok"), true) << last_body;
  EXPECT_EQ(answer.at("attemptOrdinal"), 5);
  EXPECT_EQ(answer.at("dispatchedAt"), "2025-03-01T08:00:00.250+00:00");
  EXPECT_EQ(answer.at("taskId"), "t-run");
  EXPECT_FALSE(answer.at("sessionId").as_string().empty());
  // The run goes on without the caller and settles its claim itself.
  EXPECT_TRUE(test_support::eventually([&] { return !entry("t-run").has_value(); }));
  // The extra run must not take the task off its schedule.
  EXPECT_EQ(stored("t-run").status, TaskStatus::running);

  put_entry("t-busy", run_entry("exec-1"));
  struct Case {
    std::string id;
    std::string error;
  };
  Case const cases[] = {
      {"t-busy", "task t-busy is already executing"},
      {"t-todo", "task t-todo is todo; run-now only supports running or stopped tasks"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    post_id(&trigger_cron_handler, c.id);
    EXPECT_EQ(last_body, R"({"error":)" + bj::serialize(bj::value(c.error)) + R"(,"ok":false})");
  }
}

TEST_F(CronRoutes, stop_answers_the_task_records_own_status) {
  open_cron({control_task("t-run", TaskStatus::running), control_task("t-todo", TaskStatus::todo),
             control_task("t-done", TaskStatus::done)});
  run(scheduler().start("t-run"));
  struct Case {
    std::string id;
    std::string status;
  };
  // Only t-run has something to stop. The others keep their status, and "done" is reported as it
  // is, where the list would show "stopped".
  Case const cases[] = {{"t-run", "stopped"}, {"t-todo", "todo"}, {"t-done", "done"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    post_id(&stop_cron_handler, c.id);
    EXPECT_EQ(last_body,
              R"({"ok":true,"status":")" + c.status + R"(","taskId":")" + c.id + R"("})");
  }
  // One entry and no more: the stop is recorded under the user with the route's own message.
  EXPECT_EQ(history("t-run"),
            std::vector<std::string>{"running>stopped user ui Stopped via admin CLI"});
  EXPECT_FALSE(run(scheduler().is_armed("t-run")));
  // Stopping a task that is not running succeeds without writing a history entry.
  EXPECT_TRUE(history("t-todo").empty());
}

// ---- Runs ----

TEST_F(CronRoutes, runs_answer_the_latest_records_oldest_first_within_their_limits) {
  open_cron({control_task("t-runs", TaskStatus::stopped),
             control_task("t-damaged", TaskStatus::stopped),
             control_task("t-never", TaskStatus::stopped)});
  std::string lines;
  // Lines end in "\r\n", so the reader must cope with the carriage return as well as the newline.
  for (int ts = 1; ts <= 150; ++ts) lines += run_line(ts) + "\r\n";
  write_runs("t-runs", lines);
  // The third record is cut off before its value, as an interrupted write could leave it.
  write_runs("t-damaged", run_line(1) + "\n" + run_line(2) + "\n{\"ts\":3,\"ok\"\n");

  auto stamps = [&](std::string const& query) {
    std::vector<std::int64_t> out;
    auto const answer = get(&runs_cron_handler, query);
    EXPECT_EQ(answer.at("ok"), true) << last_body;
    for (auto const& record : answer.at("runs").as_array())
      out.push_back(record.at("ts").as_int64());
    return out;
  };
  struct Case {
    std::string query;
    std::size_t count;
    std::int64_t first;
  };
  // With stamps 1 to 150, a count of n starts at 150 - n + 1: the default 20 gives 131, 3 gives
  // 148, and 1000 is cut to 100 and gives 51. The escape %2B is a plus sign, so "+2" reads as 2,
  // and unknown parameters are ignored.
  Case const cases[] = {
      {"taskId=t-runs", 20, 131},
      {"taskId=t-runs&limit=0", 0, 0},
      {"taskId=t-runs&limit=3", 3, 148},
      {"taskId=t-runs&limit=1000", 100, 51},
      {"taskId=t-runs&limit=%2B2&other=1", 2, 149},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query);
    auto const got = stamps(c.query);
    ASSERT_EQ(got.size(), c.count);
    // front() and back() must not be called on the empty result of limit=0.
    if (c.count == 0) continue;
    EXPECT_EQ(got.front(), c.first);
    EXPECT_TRUE(std::ranges::is_sorted(got));
    EXPECT_EQ(got.back(), 150);
  }
  get(&runs_cron_handler, "taskId=t-runs&limit=1");
  EXPECT_EQ(
      last_body,
      R"({"ok":true,"runs":[{"content":"out","durationMs":7,"error":null,"ok":true,"ts":150}]})");

  // The damaged last line uses up the count.
  EXPECT_EQ(stamps("taskId=t-damaged&limit=1"), std::vector<std::int64_t>{});
  // The last three lines include the damaged one, which is dropped, leaving 1 and 2. With a limit
  // of 1 only the damaged line is taken and nothing is left.
  EXPECT_EQ(stamps("taskId=t-damaged&limit=3"), (std::vector<std::int64_t>{1, 2}));
  // A task without a record file has an empty history and not an error.
  EXPECT_EQ(stamps("taskId=t-never"), std::vector<std::int64_t>{});

  // In turn: no taskId, a negative limit, a limit that is not a number, and a repeated parameter.
  // They fail while the query is read, so the answer is a 400 and not the route's own "ok":false.
  for (std::string const bad :
       {"", "taskId=t-runs&limit=-1", "taskId=t-runs&limit=ten", "taskId=t-runs&taskId=t-runs"}) {
    SCOPED_TRACE(bad);
    auto const answer = raw(&runs_cron_handler, "GET", bad);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string")) << answer.body;
  }
}

}  // namespace
}  // namespace quillop::control_plane

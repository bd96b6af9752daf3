// The run, run-now, rerun, check-now and reset-checkpoint routes over a real store and
// scheduler (scripted trigger states and detector, a manual clock): the answers' forms, the
// texts passed on, what a refusal leaves behind and the control lock only ever tried.

#include "control_plane/task_run_routes.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "task_center/task.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::control_plane::task_run_tests {
namespace {

namespace api = net::management_api;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;
using task_scheduler::LifecycleGuard;
using task_scheduler::control_testing::control_task;
using task_scheduler::control_testing::ControlFixture;
using task_scheduler::control_testing::run_entry;
using task_scheduler::control_testing::with_command_detector;

using Handler = boost::asio::awaitable<api::Answer> (*)(TaskRouteContext const&, api::Request);

// Expected in full by the run, rerun and run-now tests, so a change to the wording in one route
// alone shows up here.
constexpr std::string_view kManaged =
    "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces";

// The refusal expected from run, rerun and check-now while another holder has the task's control
// lock. The reset-checkpoint route words its own refusal differently, so its test spells that text
// out.
std::string busy(std::string const& id) {
  return "task " + id + " is stopping or changing scheduler state; retry after it settles";
}

// Whether every object in `value` has its keys in ascending byte order.
bool keys_sorted(boost::json::value const& value) {
  // boost::json keeps an object's members in the order they were parsed, so this walk sees the
  // order of the answer's own text. For {"b":1,"a":2} the second step compares "b" < "a", which is
  // false, and the whole check fails.
  if (auto const* object = value.if_object()) {
    std::string_view previous;
    // Without this flag an object whose first key is the empty string would be refused, as the
    // empty `previous` is not less than it.
    bool first = true;
    for (auto const& member : *object) {
      // The comparison is strict, so two equal neighbouring keys would fail too.
      if (!first && !(previous < member.key())) return false;
      first = false;
      previous = member.key();
      if (!keys_sorted(member.value())) return false;
    }
  } else if (auto const* array = value.if_array()) {
    for (auto const& element : *array)
      if (!keys_sorted(element)) return false;
  }
  // Scalars, empty objects and empty arrays end here as sorted.
  return true;
}

// Each test seeds its tasks with open(), calls a handler directly through call(), then compares
// the answer with what the store, the scheduler and the lock show afterwards. error_of() and
// task_of() unpack the two kinds of answer, and both check the `ok` flag on the way, so a test
// that picks the wrong one fails. hold() and lock_free() work on the same per-task lock that the
// handlers try.
class TaskRunRoutes : public ::testing::Test, protected ControlFixture {
 protected:
  // Built anew on every call from the fixture's current store, scheduler and clock. A test that
  // needs a service missing takes this context and clears the pointer.
  TaskRouteContext context() {
    TaskRouteContext context;
    context.tasks = store_ptr();
    context.scheduler = scheduler_ptr();
    context.clock = &clock();
    return context;
  }

  // The answer's object; the status must be 200 and the keys sorted at every depth.
  boost::json::object call(Handler handler, std::string const& id,
                           std::optional<TaskRouteContext> given = {}) {
    // Serialising the id, not pasting it into a literal, keeps spaces and quotes in it exactly as
    // the test wrote them.
    auto body = boost::json::serialize(boost::json::object{{"id", id}});
    api::Request request{.method = "POST",
                         .path = "/api/task/x",
                         .query = "",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = std::move(body)};
    // The handler takes the context by reference. The temporary chosen here lives until the end of
    // this full expression, and run() has returned the answer by then.
    auto answer = run(handler(given ? *given : context(), std::move(request)));
    // Stored before the checks, so that a test can compare the raw text or print it when a later
    // assertion fails.
    last_body = answer.body;
    // Refusals are answered with 200 as well; the `ok` field in the body tells them apart from
    // successes.
    EXPECT_EQ(answer.status, 200u) << answer.body;
    auto value = boost::json::parse(answer.body);
    EXPECT_TRUE(keys_sorted(value)) << answer.body;
    return value.as_object();
  }
  // Gives an empty string when `error` is missing or is not text, so the caller's comparison fails
  // with a readable message instead of an exception.
  static std::string error_of(boost::json::object const& answer) {
    EXPECT_EQ(answer.at("ok"), false) << boost::json::serialize(answer);
    auto const* error = answer.if_contains("error");
    return error && error->is_string() ? std::string(error->as_string()) : std::string();
  }
  // Goes back through Task::deserialize, which also proves that the answer's `task` is a complete
  // record that can be read again. A failed parse is reported and a default Task returned, so the
  // caller's own checks still run.
  static Task task_of(boost::json::object const& answer) {
    EXPECT_EQ(answer.at("ok"), true) << boost::json::serialize(answer);
    auto task = Task::deserialize(boost::json::serialize(answer.at("task")));
    EXPECT_TRUE(task.has_value());
    return task.value_or(Task{});
  }
  // Dereferences the result unchecked, so the id must belong to a task that was seeded.
  Task stored(std::string const& id) { return *run(store().get(id)); }
  // The caller must keep the returned guard in a variable: the lock stays taken for as long as
  // that guard lives.
  LifecycleGuard hold(std::string const& id) {
    return run(task_scheduler::acquire_task_control(*core(), id));
  }
  // The guard from a successful try is a temporary that dies with the return statement, so this
  // probe does not keep the lock it tested.
  bool lock_free(std::string const& id) {
    return run(task_scheduler::try_acquire_task_control(*core(), id)).has_value();
  }

  std::string last_body;
};

Task managed(std::string id, TaskStatus status) {
  auto task = control_task(std::move(id), status);
  // The spaces around the kind are deliberate: the tests expect such a task to be refused as
  // managed all the same.
  task.managed_kind = " memory_molt ";
  return task;
}

TEST_F(TaskRunRoutes, run_starts_a_waiting_task_and_answers_it_running) {
  open({control_task("t1", TaskStatus::todo)});
  auto answer = call(&task_run_handler, "t1");
  auto const task = task_of(answer);
  EXPECT_EQ(task.status, TaskStatus::running);
  // Must stop the test here, since back() on an empty history is undefined.
  ASSERT_FALSE(task.status_history.empty());
  EXPECT_EQ(task.status_history.back().message, std::optional<std::string>("dispatched"));
  EXPECT_EQ(task.status_history.back().source, TransitionSource::scheduler);
  // Compares the whole record, so the answer has to show the task as it was stored after the
  // start, not a copy taken before it.
  EXPECT_EQ(stored("t1"), task);
  EXPECT_TRUE(run(scheduler().is_armed("t1")));
  EXPECT_TRUE(lock_free("t1")) << "the lock is released by the time the answer is written";

  // Again: the start refuses anything but todo and points to the rerun.
  EXPECT_EQ(error_of(call(&task_run_handler, "t1")),
            "task is in state 'running'; use 'quillop task rerun t1' to re-dispatch it");
}

TEST_F(TaskRunRoutes, run_refuses_unknown_managed_and_locked_tasks_and_changes_nothing) {
  open({control_task("t1", TaskStatus::todo), managed("t-managed", TaskStatus::todo)});
  // The raw body is compared because the error is itself JSON carried inside a string: the inner
  // quotes must arrive escaped, and `error` must come before `ok`.
  call(&task_run_handler, "nobody");
  EXPECT_EQ(
      last_body,
      R"({"error":"{\"code\":\"not_found\",\"message\":\"task not found: nobody\"}","ok":false})");
  EXPECT_EQ(error_of(call(&task_run_handler, "t-managed")), kManaged);
  // Ids are used exactly as sent.
  EXPECT_NE(error_of(call(&task_run_handler, " t1")).find("not_found"), std::string::npos);

  // Holding the lock from the test stands in for another operation in progress. The handler runs
  // to its end while the guard is alive, so a handler that waited for the lock would hang here.
  auto held = hold("t1");
  EXPECT_EQ(error_of(call(&task_run_handler, "t1")), busy("t1"));
  // Assigning an empty guard drops the held one before the state is read back.
  held = LifecycleGuard{};
  EXPECT_EQ(stored("t1").status, TaskStatus::todo);
  EXPECT_EQ(stored("t-managed").status, TaskStatus::todo);
  EXPECT_FALSE(run(scheduler().is_armed("t1")));
}

TEST_F(TaskRunRoutes, rerun_resets_a_finished_task_and_starts_it_under_one_hold) {
  open({control_task("t1", TaskStatus::done)});
  // Counted before the call, so the two new entries can be found at `before` and `before + 1`
  // whatever history the seeded task came with.
  auto const before = stored("t1").status_history.size();
  auto const task = task_of(call(&task_rerun_handler, "t1"));
  EXPECT_EQ(task.status, TaskStatus::running);
  ASSERT_EQ(task.status_history.size(), before + 2);
  auto const& reset = task.status_history[before];
  EXPECT_EQ(reset.from, TaskStatus::done);
  EXPECT_EQ(reset.to, TaskStatus::todo);
  EXPECT_EQ(reset.actor, TransitionActor::system);
  EXPECT_EQ(reset.source, TransitionSource::rerun);
  EXPECT_EQ(reset.message, std::optional<std::string>("rerun requested"));
  auto const& start = task.status_history[before + 1];
  EXPECT_EQ(start.from, TaskStatus::todo);
  EXPECT_EQ(start.to, TaskStatus::running);
  EXPECT_EQ(start.message, std::optional<std::string>("dispatched"));
  EXPECT_TRUE(run(scheduler().is_armed("t1")));
  EXPECT_TRUE(lock_free("t1"));
}

TEST_F(TaskRunRoutes, rerun_refusals_leave_the_task_where_the_failing_step_found_it) {
  auto attached = control_task("t-attached", TaskStatus::done);
  attached.dispatch_origin = task_center::TaskDispatchOrigin::attached_session;
  auto loop = control_task("t-loop", TaskStatus::stopped);
  loop.execution_mode = TaskExecutionMode::loop;
  open({control_task("t-running", TaskStatus::running), control_task("t-todo", TaskStatus::todo),
        control_task("t-stopping", TaskStatus::done), attached, loop,
        managed("t-managed", TaskStatus::done), control_task("t-held", TaskStatus::done)});
  // The task's status is done, which a rerun accepts, so the refusal can come only from this
  // unresolved execution entry.
  auto stopping = run_entry("exec-1");
  stopping.state = task_center::TaskExecutionState::stopping;
  put_entry("t-stopping", stopping);
  // Lives until the end of the test. The lock belongs to one id, so the other cases are not
  // blocked by it.
  auto held = hold("t-held");

  struct Case {
    std::string id;
    std::string error;
    TaskStatus after;
  } const cases[] = {
      {"t-running", "rerun only valid from blocked/stopped/done/archived; current = 'running'",
       TaskStatus::running},
      {"t-todo", "rerun only valid from blocked/stopped/done/archived; current = 'todo'",
       TaskStatus::todo},
      {"t-stopping",
       "task t-stopping still has an unresolved stopping execution; retry stop before rerunning",
       TaskStatus::done},
      {"t-attached",
       "reset failed: attached-session Tasks cannot be rerun; reopen or reclaim the Space work to "
       "create a new attached Task",
       TaskStatus::done},
      // The reset stands; the start refuses the retired mode.
      {"t-loop", "Legacy Loop tasks are retired", TaskStatus::todo},
      {"t-managed", std::string(kManaged), TaskStatus::done},
      {"t-held", busy("t-held"), TaskStatus::done},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(error_of(call(&task_rerun_handler, c.id)), c.error);
    EXPECT_EQ(stored(c.id).status, c.after);
    // Holds for t-running as well: a running status that was merely seeded does not arm the task.
    EXPECT_FALSE(run(scheduler().is_armed(c.id)));
  }
}

TEST_F(TaskRunRoutes, run_now_passes_the_schedulers_refusals_on) {
  // The managed task is seeded as running, a status that run-now supports, so its refusal must
  // come from its kind and not from its status.
  open({control_task("t-todo", TaskStatus::todo), managed("t-managed", TaskStatus::running)});
  EXPECT_EQ(error_of(call(&task_run_now_handler, "t-todo")),
            "task t-todo is todo; run-now only supports running or stopped tasks");
  EXPECT_EQ(error_of(call(&task_run_now_handler, "t-managed")), kManaged);
  EXPECT_NE(error_of(call(&task_run_now_handler, "nobody")).find("not_found"), std::string::npos);
}

TEST_F(TaskRunRoutes, without_the_services_each_route_says_which_is_missing) {
  open({control_task("t1", TaskStatus::todo)});
  // Has neither a store nor a scheduler. The expected texts name the store, so the store has to be
  // looked at first.
  TaskRouteContext bare;
  auto only_store = context();
  only_store.scheduler = nullptr;
  struct Case {
    char const* what;
    Handler handler;
    TaskRouteContext given;
    std::string error;
  } const cases[] = {
      {"run", &task_run_handler, bare, "task store not initialized"},
      {"run-now", &task_run_now_handler, bare, "task store not initialized"},
      {"rerun", &task_rerun_handler, bare, "task store not initialized"},
      {"check-now", &task_check_now_handler, bare, "task store not initialized"},
      {"reset", &task_reset_checkpoint_handler, bare, "task store not initialized"},
      {"run without a scheduler", &task_run_handler, only_store, "task scheduler not initialized"},
      {"rerun without a scheduler", &task_rerun_handler, only_store,
       "task scheduler not initialized"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(call(c.handler, "t1", c.given)), c.error);
  }
  // A run and a rerun that find no scheduler must give up before they change the stored task.
  EXPECT_EQ(stored("t1").status, TaskStatus::todo);
}

TEST_F(TaskRunRoutes, check_now_answers_the_outcome_and_the_state_read_back) {
  open({with_command_detector(control_task("t1", TaskStatus::stopped)),
        with_command_detector(control_task("t-todo", TaskStatus::todo))});
  give_app_handle();
  task_trigger::TaskTriggerRuntimeState checked;
  // A starting count other than zero shows that the check adds to the stored state: 4 becomes 5
  // after the quiet check and 6 after the failed one.
  checked.check_count = 4;
  ASSERT_TRUE(run(triggers().write_state("t1", checked)));

  // The two scripted answers are used up in this order, the quiet one by the first check and the
  // failure by the second.
  detector().answer_quiet();
  detector().answer_failure("detector_nonzero_exit",
                            "Detector exited unsuccessfully: exit status: 3");
  auto quiet = call(&task_check_now_handler, "t1");
  ASSERT_EQ(quiet.at("ok"), true) << last_body;
  auto const& result = quiet.at("result").as_object();
  EXPECT_EQ(result.at("outcome"), "quiet");
  EXPECT_EQ(result.at("state").at("checkCount"), 5);

  auto failed = call(&task_check_now_handler, "t1");
  EXPECT_EQ(error_of(failed), "Detector exited unsuccessfully: exit status: 3");
  EXPECT_EQ(failed.at("code"), "detector_check_failed");
  // A check that ran and failed still returns its result beside the error, and it counts as a
  // check.
  EXPECT_EQ(failed.at("result").at("outcome"), "error");
  EXPECT_EQ(failed.at("result").at("state").at("consecutiveFailures"), 1);
  EXPECT_EQ(failed.at("result").at("state").at("checkCount"), 6);

  // A refusal before the check carries no code and runs no detector.
  auto const ran = detector().requests().size();
  auto todo = call(&task_check_now_handler, "t-todo");
  EXPECT_EQ(error_of(todo),
            "task t-todo is todo; check-now supports running, stopped, or blocked tasks");
  EXPECT_FALSE(todo.contains("code"));
  auto held = hold("t1");
  EXPECT_EQ(error_of(call(&task_check_now_handler, "t1")), busy("t1"));
  EXPECT_EQ(detector().requests().size(), ran);
}

TEST_F(TaskRunRoutes, reset_moves_the_revision_on_by_one_and_never_past_the_largest) {
  open({with_command_detector(control_task("t1", TaskStatus::stopped)),
        with_command_detector(control_task("t-fresh", TaskStatus::stopped)),
        with_command_detector(control_task("t-top", TaskStatus::stopped)),
        control_task("t-always", TaskStatus::stopped)});
  // Fixes the time that every reset must write as `checkpointUpdatedAt`.
  clock().set_system_now(std::chrono::milliseconds(1'700'000'000'000));
  task_trigger::TaskTriggerRuntimeState seven;
  seven.checkpoint = task_trigger::JsonObject{{"cursor", 3}};
  seven.checkpoint_revision = 7;
  seven.check_count = 9;
  ASSERT_TRUE(run(triggers().write_state("t1", seven)));
  task_trigger::TaskTriggerRuntimeState top;
  // One more than this would wrap to 0, and the revision would appear to go backwards; the
  // expected answer stays at the maximum.
  top.checkpoint_revision = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(run(triggers().write_state("t-top", top)));

  struct Case {
    std::string id;
    std::uint64_t revision;
  } const cases[] = {
      {"t1", 8}, {"t-fresh", 1}, {"t-top", std::numeric_limits<std::uint64_t>::max()}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    auto answer = call(&task_reset_checkpoint_handler, c.id);
    ASSERT_EQ(answer.at("ok"), true) << last_body;
    auto const& state = answer.at("state").as_object();
    // A cleared checkpoint may be left out or written as null; both are accepted.
    EXPECT_FALSE(state.contains("checkpoint") && !state.at("checkpoint").is_null()) << last_body;
    // boost::json parses 8 as a signed number and the 64-bit maximum as an unsigned one. to_number
    // reads both without loss, so one comparison serves all cases.
    EXPECT_EQ(state.at("checkpointRevision").to_number<std::uint64_t>(), c.revision);
    EXPECT_EQ(state.at("checkpointUpdatedAt"), clock().system_now().count());
  }
  // The reset clears the checkpoint but must leave the count of checks alone.
  EXPECT_EQ(run(triggers().read_state("t1"))->check_count, 9u);

  // This task was seeded without with_command_detector, so there is no checkpoint of a command for
  // it to reset.
  EXPECT_EQ(error_of(call(&task_reset_checkpoint_handler, "t-always")),
            "reset-checkpoint requires a command Detector");
  auto held = hold("t1");
  EXPECT_EQ(error_of(call(&task_reset_checkpoint_handler, "t1")),
            "task t1 is stopping or changing Trigger state; retry after it settles");
}

}  // namespace
}  // namespace quillop::control_plane::task_run_tests

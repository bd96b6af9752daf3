// Stopping a task frees its slot only on a confirmed end, and shutdown stops every execution
// before it ends the loops.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "session_sidecar/session_context.hpp"
#include "session_sidecar/session_lifecycle.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/services.hpp"
#include "sidecar/timings.hpp"
#include "support/log_capture.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_scheduler/scheduler_support.hpp"

namespace quillop::task_scheduler {
namespace {

using namespace std::chrono_literals;
using control_testing::check_entry;
using control_testing::control_task;
using control_testing::ControlFixture;
using control_testing::run_entry;
using task_center::TaskStatus;

// Start of the error text of a stop that failed. The reason is appended directly, so the trailing
// colon and space are part of what the tests compare.
constexpr std::string_view kUnconfirmed =
    "Task schedule is stopped, but the current turn could not be confirmed stopped: ";

// `state` and `error` are pasted in as raw JSON, so a caller passes either null or a text that
// already has its quotes. For t1 with state "\"stopping\"" the result is
// cron:execution-state-changed {"error":null,"state":"stopping","taskId":"t1"}. Events are
// compared as text, so the order of the keys counts too.
std::string state_event(std::string const& task_id, std::string const& state,
                        std::string const& error = "null") {
  return "cron:execution-state-changed {\"error\":" + error + ",\"state\":" + state +
         ",\"taskId\":\"" + task_id + "\"}";
}
std::string stopped_event(std::string const& task_id) {
  return "cron:task-stopped {\"taskId\":\"" + task_id + "\"}";
}
// Adds quotes but escapes nothing, so it suits only texts without quotes, backslashes or control
// characters.
std::string quoted(std::string const& text) {
  return "\"" + text + "\"";
}

// The tests put an execution entry into a task's slot by hand and then stop the task, so no real
// run or detector process is needed. `stop_held` blocks the test until the stop is over and suits
// stops that finish without the clock moving. `start_stop` returns at once and suits those where
// the test must advance the clock or end the detector meanwhile.
class StopTest : public ::testing::Test, protected ControlFixture {
 protected:
  // The lambda captures nothing and gets its values as parameters, which are copied into the
  // coroutine frame; captures would die with the lambda object. The bare core pointer is enough
  // because `run` returns only after the coroutine has ended.
  std::expected<void, std::string> stop_held(std::string const& task_id) {
    auto body =
        [](std::shared_ptr<TaskSchedulerController> scheduler, SchedulerCore const* core,
           std::string task_id) -> boost::asio::awaitable<std::expected<void, std::string>> {
      // Held in the coroutine frame until the awaited stop has returned, as
      // `stop_with_control_held` expects its caller to own the control.
      auto control = co_await acquire_task_control(*core, task_id);
      co_return co_await scheduler->stop_with_control_held(task_id, control);
    };
    return run(body(scheduler_ptr(), core().get(), task_id));
  }
  std::future<std::expected<void, std::string>> start_stop(std::string const& task_id) {
    return start(scheduler().stop(task_id));
  }
  // Probes whether the slot can be taken; the tests here look at the error it gives when it
  // cannot.
  std::expected<std::string, std::string> claim(std::string const& task_id) {
    return run(claim_execution_if_open(*core(), task_id));
  }
  // Patience is real time and only an upper limit, as the wait returns as soon as the stop ends.
  // To show that a stop is still waiting, the tests pass a short 20ms instead. The future stays
  // unread, so `get` can follow.
  static bool ready(std::future<std::expected<void, std::string>>& future,
                    std::chrono::milliseconds patience = 10s) {
    return future.wait_for(patience) == std::future_status::ready;
  }

  test_support::LogCapture log_;
};

TEST_F(StopTest, with_nothing_executing_a_stop_succeeds_and_announces_itself_when_it_can) {
  struct Case {
    std::string name;
    std::string task_id;
    bool app_handle;
    std::vector<std::string> events;
  } const cases[] = {
      // The slot cannot be emptied again, so the case without a handle comes first.
      {"existing task, no handle", "t1", false, {}},
      {"existing task, handle set", "t1", true, {stopped_event("t1")}},
      {"no such task, handle set", "ghost", true, {stopped_event("ghost")}},
  };
  open({control_task("t1", TaskStatus::running)});
  for (auto const& c : cases) {
    if (c.app_handle) give_app_handle();
    // One fixture serves all the cases, so what the case before emitted has to go.
    clear_events();
    // With an empty slot there is no end to confirm, so even the id without a stored task
    // succeeds.
    EXPECT_TRUE(stop_held(c.task_id).has_value()) << c.name;
    EXPECT_EQ(events(), c.events) << c.name;
    EXPECT_FALSE(entry(c.task_id)) << c.name;
  }
  EXPECT_EQ(log_.count("[task-scheduler]"), 0u);
}

TEST_F(StopTest, a_run_without_a_session_is_released_with_its_events_in_order) {
  open({control_task("t1", TaskStatus::running)});
  give_app_handle();
  // The entry names no session, so there is no sidecar turn to ask about and the slot can be
  // released at once.
  put_entry("t1", run_entry("q1"));
  ASSERT_TRUE(stop_held("t1").has_value());
  EXPECT_FALSE(entry("t1"));
  // The null state is the release of the slot. It comes between "stopping" and the final
  // announcement, so a listener told that the task stopped has already seen the slot become free.
  EXPECT_EQ(events(), (std::vector<std::string>{state_event("t1", "\"stopping\""),
                                                state_event("t1", "null"), stopped_event("t1")}));
}

TEST_F(StopTest, the_decision_table_fails_where_the_end_cannot_be_confirmed) {
  // The flags sit behind pointers that copies of the lifecycle share, so both ended-check cases
  // below see this one `finished` flag.
  DetectorExecutionLifecycle ended;
  ended.finished->store(true);
  struct Case {
    std::string name;
    bool task_present;
    bool app_handle;
    bool detector;
    std::optional<std::string> reason;  // none: success
  } const cases[] = {
      {"run, task present, no handle", true, false, false,
       "Task scheduler app handle is unavailable"},
      {"run, task missing, no handle", false, false, false,
       "Task scheduler app handle is unavailable"},
      {"run, task missing, handle set", false, true, false, "task not found while stopping: "},
      {"ended check, task missing, no handle", false, false, true, std::nullopt},
      {"ended check, task missing, handle set", false, true, true, std::nullopt},
  };
  // Each case gets its own fixture and log: a failed stop leaves its entry in the slot, a handle
  // once given cannot be taken back, and the log lines are counted per case.
  for (auto const& c : cases) {
    ControlFixture fixture;
    test_support::LogCapture log;
    fixture.open({control_task("present", TaskStatus::running)});
    if (c.app_handle) fixture.give_app_handle();
    std::string const task_id = c.task_present ? "present" : "missing";
    // The slot is keyed by task id alone, so an entry can be put there for a task the store does
    // not have.
    fixture.put_entry(task_id, c.detector ? check_entry("x1", ended) : run_entry("x1"));
    auto body =
        [](std::shared_ptr<TaskSchedulerController> scheduler, CoreRef core,
           std::string task_id) -> boost::asio::awaitable<std::expected<void, std::string>> {
      auto control = co_await acquire_task_control(*core, task_id);
      co_return co_await scheduler->stop_with_control_held(task_id, control);
    };
    auto result = fixture.run(body(fixture.scheduler_ptr(), fixture.core(), task_id));
    // A check whose detector has ended is confirmed by its own flag and needs neither the stored
    // task nor the application handle.
    if (!c.reason) {
      // The streamed message is evaluated only when the expectation fails, which is also the only
      // time `error()` may be read.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_FALSE(fixture.entry(task_id)) << c.name;
      continue;
    }
    std::string reason = *c.reason;
    // Only the reason that ends in a colon and space carries the id: "task not found while
    // stopping: " becomes "task not found while stopping: missing".
    if (reason.ends_with(": ")) reason += task_id;
    auto const message = std::string(kUnconfirmed) + reason;
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), message) << c.name;
    // A failed stop keeps the entry, marked canceled and carrying the same message the caller got,
    // so the slot stays taken by an execution that may still be alive.
    auto kept = fixture.entry(task_id);
    ASSERT_TRUE(kept) << c.name;
    EXPECT_EQ(kept->state, TaskExecutionState::stop_failed) << c.name;
    EXPECT_TRUE(kept->canceled) << c.name;
    EXPECT_EQ(kept->error, message) << c.name;
    EXPECT_EQ(log.count(log::LogLevel::error, "[task-scheduler] task=" + task_id + " " + message),
              1u)
        << c.name;
    // The kept entry has to block a new claim; otherwise a second execution could start beside the
    // unconfirmed one.
    auto again = fixture.run(claim_execution_if_open(*fixture.core(), task_id));
    ASSERT_FALSE(again.has_value()) << c.name;
    EXPECT_EQ(again.error(), "task " + task_id + " is already executing") << c.name;
    // Without a handle there is nowhere to emit to. With one, the sequence ends at "stop_failed"
    // and the stopped event must not follow.
    if (c.app_handle) {
      EXPECT_EQ(fixture.events(), (std::vector<std::string>{
                                      state_event(task_id, "\"stopping\""),
                                      state_event(task_id, "\"stop_failed\"", quoted(message))}))
          << c.name;
    }
  }
}

TEST_F(StopTest, a_detector_that_had_ended_before_the_stop_is_not_waited_for) {
  open({control_task("t1", TaskStatus::running)});
  give_app_handle();
  DetectorExecutionLifecycle detector;
  detector.finished->store(true);
  put_entry("t1", check_entry("c1", detector));
  auto stopped = start_stop("t1");
  // Nobody advances the manual clock here, so a stop that went to sleep on it would still be
  // pending when the patience ran out.
  ASSERT_TRUE(ready(stopped)) << "the stop waited although the detector had ended";
  EXPECT_TRUE(stopped.get().has_value());
  // The cancel flag is raised even for a detector that had already ended.
  EXPECT_TRUE(detector.cancel_requested->load());
  EXPECT_FALSE(entry("t1"));
}

TEST_F(StopTest, a_detector_that_ends_three_seconds_after_the_cancel_lets_the_stop_succeed) {
  open({control_task("t1", TaskStatus::running)});
  give_app_handle();
  DetectorExecutionLifecycle detector;
  put_entry("t1", check_entry("c1", detector));
  auto stopped = start_stop("t1");
  // The stop must be asleep on the manual clock before time moves, or the advance could pass
  // before its wait had begun.
  ASSERT_TRUE(wait_for_sleeper());
  EXPECT_TRUE(detector.cancel_requested->load());
  EXPECT_EQ(entry("t1")->state, TaskExecutionState::stopping);
  clock().advance(3s);
  // Three of the eight seconds are gone and the detector has not reported, so the stop must still
  // be pending.
  EXPECT_FALSE(ready(stopped, 20ms));
  // The flag is set before the signal, because a waiter woken first could still read false and go
  // back to waiting.
  detector.finished->store(true);
  detector.finished_notify->notify_one();
  ASSERT_TRUE(ready(stopped));
  EXPECT_TRUE(stopped.get().has_value());
  EXPECT_FALSE(entry("t1"));
  EXPECT_EQ(events().back(), stopped_event("t1"));
}

TEST_F(StopTest, a_detector_flag_set_without_a_signal_is_seen_when_the_wait_runs_out) {
  open({control_task("t1", TaskStatus::running)});
  give_app_handle();
  DetectorExecutionLifecycle detector;
  put_entry("t1", check_entry("c1", detector));
  auto stopped = start_stop("t1");
  ASSERT_TRUE(wait_for_sleeper());
  // No signal follows, so the waiting stop is not woken by this.
  detector.finished->store(true);
  // Moves to the very end of the wait. The stop must read the flag once more there, before it
  // decides between success and the timeout error.
  clock().advance(core()->timings().detector.stop_wait);
  ASSERT_TRUE(ready(stopped));
  EXPECT_TRUE(stopped.get().has_value());
  EXPECT_FALSE(entry("t1"));
}

TEST_F(StopTest,
       a_detector_that_never_ends_fails_the_stop_after_eight_seconds_and_a_second_stop_clears_it) {
  // The task has a command detector, so a confirmed stop would cancel its pending activation. That
  // makes the activation set below a witness of whether the end counted as confirmed.
  auto task = control_testing::with_command_detector(control_task("t1", TaskStatus::running));
  open({task});
  give_app_handle();
  triggers().set_state(
      "t1", TriggerRuntimeState{.pending_activation = control_testing::pending_activation("e1"),
                                .backoff_until = {}});
  DetectorExecutionLifecycle detector;
  put_entry("t1", check_entry("c1", detector));

  auto first = start_stop("t1");
  ASSERT_TRUE(wait_for_sleeper());
  // Pins the limit to the millisecond: at 7,999 ms the stop is still waiting, and the one more
  // that makes 8,000 ends it.
  clock().advance(7'999ms);
  EXPECT_FALSE(ready(first, 20ms));
  clock().advance(1ms);
  ASSERT_TRUE(ready(first));
  auto const message = std::string(kUnconfirmed) +
                       "Detector process tree did not confirm termination within 8 seconds";
  auto failed = first.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), message);
  EXPECT_EQ(entry("t1")->state, TaskExecutionState::stop_failed);
  EXPECT_EQ(entry("t1")->error, message);
  EXPECT_TRUE(log_.contains("[task-scheduler] task=t1 " + message));
  // The pending activation may still belong to a live check: it stays.
  EXPECT_TRUE(triggers().pending("t1"));
  // The failed stop has left the slot taken.
  EXPECT_EQ(claim("t1").error(), "task t1 is already executing");

  clear_events();
  // Set without a signal, as no stop is waiting any more; the second stop finds the flag already
  // true and needs no clock movement.
  detector.finished->store(true);
  auto second = start_stop("t1");
  ASSERT_TRUE(ready(second));
  EXPECT_TRUE(second.get().has_value());
  EXPECT_FALSE(entry("t1"));
  // The retry starts from "stop_failed" and goes through the same three events as a stop that
  // succeeds the first time.
  EXPECT_EQ(events(), (std::vector<std::string>{state_event("t1", "\"stopping\""),
                                                state_event("t1", "null"), stopped_event("t1")}));
  // Now that the end is confirmed, the activation the first stop had to leave is cancelled.
  EXPECT_FALSE(triggers().pending("t1"));
}

TEST_F(StopTest, only_a_command_detector_task_has_its_pending_activation_cancelled) {
  open({control_task("plain", TaskStatus::running),
        control_testing::with_command_detector(control_task("detected", TaskStatus::running))});
  // Neither task has an execution in its slot, so the difference comes from the task's trigger
  // alone.
  for (auto const* id : {"plain", "detected"}) {
    auto stopped = start_stop(id);
    ASSERT_TRUE(ready(stopped));
    EXPECT_TRUE(stopped.get().has_value());
  }
  // Compares the whole list of recorded calls, so a cancel for "plain" would fail the test as
  // well.
  EXPECT_EQ(triggers().calls(), std::vector<std::string>{"cancel detected"});
}

TEST_F(StopTest, a_stop_ends_the_loop_and_shutdown_ends_the_others_silently) {
  // Makes a task whose loop, once started, just sleeps: it counts as executed right now, so it
  // takes no slot during the test.
  auto armed = [&](std::string id) {
    auto task = control_task(std::move(id), TaskStatus::running);
    task.last_executed_at = clock().system_now().count();  // not due for an hour
    return task;
  };
  open({armed("stopped"), armed("a"), armed("b")});
  give_app_handle();
  for (auto const* id : {"stopped", "a", "b"}) {
    auto started = run(scheduler().start(id));
    ASSERT_TRUE(started.has_value()) << id << ": " << started.error();
    EXPECT_TRUE(run(scheduler().is_armed(id))) << id;
  }
  ASSERT_TRUE(stop_held("stopped").has_value());
  EXPECT_FALSE(run(scheduler().is_armed("stopped")));
  // Stopping one task must leave the loops of the others armed.
  EXPECT_TRUE(run(scheduler().is_armed("a")));

  clear_events();
  // The log is compared with this count instead of zero, so lines from the starts and the single
  // stop do not matter.
  auto const lines_before = log_.starting_with("[task-scheduler]").size();
  run(scheduler().shutdown_all());
  EXPECT_FALSE(run(scheduler().is_armed("a")));
  EXPECT_FALSE(run(scheduler().is_armed("b")));
  // Shutdown ends these loops without going through a stop for each, as neither task is executing;
  // a stop would have emitted its stopped event.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(log_.starting_with("[task-scheduler]").size(), lines_before);
}

// The loop's own end-condition change stops its task, and that stop aborts the loop that asked
// for it. The stop must still wait for the detector check in flight and finish with its
// events, not die with the loop at its first wait.
TEST_F(StopTest, a_loop_ending_its_own_task_lets_the_stop_it_caused_finish) {
  auto task = control_task("t1", TaskStatus::running);
  auto const now_ms = clock().system_now().count();
  // The interval is 300 s and the deadline below is 60 s away, so the deadline has long passed
  // when the task falls due.
  task.interval_minutes = 5;
  task.last_executed_at = now_ms;
  task.end_conditions = task_center::TaskEndConditions{};
  task.end_conditions->deadline = now_ms + 60'000;
  open({task});
  give_app_handle();
  ASSERT_TRUE(run(scheduler().start("t1")).has_value());
  ASSERT_TRUE(wait_for_sleeper());
  // A check holds the slot when the task falls due, so the due time only skips an overlap.
  DetectorExecutionLifecycle detector;
  // Put in while the loop sleeps, so the slot is already taken when the due time comes.
  put_entry("t1", check_entry("c1", detector));
  // Ten slices of 30 s make up the 5-minute interval. After each one the test waits for a sleeper
  // again, so that the next advance does not run ahead of the loop.
  for (int slice = 0; slice < 10; ++slice) {
    clock().advance(30s);
    ASSERT_TRUE(wait_for_sleeper()) << "slice " << slice;
  }
  clear_events();
  clock().advance(5s);  // the overlap pause; the next pass finds the deadline passed

  // The sleeper is now the stop, waiting for the detector; the state and the cancel flag checked
  // next tell it from a sleeping loop.
  ASSERT_TRUE(wait_for_sleeper()) << "the stop waits for the detector to end";
  EXPECT_EQ(entry("t1")->state, TaskExecutionState::stopping);
  EXPECT_TRUE(detector.cancel_requested->load());
  detector.finished->store(true);
  detector.finished_notify->notify_one();

  // The loop started this stop, so the test has no future to wait on and polls the slot instead,
  // in real time and for at most 10 s.
  auto const give_up = std::chrono::steady_clock::now() + 10s;
  while (entry("t1") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(entry("t1")) << "the confirmed stop frees the slot";
  auto const stored = run(store().get("t1"));
  ASSERT_TRUE(stored);
  // The end condition leaves the task as done, although it was a stop that freed its slot.
  EXPECT_EQ(stored->status, TaskStatus::done);
  EXPECT_EQ(events(), (std::vector<std::string>{state_event("t1", quoted("stopping")),
                                                state_event("t1", "null"), stopped_event("t1")}));
  EXPECT_FALSE(run(scheduler().is_armed("t1")));
}

TEST_F(StopTest, shutdown_with_nothing_to_stop_only_closes_the_scheduler) {
  open({control_task("t1", TaskStatus::running)});
  give_app_handle();
  run(scheduler().shutdown_all());
  // The flag is what stays behind: the claim below is refused for it although the slot of t1 is
  // empty.
  EXPECT_TRUE(core()->shutting_down->load());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(log_.count("[task-scheduler]"), 0u);
  EXPECT_EQ(claim("t1").error(), std::string(kShuttingDown));
}

TEST_F(StopTest, shutdown_stops_every_execution_and_logs_each_failure_twice) {
  open({control_task("stuck", TaskStatus::running), control_task("idle", TaskStatus::running)});
  give_app_handle();
  // Its `finished` flag is never set, so the stop of this task can end only by timeout.
  DetectorExecutionLifecycle stuck;
  put_entry("stuck", check_entry("c1", stuck));
  // This run has no session and can be released at once; it shows that one stuck task does not
  // keep the others from being stopped.
  put_entry("idle", run_entry("r1"));
  std::promise<void> done;
  auto finished = done.get_future();
  // Shutdown gives no result, so the promise reports its end. It is spawned instead of run because
  // the test thread has to advance the clock meanwhile.
  auto body = [](std::shared_ptr<TaskSchedulerController> scheduler,
                 std::promise<void>& done) -> boost::asio::awaitable<void> {
    co_await scheduler->shutdown_all();
    done.set_value();
  };
  runtime().spawn(body(scheduler_ptr(), done)).detach();
  ASSERT_TRUE(wait_for_sleeper());
  // Uses up the whole wait for the detector, after which the stop of "stuck" gives up and shutdown
  // can go on to its end.
  clock().advance(core()->timings().detector.stop_wait);
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);

  auto const message = std::string(kUnconfirmed) +
                       "Detector process tree did not confirm termination within 8 seconds";
  auto const own = "[task-scheduler] task=stuck " + message;
  auto const shutdown = "[task-scheduler] shutdown failed task=stuck: " + message;
  EXPECT_EQ(log_.count(log::LogLevel::error, own), 1u);
  EXPECT_EQ(log_.count(log::LogLevel::error, shutdown), 1u);
  auto const lines = log_.starting_with("[task-scheduler]");
  auto own_at = std::find(lines.begin(), lines.end(), own);
  auto shutdown_at = std::find(lines.begin(), lines.end(), shutdown);
  // The stop logs its failure before it returns the error, and shutdown logs its own line from
  // that result. Both lines are required to be there once, so the two positions are real ones.
  EXPECT_LT(own_at, shutdown_at) << "the stop's own line comes first";
  EXPECT_EQ(entry("stuck")->state, TaskExecutionState::stop_failed);
  EXPECT_FALSE(entry("idle"));
  auto const seen = events();
  // Only the confirmed stop announces itself: "idle" has its stopped event and "stuck" must have
  // none.
  EXPECT_NE(std::find(seen.begin(), seen.end(), stopped_event("idle")), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), stopped_event("stuck")), seen.end());
}

}  // namespace
}  // namespace quillop::task_scheduler

namespace quillop::task_scheduler {
namespace {

using control_testing::control_task;
using control_testing::ControlFixture;
using control_testing::run_entry;

// Stops of runs whose session has a real (fake) sidecar.
class StopAgainstSidecar : public ::testing::Test {
 protected:
  // Puts the session context under the application's management before a test body runs, so that
  // it is there when a stop needs a session's sidecar.
  void SetUp() override { fixture.app().manage(sessions); }
  // Picks the stop requests out of everything the fake sidecar recorded, so tests can check both
  // how many were sent and what each one said.
  std::vector<std::string> stop_bodies() const {
    std::vector<std::string> bodies;
    for (auto& event : resources.events("request"))
      if (event.at("method").as_string() == "POST" && event.at("url").as_string() == "/task/stop")
        bodies.emplace_back(event.at("body").as_string());
    return bodies;
  }
  bool task_owns(std::string const& session_id, std::string const& task_id) const {
    return live.task_owns(session_id, task_id);
  }
  std::expected<void, std::string> stop(std::string const& task_id) {
    auto body =
        [](std::shared_ptr<TaskSchedulerController> scheduler, CoreRef core,
           std::string task_id) -> boost::asio::awaitable<std::expected<void, std::string>> {
      auto control = co_await acquire_task_control(*core, task_id);
      co_return co_await scheduler->stop_with_control_held(task_id, control);
    };
    return fixture.run(body(fixture.scheduler_ptr(), fixture.core(), task_id));
  }

  // The order of these members matters: `live` is built on the fixture's runtime and destroyed
  // before it, and the two references at the end point into `live`.
  ControlFixture fixture;
  test_support::LogCapture log;
  testing::LiveSidecars live{fixture.runtime()};
  test_support::FakeResources& resources = live.resources;
  std::shared_ptr<session_sidecar::SessionContext>& sessions = live.sessions;
};

TEST_F(StopAgainstSidecar, a_refused_turn_stop_keeps_the_slot_until_a_confirmed_one_frees_it) {
  auto task = control_task("t1", task_center::TaskStatus::stopped);
  task.run_mode = task_center::TaskRunMode::single_session;
  task.workspace_path = resources.dir().string();
  fixture.open({task, control_task("t2", task_center::TaskStatus::running)});
  fixture.give_app_handle();
  // Scripts two answers for the stop route: the first refuses with "busy", the second confirms.
  // The two stops of t1 below use them in that order.
  resources.configure(
      {{"routes",
        {{"POST /task/stop", boost::json::array{{{"body", {{"success", false}, {"error", "busy"}}}},
                                                {{"body", {{"success", true}}}}}}}}});
  // Brings up a sidecar for session s1 with the task as its owner. Without it there would be
  // nothing to ask, as the t2 case at the end shows.
  auto ensured = fixture.run(session_sidecar::session_lifecycle::
                                 ensure_session_sidecar_with_runtime_identity_override_lifecycle(
                                     *sessions, session_sidecar::session_lifecycle::EnsureRequest{
                                                    .session_id = "s1",
                                                    .workspace_path = resources.dir().string(),
                                                    .owner = sidecar::SidecarOwner::task("t1"),
                                                    .runtime_override = std::nullopt,
                                                    .runtime_source_override = std::nullopt}));
  ASSERT_TRUE(ensured) << ensured.error().text();
  // Ties the slot to session s1 and queue id q1, the id expected in the stop requests.
  fixture.put_entry("t1", run_entry("q1", "s1"));

  auto refused = stop("t1");
  // The reason is the sidecar's own error text, appended to the common prefix.
  auto const message = std::string(kUnconfirmed) + "busy";
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), message);
  EXPECT_EQ(fixture.entry("t1")->state, TaskExecutionState::stop_failed);
  EXPECT_EQ(fixture.entry("t1")->error, message);
  EXPECT_TRUE(task_owns("s1", "t1")) << "a failed stop releases no owner";
  // A manual trigger must be refused as well, since the refused turn may still be running in the
  // sidecar.
  auto rerun = fixture.run(fixture.scheduler().trigger_now("t1"));
  ASSERT_FALSE(rerun.has_value());
  EXPECT_EQ(rerun.error(), "task t1 is already executing");

  // The second stop asks the sidecar again rather than trusting the earlier failure; the
  // confirmation frees the slot and also releases the task's ownership of the session.
  ASSERT_TRUE(stop("t1").has_value());
  EXPECT_FALSE(fixture.entry("t1"));
  EXPECT_FALSE(task_owns("s1", "t1"));
  // Two equal bodies show that the retry was sent for the same queue id.
  EXPECT_EQ(stop_bodies(), (std::vector<std::string>{R"({"queueId":"q1","taskId":"t1"})",
                                                     R"({"queueId":"q1","taskId":"t1"})"}));

  // A session with no sidecar up runs no turn: nothing is asked, the slot is freed.
  fixture.put_entry("t2", run_entry("q2", "no-sidecar"));
  ASSERT_TRUE(stop("t2").has_value());
  EXPECT_FALSE(fixture.entry("t2"));
  // Still the two requests of t1, so stopping t2 sent none.
  EXPECT_EQ(stop_bodies().size(), 2u);
}

}  // namespace
}  // namespace quillop::task_scheduler

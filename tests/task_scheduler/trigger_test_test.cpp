// Trigger tests of saved tasks and of unsaved definitions, on the manual clock with scripted
// detectors and the trigger states in the tasks' own "trigger-state.json".

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "task_scheduler/control_fixture.hpp"
#include "task_scheduler/detector_trigger_states.hpp"
#include "task_scheduler/scripted_detector.hpp"
#include "task_scheduler/trigger_test.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::task_scheduler {
namespace {

using namespace std::chrono_literals;
using control_testing::control_task;
using control_testing::ControlFixture;
using task_center::Task;
using task_center::TaskStatus;
using task_trigger::DetectorInvocationCause;
using task_trigger::DetectorRunResult;
using task_trigger::JsonObject;
using task_trigger::NextCheckpoint;
using testing::ScriptedDetector;

// Leaving timeout_ms unset gives a definition that passes validation. The result must equal the
// trigger that with_command_detector puts into a task, because the recorded request of a task test
// is compared with it.
task_center::TaskTrigger command_trigger(std::optional<std::uint64_t> timeout_ms = {}) {
  return task_center::TaskTrigger{
      .source = task_center::TaskTriggerSource::time,
      .detector = task_center::CommandDetector{
          .command = {.executable = "/bin/true", .args = {}, .cwd = {}}, .timeout_ms = timeout_ms}};
}

// A checkpoint with one number in it, so that cursor(5) is {"cursor":5}. The tests use different
// numbers to tell which checkpoint reached the detector: the stored one or the given one.
JsonObject cursor(std::int64_t value) {
  return JsonObject{{"cursor", boost::json::value(value)}};
}

// Reads in binary mode so that two reads are equal only when the bytes are. A file that cannot be
// opened reads as an empty string, so a test that cares whether the file is there has to ask that
// separately.
std::string file_bytes(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Waits in real time, only as long as a fault would need, for `done`.
bool eventually(std::function<bool()> const& done) {
  // The deadline runs on the real steady clock, since the fixture's manual clock does not move by
  // itself while another thread works.
  auto const give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    // The condition is asked before the deadline, so one that has become true is reported as true
    // even after a long stall.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The scheduler over tasks with their trigger states in the store's files: "t1" has a command
// detector, "plain" none, "gone" is deleted.
class TriggerTestBench : public ::testing::Test, public ControlFixture {
 public:
  void SetUp() override {
    // The lambda fetches the store when it is called, not here, so the trigger states can be
    // installed before open() is given the tasks.
    use_triggers(std::make_shared<DetectorTriggerStates>([this] { return store_ptr(); }));
    // The deleted task keeps a command detector, so its refusal can only come from the deletion
    // and not from a missing trigger.
    auto gone = control_testing::with_command_detector(control_task("gone", TaskStatus::todo));
    gone.deleted = true;
    gone.deleted_at = 2'000;
    open({control_testing::with_command_detector(control_task("t1", TaskStatus::stopped)),
          control_task("plain", TaskStatus::todo), gone});
    // A scheduler without the handle answers kSchedulerUnavailable to an otherwise acceptable
    // test, so the shared one gets it up front.
    give_app_handle();
  }

  // Only names the path. Neither the folder nor the file is made, and one test relies on the file
  // being absent.
  std::filesystem::path state_path(std::string const& id = "t1") const {
    return data_folder() / "tasks" / id / "trigger-state.json";
  }
  void store_state(task_trigger::TaskTriggerRuntimeState const& state) {
    auto written = store().write_trigger_state("t1", state);
    // An ASSERT leaves only this helper, so after a failed write the calling test still runs on,
    // already marked as failed.
    ASSERT_TRUE(written.has_value()) << written.error();
  }
  // The override has two levels. Left out, the stored checkpoint is used; holding an object, that
  // object replaces it; holding an empty optional, the detector runs with no checkpoint at all.
  DetectorRunResult test_task(std::string id, CheckpointOverride override_checkpoint = {}) {
    return run(scheduler().test_trigger(std::move(id), std::move(override_checkpoint)));
  }
  DetectorRunResult test_spec(TriggerSpecTest test) {
    return run(scheduler().test_trigger_spec(std::move(test)));
  }
  // The lock is held for as long as the returned guard lives. An empty result means that somebody
  // else has it, as the acquisition does not wait.
  std::optional<LifecycleGuard> hold_control(std::string id) {
    return run(try_acquire_task_control(*core(), std::move(id)));
  }

  // A refusal: the code and message, durationMs 0, no stdout, stamped now.
  void expect_refusal(DetectorRunResult const& result, std::string_view code,
                      std::string const& message) {
    // Must stop here when a value came back, because error() may not be read from a result that
    // succeeded.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error.code, code);
    EXPECT_EQ(result.error().error.message, message);
    // Exact equality works because the manual clock stands still between the refusal and this
    // check.
    EXPECT_EQ(result.error().error.occurred_at, clock().system_now().count());
    EXPECT_EQ(result.error().duration_ms, 0);
    EXPECT_FALSE(result.error().stdout_text.has_value());
    EXPECT_FALSE(result.error().error.exit_code.has_value());
  }
};

TEST_F(TriggerTestBench, ATaskTestIsRefusedInItsOrderWithoutRunningTheDetector) {
  struct Case {
    std::string name;
    std::string id;
    // Left empty when a case needs nothing beyond the tasks of SetUp.
    std::function<void(TriggerTestBench&)> prepare;
    std::string_view code;
    std::string message;
  };
  std::vector<Case> const cases{
      {"unknown task", "nope", {}, kTaskNotFound, "task not found: nope"},
      {"deleted task", "gone", {}, kTaskDeleted, "task gone is deleted"},
      {"no trigger", "plain", {}, kDetectorNotCommand, "test requires a command Detector"},
      {"unreadable state", "t1",
       [](TriggerTestBench& bench) {
         // An output stream does not create missing folders, and no state has been written for
         // "t1" yet.
         std::filesystem::create_directories(bench.state_path().parent_path());
         std::ofstream(bench.state_path()) << "{not json";
       },
       kTriggerStateReadFailed, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling an empty std::function would throw, hence the test for one.
    if (c.prepare) c.prepare(*this);
    auto result = test_task(c.id);
    if (c.code == kTriggerStateReadFailed) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().error.code, c.code);
      // The reader's own message, whatever its wording.
      EXPECT_FALSE(result.error().error.message.empty());
    } else {
      expect_refusal(result, c.code, c.message);
    }
  }
  // Checked once after all the cases, so it covers each refusal, including the unreadable state of
  // a task that otherwise qualifies. The slot of "t1" must be free as well.
  EXPECT_TRUE(detector().requests().empty());
  EXPECT_FALSE(entry("t1").has_value());
}

TEST_F(TriggerTestBench, AHeldControlLockRefusesATaskTestAtOnceAndAClaimRefusesItAsBusy) {
  {
    // The guard is confined to this block. It has to be gone before the next part, or the lock
    // would cause that refusal too and the claim would never be reached.
    auto control = hold_control("t1");
    ASSERT_TRUE(control.has_value());
    expect_refusal(test_task("t1"), kDetectorBusy, "task t1 is busy");
  }
  // Now the lock is free and only the slot is taken. The code stays the same, and the message
  // tells the two situations apart.
  put_entry("t1", control_testing::run_entry("run-7"));
  expect_refusal(test_task("t1"), kDetectorBusy, "task t1 is already executing");
  // The refused test must neither replace nor clear the entry of the run that owns the slot.
  EXPECT_EQ(entry("t1")->execution_id, "run-7");
  EXPECT_TRUE(detector().requests().empty());
}

TEST_F(TriggerTestBench, WithoutTheApplicationHandleATestIsRefusedAfterItsOtherChecks) {
  // A scheduler of its own over the same store, never given the handle.
  auto store = store_ptr();
  // It shares the fixture's clock, which expect_refusal reads for the time stamp, and the
  // fixture's detector, so that the last check would see a run started from here.
  auto bare = TaskSchedulerController::create(SchedulerContext{
      .runtime = &runtime(),
      .clock = &clock(),
      .timings = {},
      .task_control = &task_control(),
      .session_lifecycle = &session_lifecycle(),
      .store = [store] { return store; },
      .triggers = std::make_shared<DetectorTriggerStates>([store] { return store; }),
      .run_detector = detector().runner()});
  // "plain" lacks both a detector and a scheduler handle to run with. The detector is the one
  // reported, so that check comes first; "t1" passes it and then fails on the handle.
  expect_refusal(run(bare->test_trigger("plain", {})), kDetectorNotCommand,
                 "test requires a command Detector");
  expect_refusal(run(bare->test_trigger("t1", {})), kSchedulerUnavailable,
                 "task scheduler app handle is unavailable");
  TriggerSpecTest spec{.trigger = command_trigger(), .workspace_path = "/tmp"};
  expect_refusal(run(bare->test_trigger_spec(spec)), kSchedulerUnavailable,
                 "task scheduler app handle is unavailable");

  // This one has neither a store nor a handle. Its answers name the store, which shows that the
  // store is asked for before the handle.
  auto storeless =
      TaskSchedulerController::create(SchedulerContext{.runtime = &runtime(),
                                                       .clock = &clock(),
                                                       .timings = {},
                                                       .task_control = &task_control(),
                                                       .session_lifecycle = &session_lifecycle(),
                                                       .store = {},
                                                       .triggers = idle_trigger_states(),
                                                       .run_detector = detector().runner()});
  expect_refusal(run(storeless->test_trigger("t1", {})), kTaskStoreUnavailable,
                 "task store not initialized");
  // The owner is what makes a definition test need the store, since the owner has to be looked up
  // there. The same definition without an owner got as far as the handle above.
  spec.owner_task_id = "t1";
  expect_refusal(run(storeless->test_trigger_spec(spec)), kTaskStoreUnavailable,
                 "task store not initialized");
  EXPECT_TRUE(detector().requests().empty());
}

TEST_F(TriggerTestBench, AnActivatingTaskTestAnswersTheRawResultAndLeavesEveryFileUnchanged) {
  task_trigger::TaskTriggerRuntimeState stored;
  stored.checkpoint = cursor(5);
  stored.checkpoint_revision = 8;
  stored.checkpoint_updated_at = 1'600'000'000'000;
  stored.check_count = 3;
  store_state(stored);
  auto const state_before = file_bytes(state_path());
  auto const tasks_before = file_bytes(data_folder() / "tasks.jsonl");
  auto answer = ScriptedDetector::activate("e1");
  // The detector proposes cursor 6 while 5 is stored, so a test that committed its result would
  // change the state file and fail the byte comparison below.
  answer.next_checkpoint = NextCheckpoint::replace(cursor(6));
  detector().answer(answer);
  // Drops whatever was sent so far, so that the exact list at the end holds only the events of
  // this test.
  clear_events();

  auto result = test_task("t1");
  ASSERT_TRUE(result.has_value()) << result.error().error.message;
  // The whole result is compared, including the proposed checkpoint: it is handed to the caller
  // though nothing stores it.
  EXPECT_EQ(*result, answer);
  ASSERT_EQ(detector().requests().size(), 1u);
  // Kept in a local, so that the reference taken from it stays valid for the checks that follow.
  auto const recorded = detector().requests();
  auto const& request = recorded[0];
  EXPECT_EQ(request.task_id, "t1");
  EXPECT_EQ(request.workspace_path, "/work/ws-1");
  EXPECT_EQ(request.cause, DetectorInvocationCause::test);
  // A test is started by hand and so has no planned time, even though the trigger's source is
  // time.
  EXPECT_FALSE(request.scheduled_at.has_value());
  EXPECT_EQ(request.checkpoint, cursor(5));
  EXPECT_EQ(request.checkpoint_revision, 8u);
  EXPECT_EQ(request.checkpoint_updated_at, 1'600'000'000'000);
  EXPECT_EQ(request.trigger, command_trigger());

  EXPECT_EQ(file_bytes(state_path()), state_before);
  EXPECT_EQ(file_bytes(data_folder() / "tasks.jsonl"), tasks_before);
  EXPECT_FALSE(entry("t1").has_value());
  // The slot shows up in two events: "checking" when it is claimed and a null state when it is
  // released.
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                R"(cron:execution-state-changed {"error":null,"state":"checking","taskId":"t1"})",
                R"(cron:execution-state-changed {"error":null,"state":null,"taskId":"t1"})"}));
}

TEST_F(TriggerTestBench, AGivenCheckpointReplacesTheStoredOneAtRevisionZero) {
  task_trigger::TaskTriggerRuntimeState stored;
  stored.checkpoint = cursor(5);
  stored.checkpoint_revision = 8;
  stored.checkpoint_updated_at = 1'600'000'000'000;
  store_state(stored);
  // The first call passes an object. The second passes an empty inner optional, which means no
  // checkpoint and does not fall back to the stored cursor 5.
  ASSERT_TRUE(test_task("t1", std::optional<JsonObject>(cursor(1))).has_value());
  ASSERT_TRUE(test_task("t1", std::optional<JsonObject>()).has_value());
  auto requests = detector().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].checkpoint, cursor(1));
  EXPECT_EQ(requests[1].checkpoint, std::nullopt);
  for (auto const& request : requests) {
    // The stored revision 8 and its time belong to the stored checkpoint, so neither may go along
    // with one that replaces it, not even with an empty one.
    EXPECT_EQ(request.checkpoint_revision, 0u);
    EXPECT_FALSE(request.checkpoint_updated_at.has_value());
  }
}

TEST_F(TriggerTestBench, TheControlLockIsFreeWhileTheDetectorRunsUnderItsClaim) {
  detector().hold_next();
  // Started without waiting for the result, because the held detector will not finish until it is
  // canceled further down.
  auto pending = start(scheduler().test_trigger("t1", {}));
  ASSERT_TRUE(eventually([&] { return detector().holding(); }));
  // The lock is let go just after the run is started, which may be a moment after the
  // detector began; from then on, while the detector still runs, an edit of the task could go
  // on: only the slot is taken.
  EXPECT_TRUE(eventually([&] { return hold_control("t1").has_value(); }));
  // Asked again after the lock was obtained: had the detector ended in between, a free lock would
  // prove nothing.
  ASSERT_TRUE(detector().holding());
  auto claim = entry("t1");
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->state, TaskExecutionState::checking);
  expect_refusal(test_task("t1"), kDetectorBusy, "task t1 is already executing");
  TriggerSpecTest owned{
      .trigger = command_trigger(), .workspace_path = "/tmp", .owner_task_id = "t1"};
  // The message matches the task test's just above, but a definition test reports a taken slot as
  // kDetectorUnavailable, where the task test says kDetectorBusy.
  expect_refusal(test_spec(owned), kDetectorUnavailable, "task t1 is already executing");

  // Raising the claim's own flag ends the held detector. Without it the get() below would wait for
  // a result that does not come.
  claim->detector->cancel_requested->store(true);
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error.code, "detector_canceled");
  EXPECT_FALSE(entry("t1").has_value());
}

TEST_F(TriggerTestBench, ACallerThatGivesUpEndsTheDetectorAndFreesTheSlot) {
  detector().hold_next();
  // Spawned to get a handle that can be aborted, which stands for a caller that stops waiting.
  auto waiting = runtime().spawn(scheduler().test_trigger("t1", {}));
  ASSERT_TRUE(eventually([&] { return detector().holding(); }));
  // Taken before the abort, since the slot is expected to disappear; the flag is read through this
  // claim afterwards.
  auto claim = entry("t1");
  ASSERT_TRUE(claim.has_value());
  EXPECT_FALSE(claim->detector->cancel_requested->load());
  waiting.abort();
  EXPECT_TRUE(eventually([&] { return !detector().holding(); }));
  EXPECT_TRUE(claim->detector->cancel_requested->load());
  // Polled, because the clean-up may still be running when abort() has returned.
  EXPECT_TRUE(eventually([&] { return !entry("t1").has_value(); }));
}

TEST_F(TriggerTestBench, ARunTaskThatFailsIsAnsweredAsAWorkerFailureWithTheDetectorCanceled) {
  auto store = store_ptr();
  std::shared_ptr<std::atomic<bool> const> seen_cancel;
  // Keeps the flag it was given, so that the test can look at it once the run is over.
  DetectorRunner throwing = [&seen_cancel](task_trigger::DetectorRunRequest,
                                           std::shared_ptr<std::atomic<bool> const> cancel)
      -> boost::asio::awaitable<DetectorRunResult> {
    seen_cancel = cancel;
    throw std::runtime_error("runner exploded");
    // Not reached, but the co_return makes the lambda a coroutine. The exception is therefore
    // raised inside the awaited run and not at the call that creates it.
    co_return std::unexpected(task_trigger::DetectorRunFailure{});
  };
  auto failing = TaskSchedulerController::create(SchedulerContext{
      .runtime = &runtime(),
      .clock = &clock(),
      .timings = {},
      .task_control = &task_control(),
      .session_lifecycle = &session_lifecycle(),
      .store = [store] { return store; },
      .triggers = std::make_shared<DetectorTriggerStates>([store] { return store; }),
      .run_detector = throwing});
  // The handle given in SetUp belongs to the fixture's scheduler; this one has a core of its own.
  run(failing->core()->app_handle->store(app()));

  auto result = run(failing->test_trigger("t1", {}));
  expect_refusal(result, kDetectorWorkerFailed, "Detector test worker failed: runner exploded");
  ASSERT_TRUE(seen_cancel);
  // The runner is already gone, yet its flag has to be raised, so that anything still holding the
  // flag learns that the run is over.
  EXPECT_TRUE(seen_cancel->load());

  TriggerSpecTest spec{.trigger = command_trigger(), .workspace_path = "/tmp"};
  expect_refusal(run(failing->test_trigger_spec(spec)), kDetectorWorkerFailed,
                 "Detector spec test worker failed: runner exploded");
}

TEST_F(TriggerTestBench, ASpecTestIsRefusedInItsOrder) {
  // A default trigger has no command detector but does pass validation, so it gets as far as the
  // check of the detector's kind.
  auto always = TriggerSpecTest{.trigger = task_center::TaskTrigger{}, .workspace_path = "/tmp"};
  auto const with_owner = [](std::string owner) {
    return TriggerSpecTest{
        .trigger = command_trigger(), .workspace_path = "/tmp", .owner_task_id = owner};
  };
  // Validation comes before the detector kind and before any owner is looked at.
  expect_refusal(
      test_spec(TriggerSpecTest{
          .trigger = command_trigger(999), .workspace_path = "/tmp", .owner_task_id = "nope"}),
      kDetectorSpecInvalid, "trigger timeoutMs must be between 1000 and 300000");
  // The unknown owner is added so that two things are wrong at once. The detector's kind is
  // reported, so it is checked before the owner is looked up.
  always.owner_task_id = "nope";
  expect_refusal(test_spec(always), kDetectorNotCommand, "test requires a command Detector");
  expect_refusal(test_spec(with_owner("nope")), kTaskNotFound, "task not found: nope");
  expect_refusal(test_spec(with_owner("gone")), kTaskDeleted, "task gone is deleted");
  {
    auto control = hold_control("plain");
    expect_refusal(test_spec(with_owner("plain")), kDetectorBusy, "task plain is busy");
  }
  // Shutdown is reported with one text under two codes: kDetectorUnavailable for a definition and
  // kDetectorBusy for a saved task.
  core()->shutting_down->store(true);
  expect_refusal(test_spec(with_owner("plain")), kDetectorUnavailable,
                 "Task scheduler is shutting down");
  expect_refusal(test_task("t1"), kDetectorBusy, "Task scheduler is shutting down");
  core()->shutting_down->store(false);
  EXPECT_TRUE(detector().requests().empty());
}

TEST_F(TriggerTestBench, ASpecTestRunsUnderAFreshKeyWithTheGivenCheckpointAndCommitsNothing) {
  auto const tasks_before = file_bytes(data_folder() / "tasks.jsonl");
  detector().answer(ScriptedDetector::activate("e1"));
  // Every checkpoint field differs from its default, so a dropped one would show. The time of -5
  // has to arrive as it is, neither refused nor clamped.
  auto result = test_spec(TriggerSpecTest{.trigger = command_trigger(),
                                          .workspace_path = "/somewhere/else",
                                          .owner_task_id = std::nullopt,
                                          .checkpoint = cursor(2),
                                          .checkpoint_updated_at = -5,
                                          .checkpoint_revision = 4});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(detector().requests().size(), 1u);
  auto const recorded = detector().requests();
  auto const& request = recorded[0];
  ASSERT_TRUE(request.task_id.starts_with(kSpecTestKeyPrefix)) << request.task_id;
  auto const uuid = request.task_id.substr(kSpecTestKeyPrefix.size());
  // 32 hex digits and four hyphens make 36 characters. In the 8-4-4-4-12 layout index 14 is the
  // first digit of the third group, which holds the UUID version.
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_EQ(request.workspace_path, "/somewhere/else");
  EXPECT_EQ(request.cause, DetectorInvocationCause::test);
  EXPECT_EQ(request.checkpoint, cursor(2));
  EXPECT_EQ(request.checkpoint_revision, 4u);
  EXPECT_EQ(request.checkpoint_updated_at, -5);
  EXPECT_FALSE(entry(request.task_id).has_value());
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  EXPECT_EQ(file_bytes(data_folder() / "tasks.jsonl"), tasks_before);

  // With an owner, the owner's slot and id are the invocation's.
  ASSERT_TRUE(test_spec(TriggerSpecTest{.trigger = command_trigger(),
                                        .workspace_path = "/tmp",
                                        .owner_task_id = "plain"})
                  .has_value());
  // "plain" has no trigger of its own, so the one that ran came from the request; the owner lends
  // only its id and slot.
  EXPECT_EQ(detector().requests().back().task_id, "plain");
  EXPECT_FALSE(detector().requests().back().checkpoint.has_value());
}

TEST_F(TriggerTestBench, SpecTestsWithoutOwnerDoNotShareASlot) {
  detector().hold_next();
  auto held = start(scheduler().test_trigger_spec(
      TriggerSpecTest{.trigger = command_trigger(), .workspace_path = "/tmp"}));
  ASSERT_TRUE(eventually([&] { return detector().holding(); }));
  // Runs to its end while the first is still held, which would be refused if both used one key.
  auto second = test_spec(TriggerSpecTest{.trigger = command_trigger(), .workspace_path = "/tmp"});
  EXPECT_TRUE(second.has_value());
  auto requests = detector().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].task_id, requests[1].task_id);
  auto claim = entry(requests[0].task_id);
  ASSERT_TRUE(claim.has_value());
  // Lets the held run end, so that get() returns; a canceled run comes back as a failure.
  claim->detector->cancel_requested->store(true);
  EXPECT_FALSE(held.get().has_value());
}

}  // namespace
}  // namespace quillop::task_scheduler

// Detector checks, check-now, the checkpoint reset and trigger test runs, on the manual clock
// with scripted detectors and the trigger records kept in memory.

#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "support/log_capture.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_scheduler/check_now.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_scheduler/detector_check.hpp"
#include "task_scheduler/detector_trigger_states.hpp"
#include "task_scheduler/scripted_detector.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {
namespace {

using namespace std::chrono_literals;
using control_testing::control_task;
using control_testing::ControlFixture;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using task_trigger::DetectorInvocationCause;
using task_trigger::NextCheckpoint;
using task_trigger::TaskTriggerRuntimeOutcome;
using task_trigger::TaskTriggerRuntimeState;
using testing::ScriptedDetector;

// Expected event texts further down spell this value out, as 1700000000000 and, for a back-off of
// 20 minutes, 1700001200000. Changing it means changing those strings too.
constexpr std::int64_t kNow = 1'700'000'000'000;  // the manual clock's wall time
constexpr std::int64_t kMinute = 60'000;

// Builds a one-key checkpoint. Tests tell checkpoints apart by the number alone, such as cursor 1
// for the stored one and cursor 2 for its replacement.
task_trigger::JsonObject object_of(std::string key, std::int64_t value) {
  return task_trigger::JsonObject{{std::move(key), boost::json::value(value)}};
}

// Takes the event and the hand-off from the scripted detector's own activation, so a stored
// activation matches what the detector answers for the same id. The cause, the detection time and
// the task time differ from those the commit tests pass in, so an old activation that was wrongly
// replaced by a fresh one shows up in a comparison.
task_trigger::PendingTaskActivation pending_of(std::string event_id) {
  auto success = ScriptedDetector::activate(std::move(event_id));
  return task_trigger::PendingTaskActivation{
      .event = *success.event,
      .handoff = *success.handoff,
      .reason = success.reason,
      .invocation_cause = DetectorInvocationCause::scheduled,
      .detected_at = kNow - kMinute,
      .task_updated_at = 1'000,
      .delivery_state = task_trigger::TaskActivationDeliveryState::pending,
      .queue_id = std::nullopt};
}

// Whole trigger records in memory, the scheduler's narrow view derived from them, and the
// binding, settling and cancelling done on them as the file's operations do.
class RecordTriggers final : public TriggerStates {
 public:
  // Seeds a record without counting a write. A test can therefore prepare state and still expect
  // writes() to be 0 afterwards.
  void set(std::string const& task_id, TaskTriggerRuntimeState state) {
    std::lock_guard lock(mutex_);
    records_.insert_or_assign(task_id, std::move(state));
  }
  // None while nothing was ever stored for the task.
  std::optional<TaskTriggerRuntimeState> get(std::string const& task_id) const {
    std::lock_guard lock(mutex_);
    auto found = records_.find(task_id);
    if (found == records_.end()) return std::nullopt;
    // Returns a copy, so the caller can go on using it after the lock is released, even if the
    // record is replaced meanwhile.
    return found->second;
  }
  // Counts the changes that went through the interface: a bind, a settle that removed an
  // activation, a cancel and a whole-record write. Refused calls, and a settle that finds nothing
  // pending, leave the count as it was.
  std::size_t writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // From this call on, both read() and read_state() answer with this text. The operations that
  // change records and the direct get() are not affected.
  void fail_reads(std::string text) {
    std::lock_guard lock(mutex_);
    read_error_ = std::move(text);
  }

  // The ids are taken by value because an asio awaitable starts running only when awaited, by
  // which time a caller's temporary could be gone. The body has no co_await, so the mutex is never
  // held across a suspension.
  boost::asio::awaitable<std::expected<TriggerRuntimeState, std::string>> read(
      std::string task_id) override {
    std::lock_guard lock(mutex_);
    if (read_error_) co_return std::unexpected(*read_error_);
    // operator[] adds an empty record for an id not seen before, so the reference is valid and the
    // view comes out with no back-off and no pending activation.
    auto const& record = records_[task_id];
    TriggerRuntimeState view;
    view.backoff_until = record.backoff_until;
    if (record.pending_activation) view.pending_activation = narrow(*record.pending_activation);
    co_return view;
  }
  // Binds the pending activation to one execution. The event id must be that of the pending event,
  // and a binding to another execution is refused with the record unchanged. Binding again to the
  // same execution succeeds: with e1 bound to x1, (e1, x1) passes and counts as another write,
  // while (e1, x2) is an error.
  boost::asio::awaitable<std::expected<PendingActivation, std::string>> bind_pending(
      std::string task_id, std::string event_id, std::string execution_id) override {
    std::lock_guard lock(mutex_);
    auto& pending = records_[task_id].pending_activation;
    // The test for an activation comes first, since the id can be read only when there is one.
    // Both cases give the same message.
    if (!pending || pending->event.id != event_id)
      co_return std::unexpected("pending Activation Event not found: " + event_id);
    if (pending->queue_id && *pending->queue_id != execution_id)
      co_return std::unexpected("pending Activation Event is already bound to queueId " +
                                *pending->queue_id);
    pending->queue_id = execution_id;
    pending->delivery_state = task_trigger::TaskActivationDeliveryState::dispatching;
    ++writes_;
    co_return narrow(*pending);
  }
  // Settling when nothing is pending succeeds without a write, so a repeated settle does no harm.
  // Settling under another event's id is refused, which keeps a late settle from removing a newer
  // activation.
  boost::asio::awaitable<std::expected<void, std::string>> settle_pending(
      std::string task_id, std::string event_id) override {
    std::lock_guard lock(mutex_);
    auto& record = records_[task_id];
    if (!record.pending_activation) co_return std::expected<void, std::string>{};
    if (record.pending_activation->event.id != event_id)
      co_return std::unexpected(std::string("pending Activation Event id mismatch"));
    record.pending_activation.reset();
    // The receipt is what lets a later check recognise the same event id and answer deduplicated
    // instead of starting it again.
    record.recent_event_ids.push_back({.id = event_id, .settled_at = kNow});
    ++writes_;
    co_return std::expected<void, std::string>{};
  }
  // Drops the activation without leaving a receipt, unlike settling, so nothing here marks the
  // event as handled. It counts as a write even when there was nothing to drop.
  boost::asio::awaitable<std::expected<void, std::string>> cancel_pending(
      std::string task_id) override {
    std::lock_guard lock(mutex_);
    records_[task_id].pending_activation.reset();
    ++writes_;
    co_return std::expected<void, std::string>{};
  }
  // Looks the record up with find, so reading an unknown task adds nothing to the map. The answer
  // is then a default state, as the file-backed states give for a task without a file.
  boost::asio::awaitable<std::expected<TaskTriggerRuntimeState, std::string>> read_state(
      std::string task_id) override {
    std::lock_guard lock(mutex_);
    if (read_error_) co_return std::unexpected(*read_error_);
    auto found = records_.find(task_id);
    if (found == records_.end()) co_return TaskTriggerRuntimeState{};
    co_return found->second;
  }
  // Replaces the whole record rather than merging. A caller has to start from the state it read,
  // or fields it left out, such as receipts or a pending activation, are lost.
  boost::asio::awaitable<std::expected<void, std::string>> write_state(
      std::string task_id, TaskTriggerRuntimeState state) override {
    std::lock_guard lock(mutex_);
    records_.insert_or_assign(task_id, std::move(state));
    ++writes_;
    co_return std::expected<void, std::string>{};
  }

 private:
  // Keeps just what the scheduler's view needs. The payload carries the event id alone, not the
  // full event or the hand-off.
  static PendingActivation narrow(task_trigger::PendingTaskActivation const& pending) {
    return PendingActivation{
        .event_id = pending.event.id,
        .invocation_cause = pending.invocation_cause,
        .queue_id = pending.queue_id,
        .payload = boost::json::object{{"event", boost::json::object{{"id", pending.event.id}}}}};
  }

  // Mutable so that the const readers get() and writes() can lock it too.
  mutable std::mutex mutex_;
  std::map<std::string, TaskTriggerRuntimeState> records_;  // guarded by mutex_
  std::size_t writes_ = 0;                                  // guarded by mutex_
  std::optional<std::string> read_error_;                   // guarded by mutex_
};

// ---- The commits as pure changes ----

TEST(DetectorCommit, TheBackOffDoublesFromFiveMinutesAndStopsAtAnHour) {
  struct Case {
    std::uint32_t failures;
    std::int64_t minutes;
  };
  // The delay is 5 minutes times 2 to the power of failures minus one, cut off at 60: the fourth
  // failure gives 40, and the fifth would give 80 but gets 60. The row with the largest count
  // makes sure that neither the doubling nor a shift overflows on the way to the limit.
  for (auto const& c : std::vector<Case>{{1, 5},
                                         {2, 10},
                                         {3, 20},
                                         {4, 40},
                                         {5, 60},
                                         {6, 60},
                                         {std::numeric_limits<std::uint32_t>::max(), 60}}) {
    EXPECT_EQ(failure_backoff_ms(c.failures), c.minutes * kMinute) << c.failures;
  }
}

// The fields that must survive are filled with values other than their defaults, so a commit that
// resets one of them fails the comparison rather than passing by chance.
TEST(DetectorCommit, AFailureCountsAndBacksOffButKeepsTheCheckpointAndThePendingActivation) {
  TaskTriggerRuntimeState state;
  state.checkpoint = object_of("cursor", 7);
  state.checkpoint_revision = 4;
  state.checkpoint_updated_at = kNow - 10;
  state.check_count = 9;
  // With one failure already counted, the failure applied below is the second, which is why the
  // expected back-off is 10 minutes and not 5.
  state.consecutive_failures = 1;
  // Set so that the test can see it cleared: a failed run gives no reason, and the old one must
  // not look like its own.
  state.last_reason = task_trigger::TaskTriggerReason{.code = "earlier", .message = "Earlier"};
  state.last_activated_at = kNow - 20;
  state.pending_activation = pending_of("e1");
  state.recent_event_ids = {{.id = "e0", .settled_at = kNow - 30}};
  task_trigger::TaskTriggerError error{.code = "detector_timeout",
                                       .message = "Detector exceeded timeoutMs=1000",
                                       .occurred_at = kNow,
                                       .exit_code = std::nullopt,
                                       .signal = std::nullopt,
                                       .timed_out = true,
                                       .stderr_tail = std::nullopt};

  auto const after = apply_detector_failure(state, error, kNow);
  EXPECT_EQ(after.check_count, 10u);
  EXPECT_EQ(after.last_checked_at, kNow);
  EXPECT_EQ(after.last_outcome, TaskTriggerRuntimeOutcome::error);
  EXPECT_EQ(after.last_reason, std::nullopt);
  EXPECT_EQ(after.last_error, error);
  EXPECT_EQ(after.consecutive_failures, 2u);
  // The back-off runs from the time passed in for this failure, not from the end of an earlier
  // back-off.
  EXPECT_EQ(after.backoff_until, kNow + 10 * kMinute);
  EXPECT_EQ(after.checkpoint, state.checkpoint);
  EXPECT_EQ(after.checkpoint_revision, 4u);
  EXPECT_EQ(after.checkpoint_updated_at, state.checkpoint_updated_at);
  EXPECT_EQ(after.last_activated_at, state.last_activated_at);
  EXPECT_EQ(after.pending_activation, state.pending_activation);
  EXPECT_EQ(after.recent_event_ids, state.recent_event_ids);

  // The counters stay at their largest values.
  state.check_count = std::numeric_limits<std::uint64_t>::max();
  // Adding one to the largest value would wrap an unsigned counter to 0, which would shorten the
  // back-off again and make a long-failing task look healthy. Both counters must hold at the top
  // instead, with the delay still at its one-hour limit.
  state.consecutive_failures = std::numeric_limits<std::uint32_t>::max();
  auto const saturated = apply_detector_failure(state, error, kNow);
  EXPECT_EQ(saturated.check_count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturated.consecutive_failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(saturated.backoff_until, kNow + 60 * kMinute);
}

// Each row applies one answer to a state that carries two failures, a back-off and an error. An
// accepted answer must clear all three whatever its outcome, so a deduplicated event ends a run of
// failures just as a quiet answer does.
TEST(DetectorCommit, AnAnswerIsCommittedByItsDecisionAndItsCheckpoint) {
  TaskTriggerRuntimeState failed;
  failed.checkpoint = object_of("cursor", 1);
  // Revision 3 in a row below means the checkpoint was left alone, and 4 means it was cleared or
  // replaced, since either change raises the revision by one.
  failed.checkpoint_revision = 3;
  failed.checkpoint_updated_at = kNow - 5;
  failed.check_count = 2;
  failed.consecutive_failures = 2;
  failed.backoff_until = kNow + 5;
  failed.last_error = task_trigger::TaskTriggerError{};
  failed.last_error->code = "detector_timeout";

  struct Case {
    std::string name;
    TaskTriggerRuntimeState before;
    task_trigger::DetectorRunSuccess answer;
    // An error here means the commit must be refused with this text. The checkpoint and revision
    // of such a row are placeholders that the loop never compares.
    std::expected<TaskTriggerRuntimeOutcome, std::string> outcome;
    std::optional<task_trigger::JsonObject> checkpoint;
    std::uint64_t revision;
  };
  auto with_pending = [&](std::string id) {
    auto state = failed;
    state.pending_activation = pending_of(std::move(id));
    return state;
  };
  auto with_receipt = [&](std::string id) {
    auto state = failed;
    // The matching receipt is the second of two, so the lookup has to go past the first one to
    // find it.
    state.recent_event_ids = {{.id = "older", .settled_at = 1},
                              {.id = std::move(id), .settled_at = 2}};
    return state;
  };
  // The flag picks the part to remove: true drops the event, false the hand-off. An activation
  // needs both.
  auto without = [](task_trigger::DetectorRunSuccess answer, bool event) {
    if (event)
      answer.event.reset();
    else
      answer.handoff.reset();
    return answer;
  };
  std::vector<Case> const cases{
      {"quiet, checkpoint kept", failed, ScriptedDetector::quiet(),
       TaskTriggerRuntimeOutcome::quiet, failed.checkpoint, 3},
      {"quiet, checkpoint cleared", failed, ScriptedDetector::quiet(NextCheckpoint::clear()),
       TaskTriggerRuntimeOutcome::quiet, std::nullopt, 4},
      {"quiet, checkpoint replaced", failed,
       ScriptedDetector::quiet(NextCheckpoint::replace(object_of("cursor", 2))),
       TaskTriggerRuntimeOutcome::quiet, object_of("cursor", 2), 4},
      {"a new event", failed, ScriptedDetector::activate("e1"), TaskTriggerRuntimeOutcome::activate,
       failed.checkpoint, 3},
      {"the pending event again", with_pending("e1"), ScriptedDetector::activate("e1"),
       TaskTriggerRuntimeOutcome::deduplicated, failed.checkpoint, 3},
      {"an event settled before", with_receipt("e1"), ScriptedDetector::activate("e1"),
       TaskTriggerRuntimeOutcome::deduplicated, failed.checkpoint, 3},
      {"another event while one is pending",
       with_pending("e0"),
       ScriptedDetector::activate("e1"),
       std::unexpected(
           std::string("a different pending Activation Event must settle before a new check")),
       {},
       0},
      {"no event",
       failed,
       without(ScriptedDetector::activate("e1"), true),
       std::unexpected(std::string("activate result is missing event")),
       {},
       0},
      {"no hand-off",
       failed,
       without(ScriptedDetector::activate("e1"), false),
       std::unexpected(std::string("activate result is missing handoff")),
       {},
       0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // 77 stands for the task's update time and must arrive in the activation's task_updated_at.
    // The cause is check_now because pending_of uses scheduled, which keeps a new activation
    // distinct from a stored one.
    auto commit =
        apply_detector_success(c.before, c.answer, DetectorInvocationCause::check_now, 77, kNow);
    // A refused commit carries an error in place of a state, so there is nothing more to compare
    // for that row.
    if (!c.outcome) {
      ASSERT_FALSE(commit.has_value());
      EXPECT_EQ(commit.error(), c.outcome.error());
      continue;
    }
    ASSERT_TRUE(commit.has_value()) << commit.error();
    auto const& state = commit->state;
    EXPECT_EQ(commit->outcome, *c.outcome);
    EXPECT_EQ(state.last_outcome, *c.outcome);
    EXPECT_EQ(state.check_count, 3u);
    EXPECT_EQ(state.last_checked_at, kNow);
    EXPECT_EQ(state.last_reason, c.answer.reason);
    EXPECT_EQ(state.last_error, std::nullopt);
    EXPECT_EQ(state.consecutive_failures, 0u);
    EXPECT_EQ(state.backoff_until, std::nullopt);
    EXPECT_EQ(state.checkpoint, c.checkpoint);
    EXPECT_EQ(state.checkpoint_revision, c.revision);
    // The checkpoint's time moves together with its revision: a kept checkpoint keeps its old time
    // even though the check itself is recorded at kNow.
    EXPECT_EQ(state.checkpoint_updated_at,
              c.revision == 3 ? failed.checkpoint_updated_at : std::optional<std::int64_t>(kNow));
    if (*c.outcome == TaskTriggerRuntimeOutcome::activate) {
      ASSERT_TRUE(commit->activation.has_value());
      // The activation handed back and the one stored must be equal, since the caller acts on the
      // first while later checks see the second.
      EXPECT_EQ(state.pending_activation, commit->activation);
      EXPECT_EQ(commit->activation->event, *c.answer.event);
      EXPECT_EQ(commit->activation->invocation_cause, DetectorInvocationCause::check_now);
      EXPECT_EQ(commit->activation->detected_at, kNow);
      EXPECT_EQ(commit->activation->task_updated_at, 77);
      EXPECT_EQ(commit->activation->delivery_state,
                task_trigger::TaskActivationDeliveryState::pending);
      EXPECT_EQ(commit->activation->queue_id, std::nullopt);
      EXPECT_EQ(state.last_activated_at, kNow);
    } else {
      EXPECT_FALSE(commit->activation.has_value());
      // For a repeated pending event the stored activation must stay exactly as it was, with its
      // own cause and detection time. For an event known from a receipt, nothing becomes pending.
      EXPECT_EQ(state.pending_activation, c.before.pending_activation);
      EXPECT_EQ(state.last_activated_at, c.before.last_activated_at);
    }
  }
}

// Boost.JSON serializes an object in the order its keys were inserted, so the text shows the
// sorting directly. The inner object sits inside an array, so the sorting has to descend through
// arrays as well as objects.
TEST(DetectorCommit, EventRecordsAreGivenWithTheirKeysSortedAtEveryLevel) {
  boost::json::value const given = boost::json::object{
      {"zeta", 1}, {"alpha", boost::json::array{boost::json::object{{"b", 1}, {"a", 2}}}}};
  EXPECT_EQ(boost::json::serialize(with_sorted_keys(given)),
            R"({"alpha":[{"a":2,"b":1}],"zeta":1})");
}

// ---- Checks through the scheduler ----

// The scheduler over records in memory, with the helpers the checks' tests share.
class CheckBench : public ControlFixture {
 public:
  // The records are handed over in the constructor's body because records_ is a member of this
  // class and does not exist yet while the base fixture is being built.
  CheckBench() { use_triggers(records_); }

  // A command-detector task; a running one other than recurring is moved to "running" after
  // the store has opened, since the store settles one it finds running at load.
  void open_with(TaskExecutionMode mode, TaskStatus status = TaskStatus::running,
                 std::function<void(Task&)> adjust = {}) {
    // A loop task counts as single-shot here, because this flag is only about how the task gets to
    // running. The checks treat the two differently: a failed scheduled check blocks a once task
    // but not a loop.
    bool const single_shot = mode != TaskExecutionMode::recurring;
    auto task = control_testing::with_command_detector(control_task(
        "t1", single_shot && status == TaskStatus::running ? TaskStatus::todo : status));
    task.execution_mode = mode;
    // Puts the dispatch time one minute in the past, so a scheduled task is already due.
    if (mode == TaskExecutionMode::scheduled) task.dispatch_at = kNow - kMinute;
    // Runs after the defaults are set and before the store opens, so a test can override any of
    // them and the store loads the changed task.
    if (adjust) adjust(task);
    // The second task has no command detector. It is there for the calls that must refuse such a
    // task.
    open({task, control_task("plain", TaskStatus::running)});
    give_app_handle();
    if (single_shot && status == TaskStatus::running) move_to(TaskStatus::running);
    // Drops the events caused by the setup, so that tests can compare the whole event list against
    // their own steps.
    clear_events();
  }
  void move_to(TaskStatus status) {
    // Goes through the store rather than editing the task. A failed ASSERT returns from this
    // helper only, and the calling test goes on.
    task_store::TaskUpdateStatusInput input;
    input.id = "t1";
    input.status = status;
    auto moved = run(store().update_status(std::move(input)));
    ASSERT_TRUE(moved.has_value()) << moved.error();
  }

  // Does what a scheduled dispatch needs in order: it claims the task first, then runs the check
  // under that claim. The due time lies one second before the clock, so a request that carried the
  // current time instead of the due time would be noticed. Tests that must act in the middle of
  // the check, or need the invocation id, make these two calls themselves.
  DetectorCheckResult scheduled_check(std::string const& task_id = "t1") {
    auto claimed = run(claim_detector_invocation(*core(), task_id));
    EXPECT_TRUE(claimed.has_value());
    return run(run_scheduled_check(core(), task_id, *claimed, kNow - 1'000));
  }
  std::expected<TaskTriggerCheckNowResult, std::string> check_now(
      std::string const& task_id = "t1") {
    return run(scheduler().check_now(task_id));
  }
  // A task with no record reads as a default state, so tests can compare without first asking
  // whether anything was stored.
  TaskTriggerRuntimeState record(std::string const& task_id = "t1") {
    return records_->get(task_id).value_or(TaskTriggerRuntimeState{});
  }
  // An event is kept as its name, a space and its JSON text. The space is part of the prefix, so a
  // longer name that merely begins the same way does not match, and the result is the JSON alone,
  // in the order the events came.
  std::vector<std::string> events_named(std::string const& name) {
    std::vector<std::string> out;
    for (auto const& event : events())
      if (event.starts_with(name + " ")) out.push_back(event.substr(name.size() + 1));
    return out;
  }
  Task task(std::string const& id = "t1") { return *run(store().get(id)); }
  std::optional<std::string> last_message(std::string const& id = "t1") {
    return task(id).status_history.back().message;
  }

  // Shared with the scheduler, which works on the same records that the tests seed and inspect.
  std::shared_ptr<RecordTriggers> records_ = std::make_shared<RecordTriggers>();
  test_support::LogCapture logs_;
};

// The bench is a class of its own, with public helpers, so that table-driven tests can build a
// fresh one for each row. This fixture adds it to the gtest base for the tests that need just one.
class DetectorCheckTest : public ::testing::Test, protected CheckBench {};

TEST_F(DetectorCheckTest, ARecurringTaskIsBlockedAtItsThirdFailureWithTheDetectorsMessage) {
  open_with(TaskExecutionMode::recurring);
  TaskTriggerRuntimeState two_failures;
  two_failures.check_count = 5;
  // Two failures are already counted, so the next one is the third, at which a recurring task is
  // blocked.
  two_failures.consecutive_failures = 2;
  records_->set("t1", two_failures);
  detector().answer_failure("detector_nonzero_exit",
                            "Detector exited unsuccessfully: exit status: 1");

  auto result = scheduled_check();
  ASSERT_TRUE(result.has_value()) << result.error();
  // The loop must stop because the task is now blocked, and the claim was settled by the check
  // rather than passed on to a run.
  EXPECT_EQ(*result, (DetectorCheckEnd{.stop_loop = true, .claim_transferred = false}));
  EXPECT_EQ(task().status, TaskStatus::blocked);
  EXPECT_EQ(last_message(), "Detector exited unsuccessfully: exit status: 1");
  EXPECT_EQ(task().status_history.back().source, task_center::TransitionSource::scheduler);

  auto const state = record();
  EXPECT_EQ(state.check_count, 6u);
  EXPECT_EQ(state.consecutive_failures, 3u);
  EXPECT_EQ(state.last_checked_at, kNow);
  // The third failure gives 5 * 2 * 2 = 20 minutes, which is 1'200'000 ms.
  EXPECT_EQ(*state.backoff_until - *state.last_checked_at, 1'200'000);
  // The whole text is compared, so the order of the keys is part of what is expected, as is the
  // absence of fields the error does not have, such as an exit code.
  EXPECT_EQ(
      events_named("task:trigger-error"),
      std::vector<std::string>{
          R"({"backoffUntil":1700001200000,"consecutiveFailures":3,"error":{"code":"detector_nonzero_exit","message":"Detector exited unsuccessfully: exit status: 1","occurredAt":1700000000000},"taskId":"t1"})"});
  EXPECT_TRUE(events_named("task:trigger-checked").empty());
  // The request carried the task, the cause and the due time; the slot is free again.
  auto const requests = detector().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].task_id, "t1");
  EXPECT_EQ(requests[0].workspace_path, "/work/ws-1");
  EXPECT_EQ(requests[0].cause, DetectorInvocationCause::scheduled);
  EXPECT_EQ(requests[0].scheduled_at, kNow - 1'000);
  EXPECT_FALSE(entry("t1").has_value());
}

TEST_F(DetectorCheckTest, AScheduledFailureBlocksSingleShotTasksAtOnceAndNeverALoop) {
  struct Case {
    TaskExecutionMode mode;
    std::uint32_t failures_before;
    bool blocks;
  };
  // The recurring rows end at one and two failures, both short of the limit of three. The loop row
  // goes from seven to eight and still runs on, so no count in that range blocks a loop.
  for (auto const& c : std::vector<Case>{{TaskExecutionMode::once, 0, true},
                                         {TaskExecutionMode::scheduled, 0, true},
                                         {TaskExecutionMode::recurring, 0, false},
                                         {TaskExecutionMode::recurring, 1, false},
                                         {TaskExecutionMode::loop, 7, false}}) {
    SCOPED_TRACE(std::string(task_center::spelling(c.mode)) + " after " +
                 std::to_string(c.failures_before));
    // Each row gets its own scheduler, store and records, since a task blocked by one row would
    // spoil the next.
    CheckBench local;
    local.open_with(c.mode);
    TaskTriggerRuntimeState before;
    before.consecutive_failures = c.failures_before;
    local.records_->set("t1", before);
    local.detector().answer_failure("detector_timeout", "Detector exceeded timeoutMs=1000");

    auto result = local.scheduled_check();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->stop_loop, c.blocks);
    EXPECT_EQ(local.task().status, c.blocks ? TaskStatus::blocked : TaskStatus::running);
    if (c.blocks) {
      EXPECT_EQ(local.last_message(), "Detector exceeded timeoutMs=1000");
    }
    EXPECT_EQ(local.record().consecutive_failures, c.failures_before + 1);
  }
}

TEST_F(DetectorCheckTest, AQuietScheduledCheckFinishesASingleShotTaskButCheckNowLeavesIt) {
  open_with(TaskExecutionMode::once);
  detector().answer_quiet();
  // Check-now has to come first: the quiet scheduled check below finishes the task, and check-now
  // refuses a finished one.
  auto checked_now = check_now();
  ASSERT_TRUE(checked_now.has_value()) << checked_now.error();
  EXPECT_EQ(checked_now->outcome, TaskTriggerRuntimeOutcome::quiet);
  EXPECT_EQ(task().status, TaskStatus::running);
  EXPECT_EQ(task().last_scheduled_at, std::nullopt) << "check-now records no scheduled check";

  auto result = scheduled_check();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->stop_loop);
  EXPECT_EQ(task().status, TaskStatus::done);
  EXPECT_EQ(last_message(), "Task check completed without activation");
  EXPECT_EQ(task().status_history.back().source, task_center::TransitionSource::end_condition);
  EXPECT_EQ(task().last_scheduled_at, kNow);
  // Both checks raise the same counter, 1 and then 2, although only the scheduled one is noted on
  // the task as last_scheduled_at.
  EXPECT_EQ(events_named("task:trigger-checked"),
            (std::vector<std::string>{R"({"checkCount":1,"outcome":"quiet","taskId":"t1"})",
                                      R"({"checkCount":2,"outcome":"quiet","taskId":"t1"})"}));
}

TEST_F(DetectorCheckTest, ADetectorKeptFromStartingByAnUpdateShutdownCommitsNothing) {
  open_with(TaskExecutionMode::once);
  std::string const refusal =
      "Detector process creation is blocked during shutdown: UPDATE_SHUTDOWN_IN_PROGRESS";
  // This one scripted answer serves both the scheduled check and the check-now below. The detector
  // never ran, so the refusal is not treated as a detector failure: no count, no back-off and no
  // blocked task.
  detector().answer_failure("detector_spawn_blocked", refusal);

  auto result = scheduled_check();
  ASSERT_TRUE(result.has_value()) << result.error();
  // The loop is not told to stop, so the task stays eligible for a later check.
  EXPECT_EQ(*result, (DetectorCheckEnd{.stop_loop = false, .claim_transferred = false}));
  // For a scheduled check the refusal is a normal end, but the caller of check-now gets its text
  // as an error, since there is no outcome to report.
  auto answered = check_now();
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), refusal);

  EXPECT_EQ(records_->writes(), 0u);
  EXPECT_EQ(task().status, TaskStatus::running);
  EXPECT_EQ(task().last_scheduled_at, std::nullopt);
  EXPECT_TRUE(events_named("task:trigger-error").empty());
  EXPECT_FALSE(entry("t1").has_value());
}

TEST_F(DetectorCheckTest, AStopDuringTheDetectorRunLeavesNoTraceInTheTriggerState) {
  open_with(TaskExecutionMode::recurring);
  TaskTriggerRuntimeState before;
  before.check_count = 4;
  before.last_outcome = TaskTriggerRuntimeOutcome::quiet;
  records_->set("t1", before);
  // Holds the detector open so that the stop arrives in the middle of its run. The claim and the
  // check are then started separately, because scheduled_check() would wait for the end.
  detector().hold_next();
  auto claimed = run(claim_detector_invocation(*core(), "t1"));
  ASSERT_TRUE(claimed.has_value());
  auto check = start(run_scheduled_check(core(), "t1", *claimed, kNow));
  // Waits until the detector is really running. Without this the stop could come before the
  // detector starts, and the test would cover another path.
  ASSERT_TRUE(test_support::eventually([&] { return detector().holding(); }));

  auto stopped = start(scheduler().stop("t1"));
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready)
      << "the stop waits for the detector it canceled, not for its 8 seconds";
  EXPECT_TRUE(stopped.get().has_value());
  ASSERT_EQ(check.wait_for(10s), std::future_status::ready);
  auto result = check.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->stop_loop);
  // The canceled run counts neither as a check nor as a failure, so the record must be equal in
  // every field.
  EXPECT_EQ(record(), before);
  EXPECT_EQ(task().status, TaskStatus::running) << "a stop leaves the status to its caller";
  EXPECT_FALSE(entry("t1").has_value());
}

TEST_F(DetectorCheckTest, ACommitThatCannotBeMadeBlocksAScheduledCheckAndWritesNothing) {
  open_with(TaskExecutionMode::recurring);
  TaskTriggerRuntimeState pending;
  pending.pending_activation = pending_of("e0");
  records_->set("t1", pending);
  // The answer names e1 while e0 is still pending, which the commit refuses, because taking it
  // would lose the undelivered event.
  detector().answer(ScriptedDetector::activate("e1"));

  auto result = scheduled_check();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "a different pending Activation Event must settle before a new check");
  EXPECT_EQ(task().status, TaskStatus::blocked);
  // The task's history carries the refusal with a prefix that says which step failed, while the
  // result above has the bare text.
  EXPECT_EQ(last_message(),
            "Detector state commit failed: a different pending Activation Event must settle "
            "before a new check");
  EXPECT_EQ(record(), pending);
  // Seeding with set() is not counted, so 0 means that the check itself stored nothing, not even a
  // failure.
  EXPECT_EQ(records_->writes(), 0u);
}

TEST_F(DetectorCheckTest, AnApprovedEventOfAScheduledCheckIsBoundToTheInvocationAndRunInside) {
  open_with(TaskExecutionMode::recurring);
  detector().answer(ScriptedDetector::activate("e1"));
  // Claimed by hand because the test needs the invocation id, to compare it with the binding and
  // with the detector's request.
  auto claimed = run(claim_detector_invocation(*core(), "t1"));
  ASSERT_TRUE(claimed.has_value());
  auto result = run(run_scheduled_check(core(), "t1", *claimed, kNow));
  // The run inside the check reaches no sidecar here; its failure is the check's answer, and
  // the activation it carried stays for the next dispatch.
  ASSERT_FALSE(result.has_value());
  auto const state = record();
  ASSERT_TRUE(state.pending_activation.has_value());
  EXPECT_EQ(state.pending_activation->queue_id, claimed->invocation_id);
  ASSERT_EQ(detector().requests().size(), 1u);
  EXPECT_EQ(detector().requests()[0].invocation_id, claimed->invocation_id)
      << "the detector is asked under the id its activation is bound to";
  EXPECT_EQ(state.pending_activation->delivery_state,
            task_trigger::TaskActivationDeliveryState::dispatching);
  EXPECT_EQ(state.last_outcome, TaskTriggerRuntimeOutcome::activate);
  EXPECT_EQ(events_named("task:trigger-checked"),
            std::vector<std::string>{R"({"checkCount":1,"outcome":"activate","taskId":"t1"})"});
  // The promotion showed the run under the check's own execution id.
  auto const running =
      "cron:execution-state-changed {\"error\":null,\"state\":\"running\","
      "\"taskId\":\"t1\"}";
  EXPECT_NE(std::find(events().begin(), events().end(), running), events().end())
      << ::testing::PrintToString(events());
}

// ---- Check-now ----

TEST_F(DetectorCheckTest, CheckNowRefusesWhatItCannotCheck) {
  struct Case {
    std::string name;
    std::function<void(Task&)> adjust;
    std::function<void(CheckBench&)> before;
    std::string error;
  };
  // Makes an adjustment that sets the status in the task before the store loads it.
  auto status = [](TaskStatus s) { return [s](Task& t) { t.status = s; }; };
  std::vector<Case> const cases{
      {"todo",
       status(TaskStatus::todo),
       {},
       "task t1 is todo; check-now supports running, stopped, or blocked tasks"},
      {"verifying", status(TaskStatus::todo),
       [](CheckBench& f) {
         f.move_to(TaskStatus::running);
         f.move_to(TaskStatus::verifying);
       },
       "task t1 is verifying; check-now supports running, stopped, or blocked tasks"},
      {"done",
       status(TaskStatus::done),
       {},
       "task t1 is done; check-now supports running, stopped, or blocked tasks"},
      {"archived",
       status(TaskStatus::archived),
       {},
       "task t1 is archived; check-now supports running, stopped, or blocked tasks"},
      {"deleted",
       [](Task& t) {
         // The flag and the status are both set, and the expected message is the one for deleted
         // tasks rather than the general one that lists the supported statuses.
         t.deleted = true;
         t.status = TaskStatus::deleted;
       },
       {},
       "task t1 is deleted"},
      {"always detector",
       [](Task& t) { t.trigger.reset(); },
       {},
       "check-now requires a command Detector; use run-now for always"},
      {"pending activation",
       {},
       [](CheckBench& f) {
         TaskTriggerRuntimeState state;
         state.pending_activation = pending_of("e1");
         f.records_->set("t1", state);
       },
       "check-now requires a fresh Detector invocation; settle or stop the pending Activation "
       "Event first"},
      {"state unreadable",
       {},
       [](CheckBench& f) { f.records_->fail_reads("parse x: bad"); },
       "parse x: bad"},
      {"already executing",
       {},
       [](CheckBench& f) { f.put_entry("t1", control_testing::run_entry("x1")); },
       "task t1 is already executing"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    CheckBench local;
    // Stopped is a status check-now accepts, so a row that changes nothing in the task is refused
    // for its own reason and not for its status.
    local.open_with(TaskExecutionMode::recurring, TaskStatus::stopped, c.adjust);
    if (c.before) c.before(local);
    auto answered = local.check_now();
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), c.error);
    // Each refusal must come before the detector is asked, since a detector run may have effects
    // of its own.
    EXPECT_TRUE(local.detector().requests().empty());
  }
}

TEST_F(DetectorCheckTest, CheckNowIsRefusedWhileTheControlLockIsHeldAndNotFoundTasksAreNamed) {
  open_with(TaskExecutionMode::recurring, TaskStatus::stopped);
  auto answered = check_now("nobody");
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), "task not found: nobody");

  // Nothing reads this variable. It keeps the lock held through the call below, which must answer
  // at once with a refusal rather than wait for the lock.
  auto hold = run(acquire_task_control(*core(), "t1"));
  answered = check_now();
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(),
            "task t1 is stopping or changing scheduler state; retry after it settles");
  EXPECT_TRUE(detector().requests().empty());
}

TEST_F(DetectorCheckTest, CheckNowOnARunningTaskAtItsEndConditionCompletesItWithoutADetector) {
  open_with(TaskExecutionMode::recurring, TaskStatus::running, [](Task& t) {
    // Two executions done out of at most two: the condition is already met when check-now looks at
    // the task.
    t.end_conditions = task_center::TaskEndConditions{};
    t.end_conditions->max_executions = 2;
    t.execution_count = 2;
    t.last_executed_at = kNow - kMinute;
  });
  auto answered = check_now();
  // The caller gets an error although the task was completed, because no check took place and
  // there is no outcome to give.
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), "task t1 has reached its end condition and was completed");
  EXPECT_EQ(task().status, TaskStatus::done);
  EXPECT_EQ(last_message(), "Task end condition reached before check-now");
  EXPECT_EQ(task().status_history.back().source, task_center::TransitionSource::end_condition);
  EXPECT_EQ(task().status_history.back().actor, task_center::TransitionActor::system);
  EXPECT_TRUE(detector().requests().empty());
}

TEST_F(DetectorCheckTest, CheckNowAnswersAFailureAsItsOutcomeAndRunsDespiteTheBackOff) {
  open_with(TaskExecutionMode::once, TaskStatus::blocked);
  TaskTriggerRuntimeState backing_off;
  backing_off.consecutive_failures = 1;
  // The back-off still has four minutes to go. It holds back scheduled checks, not one asked for
  // by hand.
  backing_off.backoff_until = kNow + 4 * kMinute;
  records_->set("t1", backing_off);
  detector().answer_failure("detector_nonzero_exit",
                            "Detector exited unsuccessfully: exit status: 3");

  auto answered = check_now();
  // A failing detector is a result of the check, so the call succeeds and carries the outcome
  // error. Errors are kept for checks that could not be made.
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(answered->outcome, TaskTriggerRuntimeOutcome::error);
  EXPECT_EQ(answered->state, record());
  EXPECT_EQ(answered->state.consecutive_failures, 2u);
  // The new failure is the second, so a fresh 10 minutes from now replaces the 4 that were left.
  EXPECT_EQ(answered->state.backoff_until, kNow + 10 * kMinute);
  ASSERT_TRUE(answered->state.last_error.has_value());
  EXPECT_EQ(answered->state.last_error->message, "Detector exited unsuccessfully: exit status: 3");
  EXPECT_EQ(task().status, TaskStatus::blocked)
      << "check-now never blocks or finishes by its answer";
  auto const reply = boost::json::serialize(to_json(*answered));
  EXPECT_TRUE(reply.starts_with(R"({"outcome":"error","state":{"protocolVersion":1,)")) << reply;
  ASSERT_EQ(detector().requests().size(), 1u);
  EXPECT_EQ(detector().requests()[0].cause, DetectorInvocationCause::check_now);
  // A check asked for by hand has no due time, so the request leaves it empty.
  EXPECT_EQ(detector().requests()[0].scheduled_at, std::nullopt);
  EXPECT_FALSE(entry("t1").has_value());
}

TEST_F(DetectorCheckTest, CheckNowOfAnEventSettledBeforeIsDeduplicatedAndStartsNoRun) {
  open_with(TaskExecutionMode::recurring, TaskStatus::stopped);
  TaskTriggerRuntimeState settled;
  settled.recent_event_ids = {{.id = "e1", .settled_at = kNow - kMinute}};
  records_->set("t1", settled);
  detector().answer(ScriptedDetector::activate("e1"));

  auto answered = check_now();
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(answered->outcome, TaskTriggerRuntimeOutcome::deduplicated);
  // A deduplicated answer still counts as a check, although nothing becomes pending and no run
  // starts.
  EXPECT_EQ(answered->state.check_count, 1u);
  EXPECT_FALSE(answered->state.pending_activation.has_value());
  EXPECT_FALSE(entry("t1").has_value());
  EXPECT_EQ(events_named("cron:execution-starting").size(), 0u);
}

TEST_F(DetectorCheckTest, CheckNowOfANewEventAnswersOnceTheRunIsStartedAndTheRunKeepsItsClaim) {
  open_with(TaskExecutionMode::recurring, TaskStatus::stopped);
  detector().answer(ScriptedDetector::activate("e1"));
  auto answered = check_now();
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(answered->outcome, TaskTriggerRuntimeOutcome::activate);
  ASSERT_TRUE(answered->state.pending_activation.has_value());
  // A reference into the answer, which lives to the end of the test. It is a snapshot, so it can
  // be compared with the stored record after the run has failed.
  auto const& pending = *answered->state.pending_activation;
  EXPECT_EQ(pending.event.id, "e1");
  EXPECT_EQ(pending.invocation_cause, DetectorInvocationCause::check_now);
  // The answer already shows the activation as dispatching and bound to an execution, so it was
  // taken after the binding and not straight after the commit.
  EXPECT_EQ(pending.delivery_state, task_trigger::TaskActivationDeliveryState::dispatching);
  ASSERT_TRUE(pending.queue_id.has_value());
  // The run reaches no sidecar here: its failure is only logged, its claim is settled, and the
  // activation stays pending, bound to the check's invocation, for a later delivery.
  ASSERT_TRUE(test_support::eventually([&] {
    // The run goes on in the background after check-now has answered, so the test waits for both
    // signs of its end, the log line and the released claim, without relying on which comes first.
    return logs_.count("[task-scheduler] check-now activation failed task=t1: ") == 1 &&
           !entry("t1").has_value();
  }));
  EXPECT_EQ(logs_.level_of("[task-scheduler] check-now activation failed task=t1: "),
            log::LogLevel::error);
  EXPECT_EQ(record().pending_activation->queue_id, pending.queue_id);
}

// ---- Checkpoint reset ----

TEST_F(DetectorCheckTest, AResetForgetsTheCheckpointAndRaisesItsRevisionAlone) {
  open_with(TaskExecutionMode::recurring, TaskStatus::stopped);
  TaskTriggerRuntimeState state;
  state.checkpoint = object_of("cursor", 9);
  state.checkpoint_revision = 41;
  state.checkpoint_updated_at = kNow - kMinute;
  state.check_count = 12;
  state.consecutive_failures = 2;
  state.backoff_until = kNow + kMinute;
  state.last_outcome = TaskTriggerRuntimeOutcome::error;
  state.recent_event_ids = {{.id = "e0", .settled_at = 1}};
  records_->set("t1", state);

  auto reset = run(scheduler().reset_checkpoint("t1"));
  ASSERT_TRUE(reset.has_value()) << reset.error();
  // Starting from a copy of the old state and changing three fields makes the comparison cover the
  // rest: the counters, the back-off, the last outcome and the receipts must all survive a reset.
  auto expected = state;
  expected.checkpoint.reset();
  expected.checkpoint_revision = 42;
  expected.checkpoint_updated_at = kNow;
  EXPECT_EQ(*reset, expected);
  EXPECT_EQ(record(), expected);

  // A task without a command detector has no checkpoint to reset.
  auto plain = run(scheduler().reset_checkpoint("plain"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), "reset-checkpoint requires a command Detector");
}

TEST_F(DetectorCheckTest, AResetOfATaskThatNeverRanCreatesRevisionOne) {
  open_with(TaskExecutionMode::recurring, TaskStatus::stopped);
  auto reset = run(scheduler().reset_checkpoint("t1"));
  ASSERT_TRUE(reset.has_value()) << reset.error();
  // With no record the state starts at revision 0, and the reset raises it to 1 and stores it,
  // even though there was no checkpoint to forget.
  EXPECT_EQ(reset->checkpoint_revision, 1u);
  EXPECT_EQ(reset->checkpoint_updated_at, kNow);
  EXPECT_EQ(record().checkpoint_revision, 1u);
}

TEST_F(DetectorCheckTest, AResetIsRefusedWhileAnythingOfTheTaskIsUnresolved) {
  open_with(TaskExecutionMode::recurring, TaskStatus::stopped);
  put_entry("t1", control_testing::run_entry("x1"));
  auto refused = run(scheduler().reset_checkpoint("t1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "task t1 has an unresolved execution; stop it before resetting checkpoint");
  // The entry is taken away so that the next refusal can come only from the pending activation.
  remove_entry("t1");

  TaskTriggerRuntimeState pending;
  pending.pending_activation = pending_of("e1");
  records_->set("t1", pending);
  refused = run(scheduler().reset_checkpoint("t1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "pending Activation Event must settle or be stopped before reset");

  // The activation is still pending at this point, yet the expected message is the one about the
  // lock, so the lock is tried before the trigger state is looked at.
  auto hold = run(acquire_task_control(*core(), "t1"));
  refused = run(scheduler().reset_checkpoint("t1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "task t1 is stopping or changing Trigger state; retry after it settles");
  EXPECT_EQ(record(), pending);
}

// ---- Trigger test runs ----

TEST_F(DetectorCheckTest, ATestRunAnswersTheRawResultSettlesItsClaimAndCommitsNothing) {
  open_with(TaskExecutionMode::recurring, TaskStatus::stopped);
  auto answer = ScriptedDetector::activate("e1");
  // A committed result would store this checkpoint and the event. Giving the answer both makes the
  // later check for no writes meaningful.
  answer.next_checkpoint = NextCheckpoint::replace(object_of("cursor", 3));
  detector().answer(answer);
  auto claimed = run(claim_detector_invocation(*core(), "t1"));
  ASSERT_TRUE(claimed.has_value());
  task_trigger::DetectorRunRequest request;
  request.task_id = "t1";
  request.cause = DetectorInvocationCause::test;
  // The guard takes responsibility for the claim and is then moved into the run, which must
  // release it by the time it answers.
  ExecutionClaimGuard claim(core(), "t1", claimed->invocation_id);
  // The copy reaches the same finished flag through a pointer, so the flag set during the run can
  // be read here afterwards.
  auto lifecycle = claimed->lifecycle;
  auto result = run(run_test_detector_claimed(core(), request, std::move(claim), lifecycle));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, answer);
  EXPECT_TRUE(lifecycle.finished->load());
  EXPECT_FALSE(entry("t1").has_value());
  EXPECT_EQ(records_->writes(), 0u);
  EXPECT_TRUE(events_named("task:trigger-checked").empty());
  // The state goes to checking and then back to null, so a listener sees the task as idle again
  // even though no trigger event is sent.
  EXPECT_EQ(events_named("cron:execution-state-changed"),
            (std::vector<std::string>{R"({"error":null,"state":"checking","taskId":"t1"})",
                                      R"({"error":null,"state":null,"taskId":"t1"})"}));
}

TEST(DetectorTestCheckpoint, AnExplicitCheckpointReplacesTheStoredOneAtRevisionZero) {
  TaskTriggerRuntimeState state;
  state.checkpoint = object_of("cursor", 5);
  state.checkpoint_revision = 8;
  state.checkpoint_updated_at = kNow;
  // Nothing given: the stored checkpoint is used together with its own revision and time.
  EXPECT_EQ(detector_test_checkpoint_snapshot(state, std::nullopt),
            (DetectorTestCheckpoint{state.checkpoint, 8, kNow}));
  // An optional that is itself given but empty means an explicit test with no checkpoint. That
  // differs from the nullopt above, and must not fall back to the stored one.
  EXPECT_EQ(detector_test_checkpoint_snapshot(state, std::optional<task_trigger::JsonObject>()),
            (DetectorTestCheckpoint{std::nullopt, 0, std::nullopt}));
  // A checkpoint given for the test was never stored, so it gets revision 0 and no time, even
  // though the stored one is at revision 8.
  EXPECT_EQ(detector_test_checkpoint_snapshot(state, object_of("cursor", 1)),
            (DetectorTestCheckpoint{object_of("cursor", 1), 0, std::nullopt}));
}

TEST(DetectorTriggerStatesFile, AWholeRecordIsWrittenToTheTasksFileAndReadBack) {
  ControlFixture fixture;
  fixture.open({control_testing::with_command_detector(control_task("t1", TaskStatus::stopped))});
  auto store = fixture.store_ptr();
  // The states ask this function for the store instead of holding it themselves. The lambda's own
  // shared pointer keeps the store alive for as long as they exist.
  auto states = detector_trigger_states([store] { return store; });
  TaskTriggerRuntimeState state;
  state.checkpoint = object_of("cursor", 2);
  state.checkpoint_revision = 5;
  state.check_count = 3;
  state.pending_activation = pending_of("e1");

  auto missing = fixture.run(states->read_state("t1"));
  ASSERT_TRUE(missing.has_value()) << missing.error();
  // A task that has never had a trigger file reads as a default state and not as an error, so a
  // first check needs no special case.
  EXPECT_EQ(*missing, TaskTriggerRuntimeState{});
  ASSERT_TRUE(fixture.run(states->write_state("t1", state)).has_value());
  EXPECT_TRUE(
      std::filesystem::exists(fixture.data_folder() / "tasks" / "t1" / "trigger-state.json"));
  auto read = fixture.run(states->read_state("t1"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, state);
  // The narrow view shows the same pending activation.
  auto view = fixture.run(states->read("t1"));
  ASSERT_TRUE(view.has_value());
  ASSERT_TRUE(view->pending_activation.has_value());
  EXPECT_EQ(view->pending_activation->event_id, "e1");

  // The id becomes part of a path, and this one would lead out of the tasks folder. It must be
  // refused before anything is written, with an error that names the offending field.
  auto refused = fixture.run(states->write_state("../x", state));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("taskId"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace quillop::task_scheduler

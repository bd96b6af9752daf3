/*
 * Checks how a task's single execution slot is claimed, changed, settled and released, and which
 * state events reach the interface on the way. A claim puts an entry under the task id in
 * core->executions and returns an execution id; settling, releasing and authorising then match
 * that id against the entry. A guard can end settled, transferred, moved from or dropped
 * unsettled, and the last of these does its work in a spawned task that a test has to wait for.
 * Events arrive only once store_app_handle has been called, so tests that look for them call it
 * first.
 */
#include "task_scheduler/executions.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "runtime/runtime.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_scheduler/scheduler_support.hpp"
#include "time/uuid.hpp"

namespace quillop::task_scheduler {
namespace {

using testing::SchedulerHarness;

constexpr std::string_view kStateEvent = "cron:execution-state-changed";

// Each test gets a new harness, so it starts with no entries and no events. Tests that loop over
// cases on this one harness must release t1 at the end of a round, or the next claim is refused.
class ExecutionsTest : public ::testing::Test {
 protected:
  // The reference is good only while the harness keeps the core alive. Coroutines that need a
  // share of their own are given harness.core() instead.
  SchedulerCore const& core() { return *harness.core(); }

  std::expected<std::string, std::string> claim(std::string const& task_id) {
    return harness.run(claim_execution_if_open(core(), task_id));
  }

  // Moves the task's entry to `state` with `error`, as a stop or a failed stop would.
  void set_entry(std::string const& task_id, TaskExecutionState state,
                 std::optional<std::string> error = {}, bool canceled = true) {
    // The values come in as parameters because a coroutine copies those into its frame, whereas
    // captures would stay in the lambda object.
    harness.run([](CoreRef core, std::string id, TaskExecutionState state,
                   std::optional<std::string> error,
                   bool canceled) -> boost::asio::awaitable<void> {
      auto guard = co_await core->executions->lock.write();
      // at() throws when the task has no entry, so a claim must come first; nothing is created
      // here. The canceled flag defaults to true, so a case that wants a live running or checking
      // entry has to pass false.
      auto& entry = core->executions->entries.at(id);
      entry.state = state;
      entry.error = std::move(error);
      entry.canceled = canceled;
    }(harness.core(), task_id, state, std::move(error), canceled));
  }

  // Returns a copy made under the read lock. Later changes don't show in it, so tests call this
  // again after each step they want to observe.
  std::optional<ActiveTaskExecution> entry(std::string const& task_id) {
    return harness.run(
        [](CoreRef core,
           std::string id) -> boost::asio::awaitable<std::optional<ActiveTaskExecution>> {
          auto guard = co_await core->executions->lock.read();
          auto found = core->executions->entries.find(id);
          if (found == core->executions->entries.end()) co_return std::nullopt;
          co_return found->second;
        }(harness.core(), task_id));
  }

  bool authorized(std::string const& task_id, std::string const& execution_id) {
    return harness.run(execution_is_authorized(core(), task_id, execution_id));
  }

  // Gives the payloads as JSON text, so comparisons with them cover key order and explicit nulls
  // too.
  std::vector<std::string> state_events() { return harness.events().payload_texts(kStateEvent); }

  // Waits until no task runs on the runtime: a cleanup that a guard spawned has then ended.
  bool quiesce() {
    // Needed before checking that something did not happen: right after a guard's drop, an
    // unwanted cleanup might not have run yet and the check would pass too early.
    return test_support::eventually([&] { return harness.runtime().live_task_count() == 0; });
  }

  // Counts all state events since the harness began or was last cleared, not just new ones. A test
  // that has already seen one event waits for two to catch the next.
  bool wait_for_state_events(std::size_t count) {
    return test_support::eventually([&] { return state_events().size() >= count; });
  }

  SchedulerHarness harness;
};

TEST_F(ExecutionsTest, AClaimRegistersARunningEntryWithAFreshVersionFourId) {
  auto first = claim("t1");
  auto second = claim("t2");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  for (auto const& id : {*first, *second}) {
    EXPECT_TRUE(time::is_hyphenated_uuid(id)) << id;
    // 32 hex digits and 4 hyphens make 36 characters.
    EXPECT_EQ(id.size(), 36u);
    auto parsed = time::Uuid::parse(id);
    // Stops the test here on a failed parse, since the next lines dereference the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->version(), 4);
    EXPECT_EQ(parsed->to_string(), id);  // lower case
  }
  EXPECT_NE(*first, *second);
  auto registered = entry("t1");
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->execution_id, *first);
  EXPECT_EQ(registered->state, TaskExecutionState::running);
  EXPECT_FALSE(registered->canceled);
  EXPECT_FALSE(registered->error.has_value());
  EXPECT_FALSE(registered->session_id.has_value());
  EXPECT_FALSE(registered->detector.has_value());
  // The claim itself tells the interface nothing.
  EXPECT_TRUE(harness.events().all().empty());
}

TEST_F(ExecutionsTest, ADetectorClaimRegistersACheckingEntryWithItsLifecycle) {
  DetectorExecutionLifecycle lifecycle;
  // Unlike a plain claim, which leaves detector empty, this one stores the caller's lifecycle in
  // the entry. Both kinds share the one slot per task.
  auto claimed = harness.run(claim_detector_invocation(core(), "t1", lifecycle));
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  auto registered = entry("t1");
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->state, TaskExecutionState::checking);
  ASSERT_TRUE(registered->detector.has_value());
  EXPECT_EQ(registered->detector->cancel_requested, lifecycle.cancel_requested);
  EXPECT_TRUE(time::is_hyphenated_uuid(registered->execution_id));
  // A run cannot register beside the check.
  EXPECT_EQ(claim("t1").error(), "task t1 is already executing");
}

TEST_F(ExecutionsTest, ClaimsAreRefusedWhileTheSlotIsTakenOrShutdownHasBegun) {
  struct Case {
    std::string name;
    std::optional<TaskExecutionState> existing;  // none: the task has no entry
    bool shutting_down;
    std::string error;
  };
  std::vector<Case> const cases{
      {"running entry", TaskExecutionState::running, false, "task t1 is already executing"},
      {"checking entry", TaskExecutionState::checking, false, "task t1 is already executing"},
      {"stopping entry", TaskExecutionState::stopping, false, "task t1 is already executing"},
      {"stop_failed entry", TaskExecutionState::stop_failed, false, "task t1 is already executing"},
      {"shutdown, no entry", std::nullopt, true, std::string(kShuttingDown)},
      {"shutdown before the taken slot", TaskExecutionState::running, true,
       std::string(kShuttingDown)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A harness per case, because the shutdown flag set in one round would otherwise refuse the
    // claims of the next.
    SchedulerHarness local;
    auto const& core = *local.core();
    std::optional<std::string> existing_id;
    if (c.existing) {
      auto claimed = local.run(claim_execution_if_open(core, "t1"));
      ASSERT_TRUE(claimed.has_value());
      existing_id = *claimed;
      local.run([](CoreRef core, TaskExecutionState state) -> boost::asio::awaitable<void> {
        auto guard = co_await core->executions->lock.write();
        core->executions->entries.at("t1").state = state;
      }(local.core(), *c.existing));
    }
    // Set only after the existing entry has been claimed, as shutdown would refuse that claim as
    // well. With both a taken slot and shutdown, the shutdown text must win.
    core.shutting_down->store(c.shutting_down);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The first attempt is a plain run, the second a detector check; both must be refused with
      // the same text.
      auto refused = attempt == 0 ? local.run(claim_execution_if_open(core, "t1"))
                                  : local.run(claim_detector_invocation(core, "t1", {}));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), c.error);
    }
    // A refused claim must leave the map as it was: one entry in its old state, or none.
    auto snapshot = local.run(executing_snapshot(core));
    EXPECT_EQ(snapshot.size(), c.existing ? 1u : 0u);
    if (c.existing) {
      EXPECT_EQ(snapshot.at("t1").state, *c.existing);
      auto projection = local.run(execution_projection(core, "t1"));
      ASSERT_TRUE(projection.has_value());
      // The state was changed here without touching canceled, so the old id stays authorised even
      // for a stopping or stop_failed entry. Authorisation follows the id and the flag, not the
      // state.
      EXPECT_TRUE(local.run(execution_is_authorized(core, "t1", *existing_id)));
    }
  }
}

TEST_F(ExecutionsTest, OfManySimultaneousClaimsExactlyOneWins) {
  constexpr int kClaims = 40;
  std::vector<runtime::JoinHandle<std::expected<std::string, std::string>>> handles;
  // All 40 claims are spawned before the first is joined, so they can compete for the slot. One
  // gets an id and the other 39 get the refusal.
  for (int i = 0; i < kClaims; ++i)
    handles.push_back(harness.runtime().spawn(claim_execution_if_open(core(), "t1")));
  int won = 0;
  std::string winner;
  for (auto& handle : handles) {
    auto joined = harness.run(handle.join());
    ASSERT_TRUE(joined.has_value());
    // Two results are nested: the outer one says whether the spawned task could be joined, the
    // inner one whether its claim won. Hence the double dereference for the id.
    if (joined->has_value()) {
      ++won;
      winner = **joined;
    } else {
      EXPECT_EQ(joined->error(), "task t1 is already executing");
    }
  }
  EXPECT_EQ(won, 1);
  ASSERT_TRUE(entry("t1").has_value());
  EXPECT_EQ(entry("t1")->execution_id, winner);
}

TEST_F(ExecutionsTest, TaskIdsThatDifferInCaseAreDifferentSlots) {
  ASSERT_TRUE(claim("Task").has_value());
  EXPECT_TRUE(claim("task").has_value());
  EXPECT_EQ(harness.run(executing_snapshot(core())).size(), 2u);
}

TEST_F(ExecutionsTest, SettlingRemovesTheEntryUnlessAStopOwnsIt) {
  struct Case {
    std::string name;
    TaskExecutionState state;
    std::optional<std::string> error;
    bool kept;
    std::string event;
  };
  std::vector<Case> const cases{
      {"running", TaskExecutionState::running, std::nullopt, false,
       R"({"error":null,"state":null,"taskId":"t1"})"},
      {"checking", TaskExecutionState::checking, std::nullopt, false,
       R"({"error":null,"state":null,"taskId":"t1"})"},
      {"stopping", TaskExecutionState::stopping, std::nullopt, true,
       R"({"error":null,"state":"stopping","taskId":"t1"})"},
      {"stop_failed", TaskExecutionState::stop_failed, std::string("busy"), true,
       R"({"error":"busy","state":"stop_failed","taskId":"t1"})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the events of the previous round, so that the comparison below sees exactly one.
    harness.events().clear();
    harness.store_app_handle();
    auto id = claim("t1");
    ASSERT_TRUE(id.has_value());
    // Only the two stop states get canceled set; running and checking stay live, as they would be
    // when a worker settles normally.
    set_entry(
        "t1", c.state, c.error,
        c.state == TaskExecutionState::stopping || c.state == TaskExecutionState::stop_failed);
    {
      // The inner block makes the guard's destructor run before the checks. Settling removes a
      // running or checking entry and reports a null state; a stopping or stop_failed entry stays
      // and is reported with its own state and error.
      ExecutionClaimGuard guard(harness.core(), "t1", *id);
      harness.run(guard.settle());
    }
    // A settled guard's drop does nothing more: no cleanup marks the kept entry.
    ASSERT_TRUE(quiesce());
    EXPECT_EQ(entry("t1").has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(entry("t1")->state, c.state);
    }
    EXPECT_EQ(state_events(), std::vector<std::string>{c.event});
    // Settling left this entry in place, so it is released by hand to free t1 for the next case.
    if (c.kept) harness.run(release_execution(core(), "t1", *id));
    ASSERT_FALSE(entry("t1").has_value());
  }
}

TEST_F(ExecutionsTest, ALateSettleOfAnOldClaimLeavesTheNewerEntryAlone) {
  harness.store_app_handle();
  auto old_id = claim("t1");
  ASSERT_TRUE(old_id.has_value());
  // Releasing and claiming again gives the same task two ids, of which only the second is live.
  // The guard below holds the first, so its settle must match nothing, though it still reports the
  // task's current state, running.
  harness.run(release_execution(core(), "t1", *old_id));
  auto new_id = claim("t1");
  ASSERT_TRUE(new_id.has_value());
  ExecutionClaimGuard old_guard(harness.core(), "t1", *old_id);
  harness.run(old_guard.settle());
  ASSERT_TRUE(entry("t1").has_value());
  EXPECT_EQ(entry("t1")->execution_id, *new_id);
  EXPECT_TRUE(authorized("t1", *new_id));
  EXPECT_EQ(state_events(),
            std::vector<std::string>{R"({"error":null,"state":"running","taskId":"t1"})"});
}

TEST_F(ExecutionsTest, ReleaseRemovesOnlyTheMatchingClaimInAnyState) {
  auto id = claim("t1");
  ASSERT_TRUE(id.has_value());
  set_entry("t1", TaskExecutionState::stop_failed, "not confirmed");
  // Both the task id and the execution id have to match. The first call has the wrong execution
  // and the second the wrong task, and neither removes anything; the third has both right and
  // works even on a stop_failed entry.
  harness.run(release_execution(core(), "t1", "another-execution"));
  ASSERT_TRUE(entry("t1").has_value());
  harness.run(release_execution(core(), "t2", *id));
  ASSERT_TRUE(entry("t1").has_value());
  harness.run(release_execution(core(), "t1", *id));
  EXPECT_FALSE(entry("t1").has_value());
  // Releasing tells the interface nothing; its callers do.
  harness.store_app_handle();
  // The handle is stored by now, so an event sent by the release would be recorded and fail the
  // check.
  auto again = claim("t1");
  harness.run(release_execution(core(), "t1", *again));
  EXPECT_TRUE(state_events().empty());
}

TEST_F(ExecutionsTest, AuthorisationNeedsTheTasksOwnUncanceledClaim) {
  struct Case {
    std::string name;
    std::optional<TaskExecutionState> state;  // none: entry released
    bool canceled;
    bool right_id;
    bool authorized;
  };
  // The flag decides even without a state change: an entry that is still running but canceled is
  // refused.
  std::vector<Case> const cases{
      {"running, own id", TaskExecutionState::running, false, true, true},
      {"checking, own id", TaskExecutionState::checking, false, true, true},
      {"running, wrong id", TaskExecutionState::running, false, false, false},
      {"stop begun", TaskExecutionState::stopping, true, true, false},
      {"stop failed", TaskExecutionState::stop_failed, true, true, false},
      {"canceled while running", TaskExecutionState::running, true, true, false},
      {"no entry", std::nullopt, false, true, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = claim("t1");
    ASSERT_TRUE(id.has_value());
    if (c.state)
      set_entry("t1", *c.state, std::nullopt, c.canceled);
    else
      harness.run(release_execution(core(), "t1", *id));
    EXPECT_EQ(
        authorized("t1", c.right_id ? *id : std::string("00000000-0000-4000-8000-000000000000")),
        c.authorized);
    // The controller is asked with the real id in every case, so right_id plays no part in what is
    // expected. In "running, wrong id" this answers true although the call above answers false.
    EXPECT_EQ(harness.run(harness.controller().authorize_dispatch("t1", *id)),
              c.state && !c.canceled);
    // Frees t1 for the next case. In the "no entry" case it was released already, and a second
    // release changes nothing.
    harness.run(release_execution(core(), "t1", *id));
  }
}

TEST_F(ExecutionsTest, AnUnsettledGuardMarksItsEntryStopFailedFromItsOwnTask) {
  harness.store_app_handle();
  auto id = claim("t1");
  ASSERT_TRUE(id.has_value());
  { ExecutionClaimGuard guard(harness.core(), "t1", *id); }
  // The guard's destructor cannot await the lock, so the marking happens in a task of its own. The
  // event is the signal that the entry can be read.
  ASSERT_TRUE(wait_for_state_events(1));
  auto marked = entry("t1");
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->state, TaskExecutionState::stop_failed);
  EXPECT_TRUE(marked->canceled);
  EXPECT_EQ(marked->error, std::string(kWorkerEndedUnsettled));
  EXPECT_EQ(
      state_events(),
      std::vector<std::string>{
          R"({"error":"Task execution worker ended before lifecycle settlement; stop it before rerunning","state":"stop_failed","taskId":"t1"})"});
  // A stop_failed entry still holds the slot, so no rerun can start, and its id no longer
  // authorises anything.
  EXPECT_EQ(claim("t1").error(), "task t1 is already executing");
  EXPECT_FALSE(authorized("t1", *id));
}

TEST_F(ExecutionsTest, AGuardDroppedByACancelledHolderStillMarksItsEntry) {
  harness.store_app_handle();
  auto id = claim("t1");
  ASSERT_TRUE(id.has_value());
  // No one notifies this, so the holder stays suspended and never reaches its settle.
  auto never = std::make_shared<runtime::Notify>();
  auto holding = std::make_shared<std::atomic<bool>>(false);
  auto holder = harness.runtime().spawn(
      [](CoreRef core, std::string id, std::shared_ptr<runtime::Notify> never,
         std::shared_ptr<std::atomic<bool>> holding) -> boost::asio::awaitable<void> {
        ExecutionClaimGuard guard(std::move(core), "t1", std::move(id));
        holding->store(true);
        co_await never->notified();
        co_await guard.settle();
      }(harness.core(), *id, never, holding));
  // The abort must wait until the guard exists. A holder aborted before it began would have no
  // guard to drop, and no event would come.
  ASSERT_TRUE(test_support::eventually([&] { return holding->load(); }));
  // Aborting ends the suspended coroutine and destroys the guard in its frame, which takes the
  // same path as an ordinary unsettled drop. The join then yields no value.
  holder.abort();
  auto joined = harness.run(holder.join());
  EXPECT_FALSE(joined.has_value());
  ASSERT_TRUE(wait_for_state_events(1));
  ASSERT_TRUE(entry("t1").has_value());
  EXPECT_EQ(entry("t1")->state, TaskExecutionState::stop_failed);
}

TEST_F(ExecutionsTest, AnUnsettledGuardWithoutItsEntryChangesNothingButReportsTheState) {
  harness.store_app_handle();
  auto old_id = claim("t1");
  ASSERT_TRUE(old_id.has_value());
  harness.run(release_execution(core(), "t1", *old_id));
  { ExecutionClaimGuard guard(harness.core(), "t1", *old_id); }
  // No entry matches the old id, so nothing is marked, but the event is still sent, with a null
  // state.
  ASSERT_TRUE(wait_for_state_events(1));
  EXPECT_EQ(state_events(),
            std::vector<std::string>{R"({"error":null,"state":null,"taskId":"t1"})"});
  EXPECT_FALSE(entry("t1").has_value());

  // Nor does it touch a newer claim of the same task.
  auto new_id = claim("t1");
  ASSERT_TRUE(new_id.has_value());
  { ExecutionClaimGuard guard(harness.core(), "t1", *old_id); }
  // The first event is still counted, so the second drop is done at a total of two. The newer
  // claim must remain running and authorised.
  ASSERT_TRUE(wait_for_state_events(2));
  EXPECT_EQ(entry("t1")->state, TaskExecutionState::running);
  EXPECT_TRUE(authorized("t1", *new_id));
}

TEST_F(ExecutionsTest, TransferredAndMovedFromGuardsDoNothing) {
  harness.store_app_handle();
  auto id = claim("t1");
  ASSERT_TRUE(id.has_value());
  {
    // The transfer disarms the guard: leaving the block neither removes nor marks the entry, and
    // the claim stays live for whoever takes it over.
    ExecutionClaimGuard guard(harness.core(), "t1", *id);
    guard.transfer();
  }
  // No cleanup ran: the entry is the claim's, untouched.
  ASSERT_TRUE(quiesce());
  EXPECT_TRUE(authorized("t1", *id));
  EXPECT_TRUE(state_events().empty());
  {
    ExecutionClaimGuard first(harness.core(), "t1", *id);
    // Both guards are destroyed at the end of the block. The single event is the one from the
    // settle, so neither the moved-from guard nor the settled one adds another.
    ExecutionClaimGuard second(std::move(first));
    harness.run(second.settle());
  }
  ASSERT_TRUE(quiesce());
  EXPECT_FALSE(entry("t1").has_value());
  EXPECT_EQ(state_events().size(), 1u);
}

TEST_F(ExecutionsTest, ProjectionsShowTheStateAndTheErrorOfEachEntry) {
  auto running = claim("run");
  auto failed = claim("failed");
  ASSERT_TRUE(running && failed);
  // Leaves canceled at its default of true. A projection compares only state and error, so the
  // flag does not show in the checks below.
  set_entry("failed", TaskExecutionState::stop_failed, "Task turn termination was not confirmed");
  EXPECT_TRUE(harness.run(is_executing(core(), "failed")));
  EXPECT_TRUE(harness.run(harness.controller().is_executing("run")));
  EXPECT_FALSE(harness.run(is_executing(core(), "none")));
  EXPECT_EQ(harness.run(execution_projection(core(), "run")),
            (TaskExecutionProjection{TaskExecutionState::running, std::nullopt}));
  EXPECT_EQ(harness.run(harness.controller().execution_projection("failed")),
            (TaskExecutionProjection{TaskExecutionState::stop_failed,
                                     "Task turn termination was not confirmed"}));
  // A task with no entry yields no projection at all, as opposed to one with an empty state.
  EXPECT_FALSE(harness.run(execution_projection(core(), "none")).has_value());
  auto snapshot = harness.run(harness.controller().executing_snapshot());
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot.at("run").state, TaskExecutionState::running);
  EXPECT_EQ(snapshot.at("failed").error, "Task turn termination was not confirmed");
}

TEST_F(ExecutionsTest, EventsGoThroughTheStoredHandleOnly) {
  auto id = claim("t1");
  ASSERT_TRUE(id.has_value());
  // An empty slot drops every event silently.
  harness.run(emit_execution_state_event(core(), "t1"));
  harness.run(
      emit_cron_ui_event(core(), "cron:scheduler-started", boost::json::object{{"taskId", "t1"}}));
  EXPECT_TRUE(harness.events().all().empty());

  harness.store_app_handle();
  harness.run(harness.controller().emit_execution_state("t1"));
  harness.run(
      emit_cron_ui_event(core(), "cron:execution-starting", boost::json::object{{"taskId", "t1"}}));
  // A name the interface cannot listen to fails to emit; that changes nothing.
  harness.run(emit_cron_ui_event(core(), "bad name!", boost::json::object{}));
  // Three events were emitted since the handle was stored, and two are expected because the bad
  // name is dropped. The two sent earlier must not turn up either: they were discarded, not
  // queued.
  auto events = harness.events().all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, kStateEvent);
  EXPECT_EQ(boost::json::serialize(events[0].payload),
            R"({"error":null,"state":"running","taskId":"t1"})");
  EXPECT_EQ(events[1].name, "cron:execution-starting");
  EXPECT_EQ(boost::json::serialize(events[1].payload), R"({"taskId":"t1"})");
}

TEST_F(ExecutionsTest, TryingTheControlLockNeverWaits) {
  // Kept in a variable so that the control stays taken. The guards obtained for t2 and T1 below
  // are temporaries and go at the end of their statements.
  auto held = harness.run(acquire_task_control(core(), "t1"));
  EXPECT_FALSE(harness.run(try_acquire_task_control(core(), "t1")).has_value());
  // Another task, and the same id in another case, are other locks.
  EXPECT_TRUE(harness.run(try_acquire_task_control(core(), "t2")).has_value());
  EXPECT_TRUE(harness.run(try_acquire_task_control(core(), "T1")).has_value());

  auto waiter = harness.runtime().spawn(acquire_task_control(core(), "t1"));
  // The waiter cannot get in while the guard lives; after the drop it does.
  EXPECT_FALSE(waiter.is_finished());
  { auto released = std::move(held); }
  // Moving the first guard into a short-lived local released the control, which lets the waiter
  // finish. Its result carries a guard of its own, so a further try on t1 fails until that one is
  // dropped too.
  auto second = harness.run(waiter.join());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->empty());
  EXPECT_FALSE(harness.run(try_acquire_task_control(core(), "t1")).has_value());
  { auto released = std::move(*second); }
  auto tried = harness.run(try_acquire_task_control(core(), "t1"));
  ASSERT_TRUE(tried.has_value());
  EXPECT_EQ(tried->size(), 1u);
}

TEST(SchedulerCoreTest, AMissingTriggerStateServiceBecomesTheIdleOne) {
  // The context is built with no trigger service, so the non-null pointer has to come from the
  // core's constructor.
  SchedulerCore core(SchedulerContext{});
  ASSERT_NE(core.context.triggers, nullptr);
}

// The memory batch records each session it dispatches to only while its own claim holds.
TEST_F(ExecutionsTest, ARunsSessionIsRecordedOnlyUnderItsOwnLiveClaim) {
  auto claimed = claim("t1");
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  auto record = [&](std::string task, std::string execution, std::string session) {
    return harness.run(record_execution_session(core(), std::move(task), std::move(execution),
                                                std::move(session)));
  };
  // A wrong execution id and a task without an entry are both refused, and neither may leave a
  // session behind.
  EXPECT_FALSE(record("t1", "another-execution", "s-0"));
  EXPECT_FALSE(record("t2", *claimed, "s-0"));
  EXPECT_FALSE(entry("t1")->session_id);
  EXPECT_TRUE(record("t1", *claimed, "s-1"));
  EXPECT_EQ(entry("t1")->session_id, std::optional<std::string>("s-1"));
  // This also sets canceled. The refused s-2 must not overwrite s-1, which stays on the entry
  // during the stop.
  set_entry("t1", TaskExecutionState::stopping);
  EXPECT_FALSE(record("t1", *claimed, "s-2"));
  EXPECT_EQ(entry("t1")->session_id, std::optional<std::string>("s-1"));
}

}  // namespace
}  // namespace quillop::task_scheduler

// The scheduler's trigger states read and change each task's "trigger-state.json" through
// the store, and a stop drops a stored activation only once it has succeeded.

#include "task_scheduler/detector_trigger_states.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/scratch.hpp"
#include "task_scheduler/scheduler_support.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::task_scheduler {
namespace {

using test_support::error_of;
using testing::SchedulerHarness;

// Everything but the event id is fixed, so payloads can be compared whole. The record stands as it
// does before a bind: delivery is pending and queue_id is empty.
task_trigger::PendingTaskActivation stored_activation(std::string event_id) {
  return task_trigger::PendingTaskActivation{
      .event = {.id = std::move(event_id), .kind = "mail", .occurred_at = "2025-03-01T08:00:00Z"},
      .handoff = {.summary = "New mail", .text = "body", .data = std::nullopt},
      .reason = {.code = "new-mail", .message = "one message"},
      .invocation_cause = DetectorInvocationCause::check_now,
      .detected_at = 1700000000000,
      .task_updated_at = 1690000000000,
      .delivery_state = task_trigger::TaskActivationDeliveryState::pending,
      .queue_id = std::nullopt,
  };
}

class DetectorTriggerStatesTest : public ::testing::Test {
 protected:
  // Writes the task before opening the store, then hands over a callable that fetches the store
  // instead of the store itself. The callable captures this, so states_ is usable only while the
  // fixture lives.
  DetectorTriggerStatesTest() {
    harness_.write_tasks({testing::with_command_detector(testing::running_task("t1"))});
    harness_.open_store();
    states_ = detector_trigger_states([this] { return harness_.store(); });
  }

  std::filesystem::path path() const {
    return harness_.data_folder() / "tasks" / "t1" / "trigger-state.json";
  }
  void put(task_trigger::TaskTriggerRuntimeState const& state) const {
    ASSERT_TRUE(task_trigger::write_trigger_state(path(), state).has_value());
  }
  // Reads the file past the trigger states under test, so it shows what reached the disk. ASSERT
  // macros need a void function, hence EXPECT_TRUE with an empty state as fallback.
  task_trigger::TaskTriggerRuntimeState stored() const {
    auto state = task_trigger::read_trigger_state(path());
    EXPECT_TRUE(state.has_value()) << error_of(state);
    return state.value_or(task_trigger::TaskTriggerRuntimeState{});
  }

  SchedulerHarness harness_;
  std::shared_ptr<TriggerStates> states_;
};

TEST_F(DetectorTriggerStatesTest, reads_the_pending_activation_and_back_off_of_the_file) {
  // With no file yet, a read succeeds with an empty state and must not create the file as a side
  // effect.
  auto empty = harness_.run(states_->read("t1"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_FALSE(empty->pending_activation.has_value());
  EXPECT_FALSE(empty->backoff_until.has_value());
  EXPECT_FALSE(std::filesystem::exists(path()));

  task_trigger::TaskTriggerRuntimeState state;
  state.backoff_until = 1700000300000;
  state.pending_activation = stored_activation("e1");
  // A binding made earlier has to come through the read. The payload check further down compares
  // text, so key order counts, and the empty data must give no key in handoff.
  state.pending_activation->queue_id = "q0";
  put(state);
  auto read = harness_.run(states_->read("t1"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->backoff_until, 1700000300000);
  ASSERT_TRUE(read->pending_activation.has_value());
  EXPECT_EQ(read->pending_activation->event_id, "e1");
  EXPECT_EQ(read->pending_activation->invocation_cause, DetectorInvocationCause::check_now);
  EXPECT_EQ(read->pending_activation->queue_id, "q0");
  // The turn carries the event, hand-off, reason and detection time, nothing else.
  EXPECT_EQ(
      json::serialize(read->pending_activation->payload),
      R"({"detectedAt":1700000000000,"event":{"id":"e1","kind":"mail","occurredAt":"2025-03-01T08:00:00Z"},)"
      R"("handoff":{"summary":"New mail","text":"body"},"reason":{"code":"new-mail","message":"one message"}})");
}

TEST_F(DetectorTriggerStatesTest, binds_settles_and_cancels_in_the_file) {
  task_trigger::TaskTriggerRuntimeState state;
  state.pending_activation = stored_activation("e1");
  put(state);

  // The answer carries the execution id as queue_id, while the file shows delivery moved from
  // pending to dispatching. A second bind for exec-2 is refused and names the holder, exec-1.
  auto bound = harness_.run(states_->bind_pending("t1", "e1", "exec-1"));
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_EQ(bound->queue_id, "exec-1");
  EXPECT_EQ(stored().pending_activation->delivery_state,
            task_trigger::TaskActivationDeliveryState::dispatching);
  EXPECT_EQ(error_of(harness_.run(states_->bind_pending("t1", "e1", "exec-2"))),
            "pending Activation Event is already bound to queueId exec-1");

  // A settle has to name the stored event. With another id it is refused; with e1 it removes the
  // activation and records e1 among the recent ids.
  EXPECT_EQ(error_of(harness_.run(states_->settle_pending("t1", "other"))),
            "pending Activation Event id mismatch: expected e1, got other");
  ASSERT_TRUE(harness_.run(states_->settle_pending("t1", "e1")).has_value());
  auto const settled = stored();
  EXPECT_FALSE(settled.pending_activation.has_value());
  ASSERT_EQ(settled.recent_event_ids.size(), 1U);
  EXPECT_EQ(settled.recent_event_ids[0].id, "e1");
  EXPECT_EQ(settled.recent_event_ids[0].settled_at, harness_.now_ms().count());

  // The local state was never settled, so writing it back also wipes e1 from recent_event_ids. The
  // empty list after the cancel therefore shows that cancelling, unlike settling, records no id.
  state.pending_activation = stored_activation("e2");
  put(state);
  ASSERT_TRUE(harness_.run(states_->cancel_pending("t1")).has_value());
  EXPECT_FALSE(stored().pending_activation.has_value());
  EXPECT_TRUE(stored().recent_event_ids.empty());
}

TEST_F(DetectorTriggerStatesTest, passes_the_store_errors_on_and_answers_without_a_store) {
  std::filesystem::create_directories(path().parent_path());
  // A lone brace is incomplete JSON. Only the start of the message is checked for the read, but
  // the cancel must return exactly the same text.
  test_support::write_file(path(), "{");
  auto const damaged = error_of(harness_.run(states_->read("t1")));
  EXPECT_TRUE(damaged.starts_with("parse " + path().string() + ": ")) << damaged;
  EXPECT_EQ(error_of(harness_.run(states_->cancel_pending("t1"))), damaged);
  EXPECT_EQ(error_of(harness_.run(states_->read("../x"))), "taskId may not start with '.'");

  // The callable may yield a null store; all four operations then answer with
  // kStoreNotInitialized.
  auto const storeless =
      detector_trigger_states([] { return std::shared_ptr<task_store::TaskStore>(); });
  std::string const unavailable(kStoreNotInitialized);
  EXPECT_EQ(error_of(harness_.run(storeless->read("t1"))), unavailable);
  EXPECT_EQ(error_of(harness_.run(storeless->bind_pending("t1", "e", "q"))), unavailable);
  EXPECT_EQ(error_of(harness_.run(storeless->settle_pending("t1", "e"))), unavailable);
  EXPECT_EQ(error_of(harness_.run(storeless->cancel_pending("t1"))), unavailable);
}

TEST(DetectorTriggerStatesStop, only_the_stop_command_drops_the_stored_activation) {
  SchedulerHarness harness;
  harness.write_tasks({testing::with_command_detector(testing::running_task("t1"))});
  harness.open_store();
  harness.set_triggers(detector_trigger_states([&harness] { return harness.store(); }));
  auto const path = harness.data_folder() / "tasks" / "t1" / "trigger-state.json";
  task_trigger::TaskTriggerRuntimeState state;
  state.pending_activation = stored_activation("e1");
  ASSERT_TRUE(task_trigger::write_trigger_state(path, state).has_value());

  // Takes the task's control itself and keeps it in the coroutine frame until the stop has
  // returned. Core and scheduler are parameters, not captures, so the frame owns them across
  // suspensions.
  auto held = [](CoreRef core, std::shared_ptr<TaskSchedulerController> scheduler)
      -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto control = co_await acquire_task_control(*core, "t1");
    co_return co_await scheduler->stop_with_control_held("t1", control);
  };
  auto& controller = harness.controller();
  // This stop succeeds and yet leaves e1 in the file, so the removal seen after controller.stop
  // belongs to that command and not to stopping as such.
  ASSERT_TRUE(harness.run(held(harness.core(), controller.shared_from_this())).has_value());
  EXPECT_TRUE(task_trigger::read_trigger_state(path)->pending_activation.has_value());

  ASSERT_TRUE(harness.run(controller.stop("t1")).has_value());
  EXPECT_FALSE(task_trigger::read_trigger_state(path)->pending_activation.has_value());
}

}  // namespace
}  // namespace quillop::task_scheduler

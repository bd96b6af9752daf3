/*
 * Runs a command detector once as a test, either a stored task's own or one given as a
 * specification. Both entry points refuse with a coded failure until every precondition holds,
 * then claim an invocation and hand it to start_and_wait, which runs it on a separate runtime
 * task. The control lock, where one is taken, spans the checks, the claim and the spawn, and is
 * dropped before the wait. The cancel flag is shared between the waiting caller and the run, so a
 * caller that goes away can end it.
 */
#include "task_scheduler/trigger_test.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <utility>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "task_center/trigger_validation.hpp"
#include "task_scheduler/check_now.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/detector_check.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {

namespace {

using task_trigger::DetectorRunResult;

// Sets the invocation's cancel flag unless disarmed: the waiting caller went away, or the run
// task failed, and the detector must not run on to its time-out for nobody.
class CancelUnlessDisarmed {
 public:
  explicit CancelUnlessDisarmed(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  // A copy would hold the same flag and set it on its own destruction, even after the first guard
  // was disarmed.
  CancelUnlessDisarmed(CancelUnlessDisarmed const&) = delete;
  CancelUnlessDisarmed& operator=(CancelUnlessDisarmed const&) = delete;
  ~CancelUnlessDisarmed() {
    if (flag_) flag_->store(true);
  }
  // Lets go of this guard's reference without writing the flag; the destructor then finds it null
  // and does nothing.
  void disarm() { flag_.reset(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

bool is_always(task_center::TaskTrigger const& trigger) {
  return std::holds_alternative<task_center::AlwaysDetector>(trigger.detector);
}

// The claimed run, on a task of its own so that the caller can let go of the control lock
// while it runs; the caller waits here with the cancel guard armed.
boost::asio::awaitable<DetectorRunResult> start_and_wait(CoreRef core,
                                                         task_trigger::DetectorRunRequest request,
                                                         DetectorInvocation invocation,
                                                         std::optional<LifecycleGuard>& control,
                                                         std::string_view failed_prefix) {
  // Armed before the spawn, so there is no moment at which the run exists and an abandoned wait
  // would leave it uncancelled.
  CancelUnlessDisarmed cancel(invocation.lifecycle.cancel_requested);
  // Moved into the run's coroutine below, so the claim lives as long as the run and not as long as
  // this wait; a caller that leaves early does not free it under a running detector.
  ExecutionClaimGuard claim(core, request.task_id, invocation.invocation_id);
  auto body =
      run_test_detector_claimed(core, std::move(request), std::move(claim), invocation.lifecycle);
  auto worker = core->runtime().spawn(std::move(body));
  // Only after the spawn, when the run already owns its claim. This empties the caller's own
  // optional, so the lock is free during the wait; for a specification without an owner task it
  // was empty all along.
  control.reset();
  auto joined = co_await worker.join();
  // The run task itself failed, which differs from a detector that reports an error. The guard is
  // still armed on this return, so the flag is set as well.
  if (!joined)
    co_return std::unexpected(task_trigger::failure(
        std::string(kDetectorWorkerFailed), std::string(failed_prefix) + joined.error().message, 0,
        std::nullopt, core->clock()));
  // The run has ended and its result is in hand, be it a success or a detector failure, so there
  // is nothing left to cancel.
  cancel.disarm();
  co_return std::move(*joined);
}

}  // namespace

boost::asio::awaitable<DetectorRunResult> TaskSchedulerController::test_trigger(
    std::string task_id, CheckpointOverride checkpoint_override) {
  auto const refuse = [this](std::string_view code, std::string message) -> DetectorRunResult {
    return std::unexpected(task_trigger::failure(std::string(code), std::move(message), 0,
                                                 std::nullopt, core_->clock()));
  };
  // Does not queue behind another holder: a task whose control lock is taken is refused as busy at
  // once. Holding the lock from here keeps the checks and the claim in one critical section.
  auto control = co_await try_acquire_task_control(*core_, task_id);
  if (!control) co_return refuse(kDetectorBusy, "task " + task_id + " is busy");
  auto store = core_->store();
  if (!store) co_return refuse(kTaskStoreUnavailable, std::string(kStoreNotInitialized));
  auto task = co_await store->get(task_id);
  if (!task) co_return refuse(kTaskNotFound, "task not found: " + task_id);
  if (task->deleted) co_return refuse(kTaskDeleted, "task " + task_id + " is deleted");
  auto trigger = task_store::effective_trigger(*task);
  if (is_always(trigger)) co_return refuse(kDetectorNotCommand, "test requires a command Detector");
  auto state = co_await core_->triggers().read_state(task_id);
  if (!state) co_return refuse(kTriggerStateReadFailed, std::move(state).error());
  auto app = co_await core_->app_handle->copy();
  if (!app) co_return refuse(kSchedulerUnavailable, "task scheduler app handle is unavailable");

  // The run gets its checkpoint, revision and update time from this one snapshot, so the three fit
  // together, with the caller's override already taken into account.
  auto snapshot = detector_test_checkpoint_snapshot(*state, checkpoint_override);
  task_trigger::DetectorRunRequest request{.task_id = task_id,
                                           .workspace_path = task->workspace_path,
                                           .trigger = std::move(trigger),
                                           .cause = task_trigger::DetectorInvocationCause::test,
                                           .scheduled_at = std::nullopt,
                                           .checkpoint = std::move(snapshot.checkpoint),
                                           .checkpoint_revision = snapshot.checkpoint_revision,
                                           .checkpoint_updated_at = snapshot.checkpoint_updated_at};
  // Claimed last, so the refusals above have no claim to undo. The id is known only now, which is
  // why the request is completed afterwards.
  auto claimed = co_await claim_detector_invocation(*core_, task_id);
  if (!claimed) co_return refuse(kDetectorBusy, std::move(claimed).error());
  request.invocation_id = claimed->invocation_id;
  co_return co_await start_and_wait(core_, std::move(request), std::move(*claimed), control,
                                    "Detector test worker failed: ");
}

boost::asio::awaitable<DetectorRunResult> TaskSchedulerController::test_trigger_spec(
    TriggerSpecTest test) {
  auto const refuse = [this](std::string_view code, std::string message) -> DetectorRunResult {
    return std::unexpected(task_trigger::failure(std::string(code), std::move(message), 0,
                                                 std::nullopt, core_->clock()));
  };
  // The rules look at the file system (the program, the working folder).
  auto const validate = [trigger = test.trigger] {
    return task_center::validate_task_trigger(trigger);
  };
  auto valid = co_await core_->runtime().spawn_blocking(validate);
  if (!valid) co_return refuse(kDetectorSpecInvalid, std::move(valid).error());
  if (is_always(test.trigger))
    co_return refuse(kDetectorNotCommand, "test requires a command Detector");

  // Stays empty without an owner task, since there is then no stored task to lock or look up.
  std::optional<LifecycleGuard> control;
  if (test.owner_task_id) {
    auto const& owner = *test.owner_task_id;
    control = co_await try_acquire_task_control(*core_, owner);
    if (!control) co_return refuse(kDetectorBusy, "task " + owner + " is busy");
    auto store = core_->store();
    if (!store) co_return refuse(kTaskStoreUnavailable, std::string(kStoreNotInitialized));
    auto task = co_await store->get(owner);
    if (!task) co_return refuse(kTaskNotFound, "task not found: " + owner);
    if (task->deleted) co_return refuse(kTaskDeleted, "task " + owner + " is deleted");
  }
  auto app = co_await core_->app_handle->copy();
  if (!app) co_return refuse(kSchedulerUnavailable, "task scheduler app handle is unavailable");

  // With an owner, the test is claimed under the task's own id, the same key test_trigger uses.
  // Without one, the prefix and a new id form a separate key for this test.
  std::string key = test.owner_task_id ? *test.owner_task_id
                                       : std::string(kSpecTestKeyPrefix) + new_execution_id();
  // The checkpoint fields come from the caller; unlike test_trigger, this path does not read the
  // stored trigger state, even for an owner task.
  task_trigger::DetectorRunRequest request{.task_id = key,
                                           .workspace_path = std::move(test.workspace_path),
                                           .trigger = std::move(test.trigger),
                                           .cause = task_trigger::DetectorInvocationCause::test,
                                           .scheduled_at = std::nullopt,
                                           .checkpoint = std::move(test.checkpoint),
                                           .checkpoint_revision = test.checkpoint_revision,
                                           .checkpoint_updated_at = test.checkpoint_updated_at};
  auto claimed = co_await claim_detector_invocation(*core_, key);
  if (!claimed) co_return refuse(kDetectorUnavailable, std::move(claimed).error());
  request.invocation_id = claimed->invocation_id;
  co_return co_await start_and_wait(core_, std::move(request), std::move(*claimed), control,
                                    "Detector spec test worker failed: ");
}

}  // namespace quillop::task_scheduler

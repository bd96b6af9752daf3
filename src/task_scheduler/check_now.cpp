#include "task_scheduler/check_now.hpp"

#include <limits>
#include <utility>

#include <boost/json/object.hpp>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/schedule.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {

namespace {

using task_center::TaskStatus;
using task_trigger::DetectorInvocationCause;
using task_trigger::TaskTriggerRuntimeState;

template <class T>
std::expected<T, std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

std::string status_name(TaskStatus status) {
  return std::string(task_center::spelling(status));
}

// Check-now's worker, on a task of its own so that the command can let go of the control
// lock before the check asks for it again to commit.
boost::asio::awaitable<DetectorCheckResult> check_now_worker(
    CoreRef core, std::string task_id, DetectorInvocation invocation,
    std::shared_ptr<runtime::Notify> loop_notify) {
  ExecutionClaimGuard guard(core, task_id, invocation.invocation_id);
  co_await emit_execution_state_event(*core, task_id);
  CommandCheckRequest request{.task_id = task_id,
                              .invocation_id = invocation.invocation_id,
                              .cause = DetectorInvocationCause::check_now,
                              .scheduled_at = std::nullopt,
                              .lifecycle = std::move(invocation.lifecycle),
                              .activation_run = ActivationRun::on_own_task,
                              .loop_notify = loop_notify};
  auto result = co_await run_command_check_claimed(core, std::move(request));
  if (result && result->claim_transferred) {
    guard.transfer();
    co_return result;
  }
  co_await guard.settle();
  if (loop_notify) loop_notify->notify_one();
  co_return result;
}

}  // namespace

boost::json::value to_json(TaskTriggerCheckNowResult const& result) {
  boost::json::object answer;
  if (result.outcome)
    answer["outcome"] = std::string(task_trigger::spelling(*result.outcome));
  else
    answer["outcome"] = nullptr;
  answer["state"] = task_trigger::trigger_state_value(result.state);
  return answer;
}

DetectorTestCheckpoint detector_test_checkpoint_snapshot(
    TaskTriggerRuntimeState const& state,
    std::optional<std::optional<task_trigger::JsonObject>> const& override_checkpoint) {
  if (override_checkpoint)
    return DetectorTestCheckpoint{.checkpoint = *override_checkpoint,
                                  .checkpoint_revision = 0,
                                  .checkpoint_updated_at = std::nullopt};
  return DetectorTestCheckpoint{.checkpoint = state.checkpoint,
                                .checkpoint_revision = state.checkpoint_revision,
                                .checkpoint_updated_at = state.checkpoint_updated_at};
}

boost::asio::awaitable<task_trigger::DetectorRunResult> run_test_detector_claimed(
    CoreRef core, task_trigger::DetectorRunRequest request, ExecutionClaimGuard claim,
    DetectorExecutionLifecycle lifecycle) {
  co_await emit_execution_state_event(*core, claim.task_id());
  auto result = co_await core->run_detector(std::move(request), lifecycle.cancel_requested);
  lifecycle.finish();
  co_await claim.settle();
  co_return result;
}

boost::asio::awaitable<std::expected<TaskTriggerCheckNowResult, std::string>>
TaskSchedulerController::check_now(std::string task_id) {
  using Result = std::expected<TaskTriggerCheckNowResult, std::string>;
  auto control = co_await try_acquire_task_control(*core_, task_id);
  if (!control)
    co_return refuse<TaskTriggerCheckNowResult>(
        "task " + task_id + " is stopping or changing scheduler state; retry after it settles");
  auto store = core_->store();
  if (!store) co_return refuse<TaskTriggerCheckNowResult>(std::string(kStoreNotInitialized));
  auto task = co_await store->get(task_id);
  if (!task) co_return refuse<TaskTriggerCheckNowResult>("task not found: " + task_id);
  if (task->deleted) co_return refuse<TaskTriggerCheckNowResult>("task " + task_id + " is deleted");
  if (!task_store::has_command_detector(*task))
    co_return refuse<TaskTriggerCheckNowResult>(
        "check-now requires a command Detector; use run-now for always");

  switch (task->status) {
    case TaskStatus::blocked:
    case TaskStatus::stopped:
      break;
    case TaskStatus::running:
      if (end_condition_reached(*task, core_->clock().system_now())) {
        task_store::TaskUpdateStatusInput input{
            .id = task_id,
            .status = TaskStatus::done,
            .actor = task_center::TransitionActor::system,
            .source = task_center::TransitionSource::end_condition,
            .message = std::string("Task end condition reached before check-now")};
        auto finished =
            co_await store->update_status_with_task_control_held(std::move(input), *control);
        if (!finished) co_return refuse<TaskTriggerCheckNowResult>(std::move(finished).error());
        co_return refuse<TaskTriggerCheckNowResult>(
            "task " + task_id + " has reached its end condition and was completed");
      }
      break;
    default:
      co_return refuse<TaskTriggerCheckNowResult>(
          "task " + task_id + " is " + status_name(task->status) +
          "; check-now supports running, stopped, or blocked tasks");
  }

  auto state = co_await core_->triggers().read_state(task_id);
  if (!state) co_return refuse<TaskTriggerCheckNowResult>(std::move(state).error());
  // Back-off is not consulted: asking for a check now is asking past it.
  if (state->pending_activation)
    co_return refuse<TaskTriggerCheckNowResult>(
        "check-now requires a fresh Detector invocation; settle or stop the pending Activation "
        "Event first");

  std::shared_ptr<runtime::Notify> loop_notify;
  {
    auto guard = co_await notifies_lock_.read();
    if (auto found = notifies_.find(task_id); found != notifies_.end()) loop_notify = found->second;
  }

  auto claimed = co_await claim_detector_invocation(*core_, task_id);
  if (!claimed) co_return refuse<TaskTriggerCheckNowResult>(std::move(claimed).error());

  auto body = check_now_worker(core_, task_id, std::move(*claimed), std::move(loop_notify));
  auto worker = core_->runtime().spawn(std::move(body));
  control.reset();
  auto joined = co_await worker.join();
  if (!joined)
    co_return refuse<TaskTriggerCheckNowResult>("check-now worker failed: " +
                                                joined.error().message);
  if (!*joined) co_return refuse<TaskTriggerCheckNowResult>(std::move(*joined).error());

  auto after = co_await core_->triggers().read_state(task_id);
  if (!after) co_return refuse<TaskTriggerCheckNowResult>(std::move(after).error());
  auto outcome = after->last_outcome;
  co_return Result(TaskTriggerCheckNowResult{.outcome = outcome, .state = std::move(*after)});
}

boost::asio::awaitable<std::expected<TaskTriggerRuntimeState, std::string>>
TaskSchedulerController::reset_checkpoint(std::string task_id) {
  auto control = co_await try_acquire_task_control(*core_, task_id);
  if (!control)
    co_return refuse<TaskTriggerRuntimeState>(
        "task " + task_id + " is stopping or changing Trigger state; retry after it settles");
  if (co_await task_scheduler::execution_projection(*core_, task_id))
    co_return refuse<TaskTriggerRuntimeState>(
        "task " + task_id + " has an unresolved execution; stop it before resetting checkpoint");
  auto store = core_->store();
  if (!store) co_return refuse<TaskTriggerRuntimeState>(std::string(kStoreNotInitialized));
  auto task = co_await store->get(task_id);
  if (!task) co_return refuse<TaskTriggerRuntimeState>("task not found: " + task_id);
  if (task->deleted) co_return refuse<TaskTriggerRuntimeState>("task " + task_id + " is deleted");
  if (!task_store::has_command_detector(*task))
    co_return refuse<TaskTriggerRuntimeState>(
        std::string("reset-checkpoint requires a command Detector"));

  auto state = co_await core_->triggers().read_state(task_id);
  if (!state) co_return refuse<TaskTriggerRuntimeState>(std::move(state).error());
  if (state->pending_activation)
    co_return refuse<TaskTriggerRuntimeState>(
        std::string("pending Activation Event must settle or be stopped before reset"));
  if (auto writable = store->ensure_writable(); !writable)
    co_return refuse<TaskTriggerRuntimeState>(std::move(writable).error());

  auto current = co_await core_->triggers().read_state(task_id);
  if (!current) co_return refuse<TaskTriggerRuntimeState>(std::move(current).error());
  current->checkpoint.reset();
  if (current->checkpoint_revision != std::numeric_limits<std::uint64_t>::max())
    ++current->checkpoint_revision;
  current->checkpoint_updated_at = core_->clock().system_now().count();
  auto written = co_await core_->triggers().write_state(task_id, *current);
  if (!written) co_return refuse<TaskTriggerRuntimeState>(std::move(written).error());
  co_return std::move(*current);
}

}  // namespace quillop::task_scheduler

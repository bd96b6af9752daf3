// Run now: one manual run, outside the schedule, answered as soon as the run holds the task's
// slot and its session. The control lock is only tried, so a run now never queues behind a
// stop or a commit of the same task; it refuses and the caller tries again.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "task_center/task_enums.hpp"
#include "task_scheduler/claimed_run.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/reservation.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {

namespace {

using task_center::TaskStatus;

// Holds a claim from its registration to the hand-over as plain ids. A call abandoned in that
// stretch (its caller went away while the reservation waited for a session) gives the slot
// back from a detached task, since a destructor cannot wait.
boost::asio::awaitable<void> release_abandoned(CoreRef core, std::string task_id,
                                               std::string execution_id) {
  co_await release_execution(*core, std::move(task_id), std::move(execution_id));
}

class ClaimReleaseOnAbandon {
 public:
  ClaimReleaseOnAbandon(CoreRef core, std::string task_id, std::string execution_id)
      : core_(std::move(core)),
        task_id_(std::move(task_id)),
        execution_id_(std::move(execution_id)) {}
  ClaimReleaseOnAbandon(ClaimReleaseOnAbandon const&) = delete;
  ClaimReleaseOnAbandon& operator=(ClaimReleaseOnAbandon const&) = delete;
  ~ClaimReleaseOnAbandon() {
    if (!core_) return;
    auto& runtime = core_->runtime();
    runtime
        .spawn(release_abandoned(std::move(core_), std::move(task_id_), std::move(execution_id_)))
        .detach();
  }

  // The claim was given back explicitly, or the worker owns it now.
  void disarm() { core_.reset(); }

 private:
  CoreRef core_;
  std::string task_id_;
  std::string execution_id_;
};

std::uint32_t attempt_ordinal(std::uint32_t execution_count) {
  if (execution_count == std::numeric_limits<std::uint32_t>::max()) return execution_count;
  return execution_count + 1;
}

boost::asio::awaitable<void> run_now_worker(CoreRef core, std::string task_id,
                                            std::string execution_id,
                                            ReservedExecutionSession reservation) {
  ExecutionClaimGuard guard(core, task_id, execution_id);
  auto result = co_await run_one_claimed(core, std::nullopt, std::move(reservation), task_id,
                                         execution_id, true);
  if (!result)
    log::unified_log(log::LogLevel::error, "[task-scheduler] immediate run failed task=" + task_id +
                                               ": " + result.error());
  co_await guard.settle();
}

}  // namespace

boost::asio::awaitable<std::expected<TaskRunNowResult, std::string>>
TaskSchedulerController::trigger_now(std::string task_id) {
  auto store = core_->store();
  if (!store) co_return std::unexpected(std::string(kStoreNotInitialized));
  co_return co_await trigger_now_with_store(std::move(store), std::move(task_id));
}

boost::asio::awaitable<std::expected<TaskRunNowResult, std::string>>
TaskSchedulerController::trigger_now_with_store(std::shared_ptr<task_store::TaskStore> store,
                                                std::string task_id) {
  using Result = std::expected<TaskRunNowResult, std::string>;
  auto refuse = [](std::string text) -> Result { return std::unexpected(std::move(text)); };

  auto control = co_await try_acquire_task_control(*core_, task_id);
  if (!control)
    co_return refuse("task " + task_id +
                     " is stopping or changing scheduler state; retry after it settles");

  auto task = co_await store->get(task_id);
  if (!task) co_return refuse("task not found: " + task_id);
  if (task->deleted) co_return refuse("task " + task_id + " is deleted");
  if (task->status != TaskStatus::running && task->status != TaskStatus::stopped)
    co_return refuse("task " + task_id + " is " + std::string(task_center::spelling(task->status)) +
                     "; run-now only supports running or stopped tasks");

  if (task_store::has_command_detector(*task)) {
    auto state = co_await core_->triggers().read(task_id);
    if (!state) co_return refuse(std::move(state.error()));
    if (state->pending_activation)
      co_return refuse(
          "run-now is unavailable while an Activation Event is pending; wait for it to settle or "
          "stop the Task");
  }

  auto app = co_await core_->app_handle->copy();
  if (!app) co_return refuse(std::string(kAppHandleUnavailable));
  app.reset();

  auto claimed = co_await claim_execution_if_open(*core_, task_id);
  if (!claimed) co_return refuse(std::move(claimed.error()));
  auto const execution_id = std::move(*claimed);
  ClaimReleaseOnAbandon claim(core_, task_id, execution_id);

  auto reserved = co_await reserve_claimed_execution_session(core_, *store, *task, execution_id);
  if (!reserved || !*reserved) {
    claim.disarm();
    co_await release_execution(*core_, task_id, execution_id);
    if (!reserved) co_return refuse(std::move(reserved.error()));
    co_return refuse("task " + task_id + " does not execute in a Session");
  }

  co_await emit_execution_state_event(*core_, task_id);
  TaskRunNowResult answer{.session_id = (*reserved)->session_id,
                          .attempt_ordinal = attempt_ordinal(task->execution_count)};
  control.reset();

  auto worker = run_now_worker(core_, task_id, execution_id, std::move(**reserved));
  core_->runtime().spawn(std::move(worker)).detach();
  claim.disarm();
  co_return answer;
}

}  // namespace quillop::task_scheduler

// A stored activation is the only record of a detector's decision until its run settles it,
// so every road here ends in exactly one of: settled without a run (its run already counted),
// waited for (its run is live), or bound and run once. The binding is written before the run
// starts; after a restart the same queue id is bound again instead of a fresh one.

#include <optional>
#include <string>
#include <utility>

#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "task_scheduler/claimed_run.hpp"
#include "task_scheduler/pending_activation.hpp"
#include "task_scheduler/reservation.hpp"
#include "task_scheduler/scheduler_loop.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {

namespace {

using task_center::TaskStatus;

RunResult stop_result(bool stop) {
  return RunDisposition{.stop = stop};
}

// The claim of an activation's run: a fresh entry under the activation's queue id (or a new
// id), or the live entry that already carries that queue id.
struct ActivationClaim {
  std::string execution_id;
  bool adopted = false;
};

boost::asio::awaitable<std::expected<ActivationClaim, std::string>> claim_activation_execution(
    SchedulerCore const& core, std::string const& task_id,
    std::optional<std::string> const& queue_id) {
  auto guard = co_await core.executions->lock.write();
  if (core.shutting_down->load()) co_return std::unexpected(std::string(kShuttingDown));
  auto& entries = core.executions->entries;
  if (auto found = entries.find(task_id); found != entries.end()) {
    if (queue_id && *queue_id == found->second.execution_id)
      co_return ActivationClaim{.execution_id = *queue_id, .adopted = true};
    co_return std::unexpected("task " + task_id + " is already executing");
  }
  ActivationClaim claim{.execution_id = queue_id ? *queue_id : new_execution_id(),
                        .adopted = false};
  ActiveTaskExecution entry;
  entry.execution_id = claim.execution_id;
  entries.emplace(task_id, std::move(entry));
  co_return claim;
}

boost::asio::awaitable<RunResult> run_bound_activation(
    CoreRef core, PendingActivation activation, std::optional<ReservedExecutionSession> reservation,
    std::string task_id, std::string execution_id, bool check_now) {
  ExecutionClaimGuard guard(core, task_id, execution_id);
  auto result = co_await run_one_claimed(core, std::move(activation), std::move(reservation),
                                         task_id, execution_id, check_now);
  co_await guard.settle();
  co_return result;
}

boost::asio::awaitable<void> recover_check_now_activation(CoreRef core, task_center::Task task,
                                                          PendingActivation activation) {
  auto result = co_await dispatch_pending_activation(core, task, std::move(activation), true);
  if (!result)
    log::unified_log(log::LogLevel::error,
                     "[task-scheduler] check-now activation recovery failed task=" + task.id +
                         ": " + result.error());
}

// A failure of the block leaves the task as it was, running without a loop; it is logged.
boost::asio::awaitable<void> block_running_task(SchedulerCore const& core,
                                                task_center::Task const& task,
                                                std::string message) {
  if (task.status != TaskStatus::running) co_return;
  auto store = core.store();
  if (!store) co_return;
  auto blocked = co_await block_task(std::move(message), *store, task);
  log_failed_block(task.id, blocked);
}

}  // namespace

boost::asio::awaitable<RunResult> dispatch_pending_activation(CoreRef core,
                                                              task_center::Task const& task,
                                                              PendingActivation activation,
                                                              bool check_now) {
  std::string const task_id = task.id;
  auto acquired = co_await acquire_task_control(*core, task_id);
  std::optional<LifecycleGuard> control(std::move(acquired));

  auto store = core->store();
  if (!store) co_return std::unexpected(std::string(kStoreNotInitialized));
  auto current = co_await store->get(task_id);
  if (!current || current->deleted) co_return stop_result(true);
  if (!check_now && current->status != TaskStatus::running) co_return stop_result(true);

  auto state = co_await core->triggers().read(task_id);
  if (!state) co_return std::unexpected(std::move(state.error()));
  auto const& pending = state->pending_activation;
  if (!pending || pending->event_id != activation.event_id) co_return stop_result(false);

  if (current->last_activation_event_id &&
      *current->last_activation_event_id == pending->event_id) {
    auto settled = co_await core->triggers().settle_pending(task_id, pending->event_id);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    co_return stop_result(current->status != TaskStatus::running);
  }

  auto claimed = co_await claim_activation_execution(*core, task_id, pending->queue_id);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  auto const execution_id = claimed->execution_id;
  if (claimed->adopted) {
    control.reset();
    co_return stop_result(
        co_await wait_for_exact_execution_settlement(*core, task_id, execution_id));
  }

  auto bound = co_await core->triggers().bind_pending(task_id, pending->event_id, execution_id);
  if (!bound) {
    co_await release_execution(*core, task_id, execution_id);
    co_return std::unexpected(std::move(bound.error()));
  }
  // A refused reservation keeps the binding: the next dispatch binds the same queue id again.
  auto reserved = co_await reserve_claimed_execution_session(core, *store, *current, execution_id);
  if (!reserved) {
    co_await release_execution(*core, task_id, execution_id);
    co_return std::unexpected(std::move(reserved.error()));
  }

  co_await emit_execution_state_event(*core, task_id);
  control.reset();

  auto body = run_bound_activation(core, std::move(*bound), std::move(*reserved), task_id,
                                   execution_id, check_now);
  auto worker = core->runtime().spawn(std::move(body));
  auto joined = co_await worker.join();
  if (!joined)
    co_return std::unexpected("pending Activation Event worker failed: " + joined.error().message);
  co_return std::move(*joined);
}

boost::asio::awaitable<bool> wait_for_exact_execution_settlement(SchedulerCore const& core,
                                                                 std::string task_id,
                                                                 std::string execution_id) {
  for (;;) {
    if (core.shutting_down->load()) co_return true;
    {
      auto guard = co_await core.executions->lock.read();
      auto found = core.executions->entries.find(task_id);
      if (found == core.executions->entries.end() || found->second.execution_id != execution_id)
        co_return false;
    }
    co_await core.clock().sleep_for(core.timings().settlement_poll);
  }
}

boost::asio::awaitable<bool> recover_activation_at_startup(CoreRef core,
                                                           task_center::Task const& task) {
  auto state = co_await core->triggers().read(task.id);
  if (!state) {
    log::unified_log(log::LogLevel::error,
                     "[task-scheduler] failed to read trigger recovery state task=" + task.id +
                         ": " + state.error());
    co_await block_running_task(*core, task,
                                "Trigger recovery state is unreadable: " + state.error());
    co_return false;
  }
  auto const& pending = state->pending_activation;
  if (!pending) co_return true;

  if (task.last_activation_event_id && *task.last_activation_event_id == pending->event_id) {
    auto settled = co_await core->triggers().settle_pending(task.id, pending->event_id);
    if (!settled) {
      log::unified_log(log::LogLevel::error,
                       "[task-scheduler] failed to reconcile activation receipt task=" + task.id +
                           ": " + settled.error());
      co_await block_running_task(
          *core, task, "Activation Event recovery failed; retry required: " + settled.error());
      co_return false;
    }
    co_return true;
  }

  // A running task's activation is its loop's to dispatch once armed; a scheduled one of a
  // task that is not running waits in the file for the task to run again.
  bool const idle = task.status == TaskStatus::blocked || task.status == TaskStatus::stopped;
  if (!task.deleted && idle && pending->invocation_cause == DetectorInvocationCause::check_now) {
    auto recovery = recover_check_now_activation(core, task, *pending);
    core->runtime().spawn(std::move(recovery)).detach();
  }
  co_return true;
}

}  // namespace quillop::task_scheduler

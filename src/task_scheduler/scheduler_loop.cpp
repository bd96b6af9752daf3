/*
 * Drives one running task until its loop has reason to end, and writes the status changes that end
 * a task. run_scheduler_loop starts over from the stored task on each pass: a pending activation
 * goes first, then the end conditions, then the wait for the due time. due_time_work then takes
 * the task-control lock and picks the path for the task's detector; the slot it claims passes to a
 * spawned worker through PendingHandOff, and the lock is freed before that worker is awaited. Most
 * failures become a "blocked" status, after which retry_running_scheduler_after_transition_failure
 * decides whether another pass follows.
 */
#include "task_scheduler/scheduler_loop.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "task_scheduler/claimed_run.hpp"
#include "task_scheduler/detector_check.hpp"
#include "task_scheduler/pending_activation.hpp"
#include "task_scheduler/reservation.hpp"
#include "task_scheduler/schedule.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {

namespace {

using std::chrono::milliseconds;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;

constexpr std::string_view kTestCannotOwnActivation =
    "test Detector invocation cannot own a pending Activation Event";

// A missing task counts as not running, so callers may dereference the optional after a true
// result. The deleted flag is tested apart from the status: a deleted task whose status still
// reads "running" is refused too.
bool is_running(std::optional<task_center::Task> const& task) {
  return task && !task->deleted && task->status == TaskStatus::running;
}

// Keeps the error and drops the updated task of a successful store change: the callers only need
// to know whether it went through.
std::expected<void, std::string> without_task(
    std::expected<task_center::Task, std::string> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

// Sleeps `duration` on the core's clock unless `wake` fires first: true when it did.
boost::asio::awaitable<bool> sleep_or_wake(SchedulerCore const& core, milliseconds duration,
                                           runtime::Notify& wake) {
  // The deadline is built on now(), whereas due times are epoch milliseconds and are compared with
  // system_now(). Pass a length of time here, not a due time.
  auto& clock = core.clock();
  co_return co_await clock.sleep_until_or_notified(clock.now() + duration, wake);
}

// The next slice of a wait towards `due_ms`: the remaining whole seconds, between the
// shortest and the longest slice.
milliseconds wait_slice(Timings const& timings, milliseconds remaining) {
  // With slices of 1 to 30 s, 90.4 s left gives 90 and is cut to 30 s, 12.7 s gives 12 s, and the
  // 0.7 s then left rounds down to 0 and is raised to 1 s. The last slice can therefore end a
  // little after the due time, but a wait never shrinks to zero and spins.
  auto const whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
  return std::clamp(milliseconds(whole_seconds), timings.shortest_wait_slice,
                    timings.longest_wait_slice);
}

// A status change the loop asks for runs on a task of its own. Taking the task out of
// "running" stops it through the scheduler, and that stop aborts this very loop: inside the
// loop, the abort would cut the change short at its next wait (the stop's detector wait or
// "/task/stop" exchange, the events after it). Aborting the loop ends only the wait here.
boost::asio::awaitable<std::expected<void, std::string>> change_status_apart(
    SchedulerCore const& core, std::shared_ptr<task_store::TaskStore> store,
    task_store::TaskUpdateStatusInput input) {
  // The lambda captures nothing and takes its inputs by value: they are moved into the coroutine's
  // own frame, so the change can go on after an abort has destroyed this function's frame and the
  // lambda with it.
  auto change = [](std::shared_ptr<task_store::TaskStore> store,
                   task_store::TaskUpdateStatusInput input)
      -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return without_task(co_await store->update_status(std::move(input)));
  };
  auto handle = core.runtime().spawn(change(std::move(store), std::move(input)));
  auto joined = co_await handle.join();
  // Two layers can fail: the outer one when the spawned task itself did not finish normally, the
  // inner one when the store refused the change. Both reach the caller as one plain error.
  if (!joined) co_return std::unexpected("task status change failed: " + joined.error().message);
  co_return std::move(*joined);
}

// Blocks the task with `message`, then decides whether the loop goes on.
boost::asio::awaitable<bool> block_and_decide(SchedulerCore const& core, std::string message,
                                              std::shared_ptr<task_store::TaskStore> const& store,
                                              task_center::Task const& task,
                                              runtime::Notify& wake) {
  task_store::TaskUpdateStatusInput input{.id = task.id,
                                          .status = TaskStatus::blocked,
                                          .actor = TransitionActor::system,
                                          .source = TransitionSource::scheduler,
                                          .message = std::move(message)};
  auto blocked = co_await change_status_apart(core, store, std::move(input));
  // False tells the loop to return, which is also the answer when the block succeeded. True comes
  // back only when the block failed and the task is still running, so that the next pass can try
  // again.
  co_return co_await retry_running_scheduler_after_transition_failure(core, std::move(blocked),
                                                                      *store, task.id, wake);
}

// A claim made by the loop and not yet owned by a spawned worker: released if the loop is
// dropped before the hand-off, so an aborted loop never leaves an entry nobody settles.
class PendingHandOff {
 public:
  // Build it right after a successful claim, before the next co_await: an abort during that wait
  // would otherwise leave the claim without an owner.
  PendingHandOff(CoreRef core, std::string task_id, std::string execution_id)
      : core_(std::move(core)),
        task_id_(std::move(task_id)),
        execution_id_(std::move(execution_id)) {}
  // Two copies would each release the same claim.
  PendingHandOff(PendingHandOff const&) = delete;
  PendingHandOff& operator=(PendingHandOff const&) = delete;
  ~PendingHandOff() {
    if (!core_) return;
    try {
      // A destructor cannot await, so the release runs as a detached task that holds its own
      // reference to the core.
      core_->runtime().spawn(release_and_report(core_, task_id_, execution_id_)).detach();
    } catch (...) {
      // A runtime that refuses new work is going away with the map.
    }
  }
  // Emptying core_ turns the destructor into a no-op. Call it after spawn() has returned: if
  // spawn() throws, the claim is still owned here and gets released.
  void handed_off() { core_.reset(); }
  // The claimant's own failure path: release now, no report (the caller reports).
  boost::asio::awaitable<void> release() {
    // core_ is emptied first, so the destructor does not release a second time. Call this at most
    // once and not after handed_off(): either one leaves core_ empty, and it is dereferenced
    // below.
    auto core = std::exchange(core_, nullptr);
    co_await release_execution(*core, task_id_, execution_id_);
  }

 private:
  // Static, with parameters by value, because it runs after the PendingHandOff that spawned it may
  // be gone.
  static boost::asio::awaitable<void> release_and_report(CoreRef core, std::string task_id,
                                                         std::string execution_id) {
    co_await release_execution(*core, task_id, execution_id);
    co_await emit_execution_state_event(*core, std::move(task_id));
  }

  CoreRef core_;
  std::string task_id_;
  std::string execution_id_;
};

boost::asio::awaitable<RunResult> always_detector_work(CoreRef core, task_store::TaskStore& store,
                                                       task_center::Task const& task,
                                                       std::optional<LifecycleGuard>& control) {
  auto claimed = co_await claim_execution_if_open(*core, task.id);
  if (!claimed) {
    log::unified_log(log::LogLevel::warn, "[task-scheduler] overlap skipped task=" + task.id);
    // The due time may still lie in the past on the next pass; without this pause the loop would
    // retry the occupied slot at once, over and over.
    co_await core->clock().sleep_for(core->timings().overlap_pause);
    co_return RunDisposition{false};
  }
  PendingHandOff pending(core, task.id, *claimed);
  auto reserved = co_await reserve_claimed_execution_session(core, store, task, *claimed);
  if (!reserved) {
    // Awaited rather than left to the destructor, so the slot is released before the error reaches
    // the loop, which then blocks the task.
    co_await pending.release();
    co_return std::unexpected(std::move(reserved).error());
  }
  co_await emit_execution_state_event(*core, task.id);
  // Claim and session are settled, so the task-control lock can go. TaskSchedulerController::stop
  // takes the same lock: held across the join below, it would make a stop wait for the very run it
  // wants to cancel. No co_await lies between this line and handed_off(), so an abort cannot cut
  // in while the claim changes owner.
  control.reset();
  auto run = core->runtime().spawn(run_one(core, task.id, *claimed, std::move(*reserved)));
  pending.handed_off();
  // Aborting the loop here only detaches the run: it settles its own claim.
  auto joined = co_await run.join();
  if (!joined) co_return std::unexpected("task execution worker failed: " + joined.error().message);
  co_return std::move(*joined);
}

boost::asio::awaitable<RunResult> command_detector_work(CoreRef core, task_center::Task const& task,
                                                        milliseconds due_ms,
                                                        std::optional<LifecycleGuard>& control) {
  auto state = co_await core->triggers().read(task.id);
  if (!state) co_return std::unexpected(std::move(state).error());
  // The loop read the trigger state before it slept, and a backoff may have been stored since.
  // Returning "go on" lets the next pass fold it into the due time.
  if (state->backoff_until && *state->backoff_until > core->clock().system_now().count())
    co_return RunDisposition{false};
  if (state->pending_activation) {
    if (state->pending_activation->invocation_cause == DetectorInvocationCause::test)
      co_return std::unexpected(std::string(kTestCannotOwnActivation));
    // A stored activation is dispatched in place of a new check, so this path claims no detector
    // slot here. The lock is dropped first, as on the other paths that wait for work.
    control.reset();
    co_return co_await dispatch_pending_activation(core, task,
                                                   std::move(*state->pending_activation), false);
  }
  auto claimed = co_await claim_detector_invocation(*core, task.id);
  if (!claimed) {
    log::unified_log(log::LogLevel::warn,
                     "[task-scheduler] detector overlap skipped task=" + task.id);
    co_await core->clock().sleep_for(core->timings().overlap_pause);
    co_return RunDisposition{false};
  }
  PendingHandOff pending(core, task.id, claimed->invocation_id);
  co_await emit_execution_state_event(*core, task.id);
  control.reset();
  auto check = core->runtime().spawn(run_scheduled_check(core, task.id, *claimed, due_ms.count()));
  pending.handed_off();
  // Aborting the loop here only detaches the check: it settles its own registration.
  auto joined = co_await check.join();
  if (!joined) co_return std::unexpected("Detector worker failed: " + joined.error().message);
  // The join succeeded, but the check itself may have failed; only after both tests is stop_loop
  // there to be read.
  if (!*joined) co_return std::unexpected(std::move(*joined).error());
  co_return RunDisposition{.stop = (*joined)->stop_loop};
}

// What the loop does once the task is due: under the task-control lock it re-reads the task,
// claims the slot and hands the work to a task of its own, whose end it then awaits.
boost::asio::awaitable<RunResult> due_time_work(CoreRef core, std::string const& task_id,
                                                milliseconds due_ms) {
  // Held in an optional so that the work functions, which get it by reference, can free the lock
  // early. If they return before doing so, it is freed when this frame ends.
  std::optional<LifecycleGuard> control = co_await acquire_task_control(*core, task_id);
  auto store = core->store();
  if (!store) co_return std::unexpected(std::string(kStoreNotInitialized));
  auto task = co_await store->get(task_id);
  // The task may have been stopped or deleted during the sleep or while waiting for the lock, so
  // the copy the loop holds is not enough to start work on.
  if (!is_running(task)) co_return RunDisposition{true};
  if (task_store::has_command_detector(*task))
    co_return co_await command_detector_work(core, *task, due_ms, control);
  co_return co_await always_detector_work(core, *store, *task, control);
}

}  // namespace

boost::asio::awaitable<void> run_scheduler_loop(CoreRef core, std::string task_id,
                                                std::shared_ptr<runtime::Notify> wake) {
  for (;;) {
    if (core->shutting_down->load(std::memory_order_acquire)) co_return;
    auto store = core->store();
    if (!store) co_return;
    auto task = co_await store->get(task_id);
    if (!is_running(task)) co_return;
    bool const command_detector = task_store::has_command_detector(*task);

    if (command_detector) {
      auto state = co_await core->triggers().read(task_id);
      if (!state) {
        if (!co_await block_and_decide(*core, "Trigger state recovery failed: " + state.error(),
                                       store, *task, *wake))
          co_return;
        continue;
      }
      // Handled before the end conditions: an activation already recorded is still dispatched when
      // the task has meanwhile reached its end. Each outcome that does not end the loop starts a
      // new pass, which reads the trigger state again.
      if (state->pending_activation) {
        if (state->pending_activation->invocation_cause == DetectorInvocationCause::test) {
          std::string message =
              "Trigger recovery state is invalid: " + std::string(kTestCannotOwnActivation);
          if (!co_await block_and_decide(*core, std::move(message), store, *task, *wake)) co_return;
          continue;
        }
        auto dispatched = co_await dispatch_pending_activation(
            core, *task, std::move(*state->pending_activation), false);
        if (!dispatched) {
          if (!co_await block_and_decide(
                  *core, "Pending Activation Event recovery failed: " + dispatched.error(), store,
                  *task, *wake))
            co_return;
          continue;
        }
        if (dispatched->stop) co_return;
        continue;
      }
    }

    // One reading serves both the end conditions and the due time, so they judge the same moment.
    auto const now = core->clock().system_now();
    if (end_condition_reached(*task, now)) {
      task_store::TaskUpdateStatusInput input{.id = task_id,
                                              .status = TaskStatus::done,
                                              .actor = TransitionActor::system,
                                              .source = TransitionSource::end_condition,
                                              .message = std::string("Task end condition reached")};
      auto finished = co_await change_status_apart(*core, store, std::move(input));
      if (!co_await retry_running_scheduler_after_transition_failure(*core, std::move(finished),
                                                                     *store, task_id, *wake))
        co_return;
      continue;
    }

    auto next = next_execution_at(*task, now);
    if (!next) {
      if (!co_await block_and_decide(*core, next.error(), store, *task, *wake)) co_return;
      continue;
    }
    // The outer level carries a schedule error, which blocks the task; an empty inner value means
    // nothing more is due, and the loop ends without a status change.
    if (!*next) co_return;
    milliseconds due_ms = **next;
    if (command_detector) {
      // An unreadable state here keeps the due time; the due-time work reads it again.
      auto state = co_await core->triggers().read(task_id);
      // A backoff can only postpone: a due time of 10000 with a backoff until 70000 waits for
      // 70000, while a backoff until 5000 changes nothing.
      if (state && state->backoff_until)
        due_ms = std::max(due_ms, milliseconds(*state->backoff_until));
    }

    bool woken = false;
    for (;;) {
      // Measured afresh for each slice, so a change of the system clock is noticed after one slice
      // at the latest.
      auto const remaining = due_ms - core->clock().system_now();
      if (remaining <= milliseconds::zero()) break;
      if (co_await sleep_or_wake(*core, wait_slice(core->timings(), remaining), *wake)) {
        woken = true;
        break;
      }
    }
    // A wake-up does not mean the task is due. The pass starts over, because the task or its
    // trigger state may have changed and due_ms may be stale.
    if (woken) continue;

    auto work = co_await due_time_work(core, task_id, due_ms);
    if (work) {
      if (work->stop) co_return;
      continue;
    }
    log::unified_log(log::LogLevel::error,
                     "[task-scheduler] task=" + task_id + " run failed: " + work.error());
    // The run may have lasted long, and the task can have been stopped or deleted meanwhile; then
    // there is nothing left to block.
    auto fresh = co_await store->get(task_id);
    if (!is_running(fresh)) co_return;
    if (!co_await block_and_decide(*core, "Task scheduler execution failed: " + work.error(), store,
                                   *fresh, *wake))
      co_return;
  }
}

// Makes the change within the calling task. The loop must not use it on itself and goes through
// change_status_apart instead, since the stop that follows would abort the caller halfway.
boost::asio::awaitable<std::expected<void, std::string>> block_task(std::string message,
                                                                    task_store::TaskStore& store,
                                                                    task_center::Task const& task) {
  task_store::TaskUpdateStatusInput input{.id = task.id,
                                          .status = TaskStatus::blocked,
                                          .actor = TransitionActor::system,
                                          .source = TransitionSource::scheduler,
                                          .message = std::move(message)};
  co_return without_task(co_await store.update_status(std::move(input)));
}

void log_failed_block(std::string const& task_id, std::expected<void, std::string> const& result) {
  if (result) return;
  log::unified_log(log::LogLevel::error,
                   "[task-scheduler] failed to block task " + task_id + ": " + result.error());
}

// The guard is handed on to the store, not taken here. It is a reference, like the store and the
// task, so all three must stay alive until the returned awaitable has finished.
boost::asio::awaitable<std::expected<void, std::string>> block_task_with_control_held(
    std::string message, task_store::TaskStore& store, task_center::Task const& task,
    LifecycleGuard const& control) {
  task_store::TaskUpdateStatusInput input{.id = task.id,
                                          .status = TaskStatus::blocked,
                                          .actor = TransitionActor::system,
                                          .source = TransitionSource::scheduler,
                                          .message = std::move(message)};
  co_return without_task(
      co_await store.update_status_with_task_control_held(std::move(input), control));
}

// The source is the caller's choice, unlike in the blocking functions, which always record the
// scheduler.
boost::asio::awaitable<std::expected<void, std::string>> finish_task_with_control_held(
    std::string message, task_store::TaskStore& store, task_center::Task const& task,
    LifecycleGuard const& control, TransitionSource source) {
  task_store::TaskUpdateStatusInput input{.id = task.id,
                                          .status = TaskStatus::done,
                                          .actor = TransitionActor::system,
                                          .source = source,
                                          .message = std::move(message)};
  co_return without_task(
      co_await store.update_status_with_task_control_held(std::move(input), control));
}

boost::asio::awaitable<bool> retry_running_scheduler_after_transition_failure(
    SchedulerCore const& core, std::expected<void, std::string> result,
    task_store::TaskStore& store, std::string task_id, runtime::Notify& wake) {
  if (result) co_return false;
  log::unified_log(log::LogLevel::error, "[task-scheduler] task=" + task_id +
                                             " terminal transition failed: " + result.error());
  auto task = co_await store.get(task_id);
  // Something else ended the task while the change failed, so there is nothing to retry.
  if (!task || task->status != TaskStatus::running) co_return false;
  (void)co_await sleep_or_wake(core, core.timings().transition_retry_pause, wake);
  co_return true;
}

}  // namespace quillop::task_scheduler

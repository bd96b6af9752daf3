/*
 * Runs one command-detector check and turns its answer into committed trigger state, events, a
 * task transition or an activation run. The detector runs without the task-control lock, on a
 * checkpoint read beforehand. Then the lock is taken, the claim and the task are checked anew, and
 * a pure function applies the outcome to freshly read state that is written back. An activation is
 * bound to the invocation, takes over the check's execution entry and reserves a session under
 * that lock, which is dropped before the run starts. The cause decides whether a failure also
 * blocks the task or only reaches the caller.
 */
#include "task_scheduler/detector_check.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/json.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "task_scheduler/claimed_run.hpp"
#include "task_scheduler/reservation.hpp"
#include "task_scheduler/scheduler_loop.hpp"
#include "task_store/dispatch.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_scheduler {

namespace {

using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;
using task_center::TransitionSource;
using task_trigger::DetectorInvocationCause;
using task_trigger::TaskTriggerRuntimeOutcome;
using task_trigger::TaskTriggerRuntimeState;

constexpr std::int64_t kMinuteMs = 60'000;
// Counts failures in a row and applies to recurring tasks only: the first and second lead to a
// back-off, the third blocks the task. Tasks that run once block at their first failure.
constexpr std::uint32_t kRecurringFailuresThatBlock = 3;

// Stays at the maximum instead of wrapping to 0, which would make a later count or revision look
// older than an earlier one.
std::uint64_t saturating_next(std::uint64_t count) {
  return count == std::numeric_limits<std::uint64_t>::max() ? count : count + 1;
}

std::uint32_t saturating_next(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

// These modes get a single scheduled check: if it does not activate, the task is finished, or
// blocked on a detector failure, instead of waiting for another.
bool runs_once(TaskExecutionMode mode) {
  return mode == TaskExecutionMode::once || mode == TaskExecutionMode::scheduled;
}

// The claim is reported as not transferred, so settling it remains the caller's duty.
DetectorCheckResult ended(bool stop_loop) {
  return DetectorCheckEnd{.stop_loop = stop_loop, .claim_transferred = false};
}

// Ends the detector phase once, on every way out before the commit: a stop waiting for the
// detector under the control lock must see it end before the check asks for that lock.
class DetectorPhase {
 public:
  explicit DetectorPhase(DetectorExecutionLifecycle lifecycle) : lifecycle_(std::move(lifecycle)) {}
  DetectorPhase(DetectorPhase const&) = delete;
  DetectorPhase& operator=(DetectorPhase const&) = delete;
  ~DetectorPhase() { finish(); }

  // Reached both by the explicit call after the detector and by the destructor; the flag lets the
  // lifecycle be finished only once.
  void finish() {
    if (done_) return;
    done_ = true;
    lifecycle_.finish();
  }

 private:
  DetectorExecutionLifecycle lifecycle_;
  bool done_ = false;
};

// Writability is tested first, so a store that refuses writes ends the commit before any state is
// touched. The state is read again here because the copy taken before the detector ran was not
// protected by the control lock.
boost::asio::awaitable<std::expected<TaskTriggerRuntimeState, std::string>> read_for_commit(
    SchedulerCore const& core, task_store::TaskStore const& store, std::string task_id) {
  if (auto writable = store.ensure_writable(); !writable)
    co_return std::unexpected(std::move(writable).error());
  co_return co_await core.triggers().read_state(std::move(task_id));
}

std::int64_t now_ms(SchedulerCore const& core) {
  return core.clock().system_now().count();
}

// Read, apply and write are separate steps, so the caller must hold the task-control lock across
// them. The returned commit carries the state exactly as it was written; when applying it fails,
// nothing is written.
boost::asio::awaitable<std::expected<SuccessCommit, std::string>> commit_detector_success(
    SchedulerCore const& core, task_store::TaskStore const& store, Task const& task,
    task_trigger::DetectorRunSuccess const& success, DetectorInvocationCause cause) {
  auto state = co_await read_for_commit(core, store, task.id);
  if (!state) co_return std::unexpected(std::move(state).error());
  auto applied =
      apply_detector_success(std::move(*state), success, cause, task.updated_at, now_ms(core));
  if (!applied) co_return std::unexpected(std::move(applied).error());
  auto written = co_await core.triggers().write_state(task.id, applied->state);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return std::move(*applied);
}

boost::asio::awaitable<std::expected<TaskTriggerRuntimeState, std::string>> commit_detector_failure(
    SchedulerCore const& core, task_store::TaskStore const& store, std::string const& task_id,
    task_trigger::TaskTriggerError const& error) {
  auto state = co_await read_for_commit(core, store, task_id);
  if (!state) co_return std::unexpected(std::move(state).error());
  auto applied = apply_detector_failure(std::move(*state), error, now_ms(core));
  auto written = co_await core.triggers().write_state(task_id, applied);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return applied;
}

// Boost.JSON keeps insertion order, so the members are added in alphabetical order, the same order
// with_sorted_keys gives to nested values. A missing outcome is sent as null, not left out.
boost::json::value checked_payload(std::string const& task_id, TaskTriggerRuntimeState const& s) {
  boost::json::object payload;
  payload["checkCount"] = s.check_count;
  if (s.last_outcome)
    payload["outcome"] = std::string(task_trigger::spelling(*s.last_outcome));
  else
    payload["outcome"] = nullptr;
  payload["taskId"] = task_id;
  return payload;
}

boost::json::value error_payload(std::string const& task_id, TaskTriggerRuntimeState const& s,
                                 task_trigger::TaskTriggerError const& error) {
  boost::json::object payload;
  if (s.backoff_until)
    payload["backoffUntil"] = *s.backoff_until;
  else
    payload["backoffUntil"] = nullptr;
  payload["consecutiveFailures"] = s.consecutive_failures;
  // The error's own conversion may order its members differently, so they are sorted at every
  // depth to match the rest of the payload.
  payload["error"] = with_sorted_keys(json::to_value(error));
  payload["taskId"] = task_id;
  return payload;
}

// A block that follows a failed commit or reservation: its own failure is not the news.
boost::asio::awaitable<void> block_quietly(std::string message, task_store::TaskStore& store,
                                           Task const& task, LifecycleGuard const& control) {
  auto blocked = co_await block_task_with_control_held(std::move(message), store, task, control);
  (void)blocked;
}

// Under the executions map's write lock: the check's entry becomes the run's.
boost::asio::awaitable<bool> promote_detector_to_execution(SchedulerCore const& core,
                                                           std::string const& task_id,
                                                           std::string const& invocation_id) {
  auto guard = co_await core.executions->lock.write();
  auto found = core.executions->entries.find(task_id);
  // The entry must still belong to this invocation and not be canceled; otherwise the slot is left
  // as it is and no run may start.
  if (found == core.executions->entries.end() || found->second.execution_id != invocation_id ||
      found->second.canceled)
    co_return false;
  // The execution id is not changed, so the claim made for the check also covers the run under the
  // same invocation id.
  found->second.detector.reset();
  found->second.state = TaskExecutionState::running;
  co_return true;
}

// Check-now's activation run: it owns its guard and its copies; nothing waits for it.
boost::asio::awaitable<void> run_spawned_activation(
    CoreRef core, std::string task_id, std::string invocation_id, PendingActivation activation,
    std::optional<ReservedExecutionSession> reservation,
    std::shared_ptr<runtime::Notify> loop_notify) {
  // Takes over the claim that the check reported as transferred. From here this coroutine, not the
  // code that asked for the check, has to settle it.
  ExecutionClaimGuard guard(core, task_id, invocation_id);
  auto result = co_await run_one_claimed(core, std::move(activation), std::move(reservation),
                                         task_id, invocation_id, true);
  if (!result)
    log::unified_log(log::LogLevel::error, "[task-scheduler] check-now activation failed task=" +
                                               task_id + ": " + result.error());
  // Settled before the loop is notified, and on failure of the run as well, so the loop does not
  // wake while this run's claim is still unsettled. The signal may be null.
  co_await guard.settle();
  if (loop_notify) loop_notify->notify_one();
}

// The activation dispatch of an "activate" commit, still under the control lock.
boost::asio::awaitable<DetectorCheckResult> dispatch_activation(
    CoreRef core, task_store::TaskStore& store, Task const& task,
    CommandCheckRequest const& request, std::string event_id,
    std::optional<LifecycleGuard>& control) {
  bool const scheduled = request.cause == DetectorInvocationCause::scheduled;
  // The stored event is tied to this invocation before the entry is promoted and a session
  // reserved. Each step can end the dispatch, and all of them come before any turn starts.
  auto bound =
      co_await core->triggers().bind_pending(task.id, std::move(event_id), request.invocation_id);
  if (!bound) co_return std::unexpected(std::move(bound).error());
  if (!co_await promote_detector_to_execution(*core, task.id, request.invocation_id))
    co_return std::unexpected(std::string(kCanceledBeforeActivationDispatch));
  auto reserved =
      co_await reserve_claimed_execution_session(core, store, task, request.invocation_id);
  if (!reserved) {
    auto error = std::move(reserved).error();
    // Only a scheduled check blocks the task here. A check-now passes the error to its caller and
    // leaves the status alone.
    if (scheduled) {
      std::string message = "Activation dispatch reservation failed: " + error;
      co_await block_quietly(std::move(message), store, task, *control);
    }
    co_return std::unexpected(std::move(error));
  }
  co_await emit_execution_state_event(*core, task.id);
  // The run takes the task-control lock for its own commit and requires it free at the start, so
  // keeping it would leave the run waiting on its own caller. This is why the guard arrives as a
  // reference to the caller's optional: it can be released from here, after the last step that
  // needs it.
  control.reset();

  if (request.activation_run == ActivationRun::inside_check) {
    // Awaited in place as a non-manual run, so the run's own stop flag becomes the check's answer
    // and tells the loop whether to end.
    auto run = co_await run_one_claimed(core, std::move(*bound), std::move(*reserved), task.id,
                                        request.invocation_id, false);
    if (!run) co_return std::unexpected(std::move(run).error());
    co_return ended(run->stop);
  }
  // The body receives copies or moved values, because it goes on after this frame and the request
  // are gone. The result returned below tells the caller that the claim now belongs to the spawned
  // run and must not be settled twice.
  auto body = run_spawned_activation(core, task.id, request.invocation_id, std::move(*bound),
                                     std::move(*reserved), request.loop_notify);
  core->runtime().spawn(std::move(body)).detach();
  co_return DetectorCheckEnd{.stop_loop = false, .claim_transferred = true};
}

boost::asio::awaitable<DetectorCheckResult> after_success(
    CoreRef core, task_store::TaskStore& store, Task const& task,
    CommandCheckRequest const& request, task_trigger::DetectorRunSuccess const& success,
    std::optional<LifecycleGuard>& control) {
  bool const scheduled = request.cause == DetectorInvocationCause::scheduled;
  auto committed = co_await commit_detector_success(*core, store, task, success, request.cause);
  if (!committed) {
    auto error = std::move(committed).error();
    if (scheduled) {
      std::string message = "Detector state commit failed: " + error;
      co_await block_quietly(std::move(message), store, task, *control);
    }
    co_return std::unexpected(std::move(error));
  }
  // Built from the written state and sent only after the write succeeded, so listeners never hear
  // of a check that was not committed. It also precedes the events of an activation's run.
  auto payload = checked_payload(task.id, committed->state);
  co_await emit_cron_ui_event(*core, "task:trigger-checked", std::move(payload));

  if (committed->outcome == TaskTriggerRuntimeOutcome::activate) {
    // apply_detector_success sets the activation together with this outcome; the test keeps the
    // dereference below valid should the two ever part.
    if (!committed->activation)
      co_return std::unexpected(
          std::string("activate commit did not return pending Activation Event"));
    auto event_id = committed->activation->event.id;
    co_return co_await dispatch_activation(core, store, task, request, std::move(event_id),
                                           control);
  }
  // A quiet or deduplicated check-now ends here: it is not recorded as a scheduled check and
  // cannot finish the task.
  if (!scheduled) co_return ended(false);

  // The store records the check only while the task is still running. An empty answer means it no
  // longer is, so the loop ends; otherwise the returned task is the current copy, and its mode
  // decides what follows.
  auto recorded = co_await store.record_scheduled_check_if_status(task.id, TaskStatus::running);
  if (!recorded) co_return std::unexpected(std::move(recorded).error());
  if (!*recorded) co_return ended(true);
  Task const& current = **recorded;
  if (!runs_once(current.execution_mode)) co_return ended(false);
  std::string message = "Task check completed without activation";
  auto finished = co_await finish_task_with_control_held(std::move(message), store, current,
                                                         *control, TransitionSource::end_condition);
  if (!finished) co_return std::unexpected(std::move(finished).error());
  co_return ended(true);
}

// Takes the guard itself and not the optional, since no run starts on this path and the lock stays
// held to the end.
boost::asio::awaitable<DetectorCheckResult> after_failure(
    CoreRef core, task_store::TaskStore& store, Task const& task,
    CommandCheckRequest const& request, task_trigger::DetectorRunFailure const& failure,
    LifecycleGuard const& control) {
  bool const scheduled = request.cause == DetectorInvocationCause::scheduled;
  auto committed = co_await commit_detector_failure(*core, store, task.id, failure.error);
  if (!committed) {
    auto error = std::move(committed).error();
    if (scheduled) {
      std::string message = "Detector failure state commit failed: " + error;
      co_await block_quietly(std::move(message), store, task, control);
    }
    co_return std::unexpected(std::move(error));
  }

  std::optional<Task> current;
  // The failure is already committed at this point. If the task is no longer running, the check
  // ends the loop before the error event and before any block.
  if (scheduled) {
    auto recorded = co_await store.record_scheduled_check_if_status(task.id, TaskStatus::running);
    if (!recorded) co_return std::unexpected(std::move(recorded).error());
    if (!*recorded) co_return ended(true);
    current = std::move(**recorded);
  }

  auto payload = error_payload(task.id, *committed, failure.error);
  co_await emit_cron_ui_event(*core, "task:trigger-error", std::move(payload));
  if (!scheduled) co_return ended(false);

  // Uses the committed count, which includes this failure. For a recurring task with two earlier
  // failures in a row the count is now 3, so it blocks; with one earlier failure it is 2 and the
  // loop goes on. The optional task is set here because check-now has already returned.
  bool const blocks = runs_once(current->execution_mode) ||
                      (current->execution_mode == TaskExecutionMode::recurring &&
                       committed->consecutive_failures >= kRecurringFailuresThatBlock);
  if (!blocks) co_return ended(false);
  std::string message = failure.error.message;
  auto blocked =
      co_await block_task_with_control_held(std::move(message), store, *current, control);
  if (!blocked) co_return std::unexpected(std::move(blocked).error());
  co_return ended(true);
}

}  // namespace

// Doubles from 5 minutes: counts 1, 2, 3 and 4 give 5, 10, 20 and 40 minutes, and from 5 on the
// shift gives 80, which is cut to 60. A count of 0 is treated like 1. Capping the exponent at 4
// matters as much as the cap on minutes, because shifting by a huge count would be undefined.
std::int64_t failure_backoff_ms(std::uint32_t consecutive_failures) {
  std::uint32_t const exponent =
      std::min<std::uint32_t>(consecutive_failures == 0 ? 0 : consecutive_failures - 1, 4);
  std::int64_t const minutes = std::min<std::int64_t>(std::int64_t{5} << exponent, 60);
  return minutes * kMinuteMs;
}

// Pure: it works on its own copy of the state and hands it back only inside a commit, so an error
// return leaves the stored state as it was, although the copy has been changed by then.
std::expected<SuccessCommit, std::string> apply_detector_success(
    TaskTriggerRuntimeState state, task_trigger::DetectorRunSuccess const& success,
    DetectorInvocationCause cause, std::int64_t task_updated_at, std::int64_t now_ms) {
  // These updates hold for every decision, since any valid answer ends a run of failures. After
  // two failures a quiet answer resets the count to 0, so the next failure starts again at a
  // 5-minute back-off.
  state.check_count = saturating_next(state.check_count);
  state.last_checked_at = now_ms;
  state.last_reason = success.reason;
  state.last_error.reset();
  state.consecutive_failures = 0;
  state.backoff_until.reset();

  using task_trigger::CheckpointChange;
  // Applied before the decision is looked at, so the checkpoint moves on for a quiet or
  // deduplicated answer too. With keep, value, revision and time all stay; clearing and setting
  // both raise the revision, for example from 7 to 8, even if the new value equals the old.
  if (success.next_checkpoint.change != CheckpointChange::keep) {
    if (success.next_checkpoint.change == CheckpointChange::clear)
      state.checkpoint.reset();
    else
      state.checkpoint = success.next_checkpoint.value;
    state.checkpoint_revision = saturating_next(state.checkpoint_revision);
    state.checkpoint_updated_at = now_ms;
  }

  SuccessCommit commit;
  if (success.decision == task_trigger::DetectorDecision::quiet) {
    state.last_outcome = TaskTriggerRuntimeOutcome::quiet;
    commit.outcome = TaskTriggerRuntimeOutcome::quiet;
    commit.state = std::move(state);
    return commit;
  }

  if (!success.event) return std::unexpected(std::string("activate result is missing event"));
  auto const& event_id = success.event->id;
  // An event counts as a repeat when its id matches the pending activation or one in the recent
  // list. This must come before the refusal of a second pending event: with event A pending,
  // another A is deduplicated, while an event B is an error.
  bool const pending_same =
      state.pending_activation && state.pending_activation->event.id == event_id;
  bool const settled_before =
      std::any_of(state.recent_event_ids.begin(), state.recent_event_ids.end(),
                  [&](task_trigger::RecentTaskActivation const& r) { return r.id == event_id; });
  if (pending_same || settled_before) {
    state.last_outcome = TaskTriggerRuntimeOutcome::deduplicated;
    commit.outcome = TaskTriggerRuntimeOutcome::deduplicated;
    commit.state = std::move(state);
    return commit;
  }
  if (state.pending_activation)
    return std::unexpected(
        std::string("a different pending Activation Event must settle before a new check"));
  // Tested only after the duplicate check, so a repeated event is accepted as deduplicated even
  // without a handoff.
  if (!success.handoff) return std::unexpected(std::string("activate result is missing handoff"));

  // Keeps the cause and the task's update time as they were at the commit, next to the event, so
  // they remain known after this check has ended. No queue id exists yet at this stage.
  task_trigger::PendingTaskActivation pending{
      .event = *success.event,
      .handoff = *success.handoff,
      .reason = success.reason,
      .invocation_cause = cause,
      .detected_at = now_ms,
      .task_updated_at = task_updated_at,
      .delivery_state = task_trigger::TaskActivationDeliveryState::pending,
      .queue_id = std::nullopt,
  };
  // Copied here and moved into the commit below: the state needs one for storage and the caller
  // needs one for the dispatch.
  state.pending_activation = pending;
  state.last_outcome = TaskTriggerRuntimeOutcome::activate;
  state.last_activated_at = now_ms;
  commit.outcome = TaskTriggerRuntimeOutcome::activate;
  commit.activation = std::move(pending);
  commit.state = std::move(state);
  return commit;
}

// The checkpoint, its revision and any pending activation are left alone, so a failed check
// neither loses the detector's position nor drops an event that waits for its run.
TaskTriggerRuntimeState apply_detector_failure(TaskTriggerRuntimeState state,
                                               task_trigger::TaskTriggerError const& error,
                                               std::int64_t now_ms) {
  state.check_count = saturating_next(state.check_count);
  state.last_checked_at = now_ms;
  state.last_outcome = TaskTriggerRuntimeOutcome::error;
  state.last_reason.reset();
  state.last_error = error;
  // Raised before the back-off is computed from it. A first failure makes the count 1 and sets the
  // back-off to now_ms + 300000; a second in a row makes it 2 and adds 600000.
  state.consecutive_failures = saturating_next(state.consecutive_failures);
  state.backoff_until = now_ms + failure_backoff_ms(state.consecutive_failures);
  return state;
}

// Rebuilds objects with their keys in byte order at every depth, while arrays keep the order of
// their elements. For example {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. Scalars
// are returned as copies.
boost::json::value with_sorted_keys(boost::json::value const& value) {
  if (auto const* object = value.if_object()) {
    // Holds views and pointers into the input, not copies; they stay valid because the input is
    // not changed while the sorted object is filled.
    std::vector<std::pair<std::string_view, boost::json::value const*>> members;
    members.reserve(object->size());
    for (auto const& member : *object) members.emplace_back(member.key(), &member.value());
    std::sort(members.begin(), members.end(),
              [](auto const& a, auto const& b) { return a.first < b.first; });
    boost::json::object sorted;
    sorted.reserve(members.size());
    for (auto const& [key, member] : members) sorted[key] = with_sorted_keys(*member);
    return sorted;
  }
  if (auto const* array = value.if_array()) {
    boost::json::array out;
    out.reserve(array->size());
    for (auto const& element : *array) out.push_back(with_sorted_keys(element));
    return out;
  }
  return value;
}

// Packs the claim's id and its lifecycle into one value for the caller; the three-argument
// overload makes the claim, and its refusal text is passed on as it is.
boost::asio::awaitable<std::expected<DetectorInvocation, std::string>> claim_detector_invocation(
    SchedulerCore const& core, std::string task_id) {
  DetectorInvocation invocation;
  auto claimed = co_await claim_detector_invocation(core, std::move(task_id), invocation.lifecycle);
  if (!claimed) co_return std::unexpected(std::move(claimed).error());
  invocation.invocation_id = std::move(*claimed);
  co_return invocation;
}

// Requires a claim registered under the request's invocation id and the task-control lock not
// held, since it is acquired here. The claim is left for the caller to settle unless the result
// says it was transferred.
boost::asio::awaitable<DetectorCheckResult> run_command_check_claimed(CoreRef core,
                                                                      CommandCheckRequest request) {
  // Copies the lifecycle, so the request's own one still supplies the cancel signal to the
  // detector. It comes first so that every early return below also ends the phase.
  DetectorPhase phase(request.lifecycle);
  bool const scheduled = request.cause == DetectorInvocationCause::scheduled;

  auto store = core->store();
  if (!store) co_return std::unexpected(std::string(kStoreNotInitialized));
  auto read = co_await store->get(request.task_id);
  // A task that cannot be found leaves nothing to check, so the loop is told to end and no error
  // is raised.
  if (!read) co_return ended(true);
  auto state = co_await core->triggers().read_state(request.task_id);
  if (!state) co_return std::unexpected(std::move(state).error());
  // Only its presence matters: without an application handle a run could not follow, so the check
  // is refused before the detector starts. The copy is dropped again below.
  auto app = co_await core->app_handle->copy();
  if (!app) co_return std::unexpected(std::string(kAppHandleUnavailable));

  task_trigger::DetectorRunRequest run_request{
      .invocation_id = request.invocation_id,
      .task_id = read->id,
      .workspace_path = read->workspace_path,
      .trigger = task_store::effective_trigger(*read),
      .cause = request.cause,
      .scheduled_at = request.scheduled_at,
      .checkpoint = std::move(state->checkpoint),
      .checkpoint_revision = state->checkpoint_revision,
      .checkpoint_updated_at = state->checkpoint_updated_at,
  };
  // Released before a detector run that may take long. The task is read again under the lock
  // afterwards, so no decision rests on this earlier copy.
  read.reset();
  app.reset();
  auto outcome =
      co_await core->run_detector(std::move(run_request), request.lifecycle.cancel_requested);
  phase.finish();

  // Nothing ran: an update shutdown refused the process. Counting it would block a
  // single-shot task for good over a detector that never had its say.
  if (!outcome && outcome.error().error.code == kDetectorSpawnBlocked) {
    // The trigger state stays untouched, so no failure is counted and no back-off set. A scheduled
    // check keeps its loop for a later attempt, while a check-now has a caller who must be told.
    if (scheduled) co_return ended(false);
    co_return std::unexpected(outcome.error().error.message);
  }

  // While the detector ran, the task could be stopped, deleted or changed. So the claim, the task
  // and, for a scheduled check, the running status are verified under the lock, and if one fails
  // the detector's answer is dropped without a commit.
  std::optional<LifecycleGuard> control = co_await acquire_task_control(*core, request.task_id);
  if (!co_await execution_is_authorized(*core, request.task_id, request.invocation_id))
    co_return ended(true);
  auto task = co_await store->get(request.task_id);
  if (!task || task->deleted) co_return ended(true);
  // Limited to scheduled checks because a check-now is also allowed for stopped and blocked tasks.
  if (scheduled && task->status != TaskStatus::running) co_return ended(true);

  if (outcome) co_return co_await after_success(core, *store, *task, request, *outcome, control);
  co_return co_await after_failure(core, *store, *task, request, outcome.error(), *control);
}

// The form the loop awaits. The activation run happens inside the check, so the claim is never
// handed on and is settled here for every result, errors included. Settling is an explicit step
// because it has to be awaited, which a destructor cannot do. There is no signal to pass, as the
// loop itself waits for the answer.
boost::asio::awaitable<DetectorCheckResult> run_scheduled_check(CoreRef core, std::string task_id,
                                                                DetectorInvocation invocation,
                                                                std::int64_t scheduled_at_ms) {
  ExecutionClaimGuard guard(core, task_id, invocation.invocation_id);
  CommandCheckRequest request{.task_id = task_id,
                              .invocation_id = invocation.invocation_id,
                              .cause = DetectorInvocationCause::scheduled,
                              .scheduled_at = scheduled_at_ms,
                              .lifecycle = std::move(invocation.lifecycle),
                              .activation_run = ActivationRun::inside_check,
                              .loop_notify = nullptr};
  auto result = co_await run_command_check_claimed(core, std::move(request));
  co_await guard.settle();
  co_return result;
}

}  // namespace quillop::task_scheduler

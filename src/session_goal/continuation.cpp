/*
 * Drives a goal from turn to turn with one cancellable task per waiting timer. A request arms an
 * entry in the continuation map; when its delay is over the task claims the entry, runs one step,
 * and the step's answer may arm the next. Deadline tasks follow the same arm, claim and cancel
 * pattern in a second map. Each timer's shared flag and its map's write lock decide between acting
 * and being cancelled, while `steps_` keeps a goal's steps from overlapping. `close` raises
 * `closed_` before it takes those locks, which arming relies on.
 */
#include "session_goal/continuation.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/goal_turn.hpp"
#include "session_goal/timings.hpp"

namespace quillop::session_goal {

namespace {

using log::LogLevel;
using std::chrono::milliseconds;

void log_line(LogLevel level, std::string message) {
  log::unified_log(level, std::move(message));
}

// Asio reports a cancelled wait as a system_error with operation_aborted. The tasks rethrow that
// one and log every other exception as a failure.
bool is_abort(std::exception const& error) {
  auto const* system = dynamic_cast<boost::system::system_error const*>(&error);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

// `seconds` whole seconds of the timings' second, without overflowing.
milliseconds delay_of(GoalTimings const& timings, std::uint64_t seconds) {
  // At least 1, so the division below cannot hit zero. With a unit of 1000 ms, 3 seconds give 3000
  // ms, and anything above 9223372036854775 seconds is cut to that count before the
  // multiplication.
  auto const unit = std::max<std::int64_t>(timings.second.count(), 1);
  auto const limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / unit);
  return milliseconds(static_cast<std::int64_t>(std::min(seconds, limit)) * unit);
}

// Owns the scheduler and the id by value, so both outlive the caller of `request_continuation`,
// which does not wait for this coroutine.
boost::asio::awaitable<void> arm_continuation(std::shared_ptr<GoalScheduler> scheduler,
                                              std::string goal_id, std::uint64_t delay_seconds) {
  co_await scheduler->ensure_continuation(std::move(goal_id), delay_seconds);
}

// The preparation of a turn: the request, or why none may start now.
GoalResult<GoalContinuationRequest> prepare(GoalResult<std::optional<SessionGoal>> read) {
  // The order matters: the read error comes first, then the missing goal, and only then may the
  // goal be dereferenced. The kind chosen here decides in `run_once` between deferring and
  // retrying.
  if (!read) return std::unexpected(std::move(read).error());
  if (!*read)
    return std::unexpected(GoalMutationError::goal_changed(std::string(kGoalIdentityChanged)));
  SessionGoal& goal = **read;
  if (goal.status == GoalStatus::paused)
    return std::unexpected(GoalMutationError::turn_conflict("Goal is paused"));
  if (is_terminal(goal.status))
    return std::unexpected(GoalMutationError::terminal("Goal is terminal"));
  if (goal.current_turn)
    return std::unexpected(
        GoalMutationError::turn_conflict("A Goal turn already owns this Session"));
  return prepare_continuation_request(std::move(goal));
}

// These kinds mean that the goal's state rules out a turn now, so the step arms no retry. A
// missing goal (`goal_changed`) is not among them and is retried.
bool defers(GoalMutationError::Kind kind) {
  using Kind = GoalMutationError::Kind;
  return kind == Kind::stale_revision || kind == Kind::turn_conflict || kind == Kind::terminal;
}

// Whole milliseconds from `now_ms` to `deadline`, truncated and at least 1. Requires: the
// deadline lies after `now_ms`.
std::int64_t millis_until(UtcDateTime deadline, std::int64_t now_ms) {
  // Nanoseconds are cut to milliseconds, so a deadline 0.4 ms away can give a difference of 0; the
  // minimum of 1 keeps the caller from looping on empty sleeps.
  auto const deadline_ms =
      deadline.unix_seconds * 1000 + static_cast<std::int64_t>(deadline.nanosecond / 1'000'000);
  return std::max<std::int64_t>(deadline_ms - now_ms, 1);
}

}  // namespace

std::shared_ptr<GoalScheduler> GoalScheduler::create(std::shared_ptr<SessionGoalManager> manager) {
  std::shared_ptr<GoalScheduler> scheduler(new GoalScheduler(std::move(manager)));
  // The scheduler owns the manager and the manager stores this callback, so a strong capture would
  // form a cycle that frees neither. Once the scheduler is gone, requests are dropped silently.
  std::weak_ptr<GoalScheduler> weak = scheduler;
  scheduler->manager_->set_continuation_requester(
      [weak](std::string goal_id, std::uint64_t delay_seconds) {
        if (auto live = weak.lock()) live->request_continuation(std::move(goal_id), delay_seconds);
      });
  return scheduler;
}

// The map lock is awaited in the spawned task, not here. This check of `closed()` only spares a
// task; the one that counts is made under the lock in `ensure_continuation`.
void GoalScheduler::request_continuation(std::string goal_id, std::uint64_t delay_seconds) {
  if (closed()) return;
  manager_->runtime().spawn(
      arm_continuation(shared_from_this(), std::move(goal_id), delay_seconds));
}

boost::asio::awaitable<void> GoalScheduler::ensure_continuation(std::string goal_id,
                                                                std::uint64_t delay_seconds) {
  auto& map = manager_->continuations();
  // `closed()` is read with the lock held. As `close` sets its flag before it takes this lock,
  // either the flag is seen here or `close` finds the new entry and cancels it.
  auto guard = co_await map.lock.write();
  if (closed()) co_return;
  if (auto found = map.entries.find(goal_id); found != map.entries.end()) {
    // A waiting continuation keeps its own delay.
    if (!found->second.is_finished()) co_return;
    // A task that ended before claiming its entry, for instance by an exception in its sleep,
    // leaves it behind. It has to go, since `emplace` would not replace it.
    map.entries.erase(found);
  }
  // Shared by the task and its entry. Besides carrying the cancellation, its address identifies
  // the entry in `claim_entry`.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Spawned with the lock still held: even with a delay of 0 the task cannot pass `claim_entry`
  // before its entry is in the map. The id is copied here because the next statement moves it.
  auto handle = manager_->runtime().spawn(
      continuation_task(shared_from_this(), goal_id, delay_seconds, cancelled));
  map.entries.emplace(std::move(goal_id), GoalTimerTask{std::move(handle), std::move(cancelled)});
}

boost::asio::awaitable<bool> GoalScheduler::claim_entry(
    GoalTimerMap& map, std::string const& goal_id,
    std::shared_ptr<std::atomic<bool>> const& cancelled) {
  auto guard = co_await map.lock.write();
  // Read under the map's lock, so it cannot interleave with a canceller holding that lock. The
  // pointer comparison below spares an entry that a later arming put under the same goal id.
  if (cancelled->load(std::memory_order_acquire)) co_return false;
  // Its own handle is dropped, not cancelled: the task goes on.
  if (auto found = map.entries.find(goal_id);
      found != map.entries.end() && found->second.cancelled == cancelled)
    map.entries.erase(found);
  co_return true;
}

boost::asio::awaitable<void> GoalScheduler::continuation_task(
    std::shared_ptr<GoalScheduler> self, std::string goal_id, std::uint64_t delay_seconds,
    std::shared_ptr<std::atomic<bool>> cancelled) {
  try {
    auto& manager = self->manager();
    // A delay of 0 goes straight to the claim, without a sleep.
    if (delay_seconds != 0)
      co_await manager.clock().sleep_for(delay_of(manager.timings(), delay_seconds));
    // The entry leaves the map before the step runs; otherwise a request made during the step
    // would find it unfinished and be ignored.
    if (!co_await claim_entry(manager.continuations(), goal_id, cancelled)) co_return;
    // On false the running step has been marked for a follow-up, so this task can end without
    // losing the request.
    if (!self->begin_step(goal_id)) co_return;
    // Ends the step also when it is aborted.
    StepEnd end{self.get(), goal_id};
    // Stays empty when the step throws, so such a failure arms nothing by itself; only a follow-up
    // asked for meanwhile does.
    std::optional<std::uint64_t> next;
    try {
      auto step = self->run_once(goal_id);
      next = co_await std::move(step);
    } catch (std::exception const& error) {
      if (is_abort(error)) throw;
      log_line(LogLevel::error,
               fmt::format("[Goal] Continuation {} step failed: {}", goal_id, error.what()));
    }
    // Must precede `end_step`, which already removes the entry. A second removal by the destructor
    // could take out the entry of a newer step that has begun since.
    end.active = false;
    self->end_step(goal_id, next);
  } catch (std::exception const& error) {
    if (is_abort(error)) throw;
    log_line(LogLevel::error,
             fmt::format("[Goal] Continuation {} step failed: {}", goal_id, error.what()));
  }
}

// An entry exists exactly while a step runs, and its value says whether a follow-up is due.
// Several continuations coming due during one step collapse into a single follow-up.
bool GoalScheduler::begin_step(std::string const& goal_id) {
  std::lock_guard lock(steps_mutex_);
  auto [found, fresh] = steps_.try_emplace(goal_id, false);
  // This one runs after the running step: what asked for it may have come after that step
  // read the goal.
  if (!fresh) found->second = true;
  return fresh;
}

// Reads the mark and removes the entry under one lock, so a competing `begin_step` either leaves
// its mark in time or starts a step of its own.
bool GoalScheduler::finish_step(std::string const& goal_id) {
  std::lock_guard lock(steps_mutex_);
  auto found = steps_.find(goal_id);
  if (found == steps_.end()) return false;
  bool const follow_up = found->second;
  steps_.erase(found);
  return follow_up;
}

void GoalScheduler::end_step(std::string const& goal_id, std::optional<std::uint64_t> next) {
  // A continuation that came due while the step ran runs at once, unless the step asked for a
  // later one (a failure's delay is kept).
  bool const follow_up = finish_step(goal_id);
  // Presence is tested, not the value. An answer of 3 with a follow-up pending requests only 3; no
  // answer with one pending requests 0; neither requests nothing.
  if (next)
    request_continuation(goal_id, *next);
  else if (follow_up)
    request_continuation(goal_id, 0);
}

// Without this, an aborted step would leave its entry in `steps_` and `begin_step` would refuse
// the goal from then on. A pending follow-up is dropped here.
GoalScheduler::StepEnd::~StepEnd() {
  if (active) scheduler->finish_step(goal_id);
}

boost::asio::awaitable<std::optional<std::string>> GoalScheduler::confirm_current_turn_stopped(
    std::string goal_id, std::string queue_id) {
  auto read = co_await manager_->get(goal_id);
  if (!read) co_return read.error().text();
  // A goal that no longer exists counts as stopped. Otherwise the snapshot just read must pass the
  // identity check for `queue_id` before the stop is requested.
  if (!*read) co_return std::nullopt;
  if (auto same = validate_goal_stop_identity(**read, queue_id); !same) co_return same.error();
  auto stop = manager_->stop_goal_turn(**read, queue_id);
  auto stopped = co_await std::move(stop);
  if (!stopped) co_return stopped.error();
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::uint64_t>> GoalScheduler::run_once(std::string goal_id) {
  auto& manager = *manager_;
  auto read = co_await manager.get(goal_id);
  if (!read) {
    log_line(LogLevel::error, fmt::format("[Goal] Cannot read {} for continuation: {}", goal_id,
                                          read.error().text()));
    co_return std::nullopt;
  }
  if (!*read || (*read)->status != GoalStatus::active) co_return std::nullopt;

  // Checked before a turn is prepared, so a goal whose condition already holds gets no further
  // turn. If the commit fails, the step is retried instead of dispatching.
  if (auto reason = end_condition_reason(**read, manager.now())) {
    auto stop = manager.stop_goal_for_end_condition(goal_id, std::move(*reason), false);
    auto ended = co_await std::move(stop);
    if (ended) co_return std::nullopt;
    log_line(LogLevel::error, fmt::format("[Goal] End-condition commit failed for {}: {}", goal_id,
                                          ended.error().text()));
    co_return kRetryAfterFailedStepSeconds;
  }

  // The request is built from this second read; its control revision is the one that the later
  // checks compare against.
  auto reread = co_await manager.get(goal_id);
  auto prepared = prepare(std::move(reread));
  if (!prepared) {
    auto const& error = prepared.error();
    if (defers(error.kind())) {
      log_line(LogLevel::info,
               fmt::format("[Goal] Continuation {} deferred: {}", goal_id, error.text()));
      co_return std::nullopt;
    }
    log_line(LogLevel::error,
             fmt::format("[Goal] Continuation {} preparation failed: {}", goal_id, error.text()));
    // A goal removed between the two reads ends up here: one retry is armed after 3 seconds, and
    // if the goal is still missing the first read of that step ends the chain.
    co_return kRetryAfterFailedStepSeconds;
  }
  GoalContinuationRequest request = std::move(*prepared);

  auto handle = co_await manager.app_handle();
  if (!handle) {
    // A missing handle counts as a failure of the goal, so the retry delay follows its count of
    // consecutive failures.
    auto record = manager.record_dispatch_failure(goal_id, request.expected_control_revision,
                                                  std::string(kAppHandleUnavailable));
    auto recorded = co_await std::move(record);
    if (!recorded || is_terminal(recorded->status)) co_return std::nullopt;
    co_return retry_delay_seconds(recorded->consecutive_failures);
  }
  // At exit no new turn goes out: it would start a sidecar while the sidecars are stopped.
  if (closed()) {
    log_line(
        LogLevel::info,
        fmt::format("[Goal] Continuation {} not dispatched: the application is exiting", goal_id));
    co_return std::nullopt;
  }

  // The request is copied into the call, since its queue id, turn number and revision are needed
  // again to judge the outcome.
  auto dispatch = execute(manager_, *handle, request);
  auto result = co_await std::move(dispatch);

  // The turn may still be running. Unless its stop is confirmed, the step leaves the record as it
  // is and arms nothing, as another turn could overlap this one.
  if (result && result->termination_unconfirmed) {
    auto confirm = confirm_current_turn_stopped(goal_id, request.queue_id);
    auto failure = co_await std::move(confirm);
    if (failure) {
      log_line(
          LogLevel::error,
          fmt::format("[Goal] Turn {} termination is unconfirmed; preserving exact authority: {}",
                      request.queue_id, *failure));
      co_return std::nullopt;
    }
  }

  // The sidecar's finalize may have settled the turn and armed what follows, or the goal's
  // control changed meanwhile and its changer decides.
  std::optional<SessionGoal> after;
  // A failed read leaves `after` empty, and the step goes on to record a dispatch failure. For a
  // goal prepared at turn count 4 the request is turn 5, so a count of 5 here means it has been
  // settled.
  if (auto again = co_await manager.get(goal_id); again) after = std::move(*again);
  if (after && (after->turn_count >= request.turn_number || is_terminal(after->status) ||
                after->control_revision != request.expected_control_revision))
    co_return std::nullopt;

  std::string failure;
  if (!result)
    failure = result.error();
  else if (result->success)
    failure = std::string(kUnsettledTurn);
  else
    failure = result->error.value_or(std::string(kTurnFailed));

  // Matching the queue id makes sure that only the turn sent by this step is settled, not one that
  // has taken its place.
  if (after && after->current_turn && after->current_turn->queue_id == request.queue_id) {
    // Settled as the sidecar would have: counted, or only revoked when the sidecar that ran
    // it has been replaced; the settlement arms what follows.
    GoalTurnOutcome outcome;
    outcome.error = failure;
    auto settle = manager.finalize_turn_from_sidecar(
        handle->sessions.registry, goal_id, request.queue_id,
        after->current_turn->sidecar_generation, std::move(outcome));
    auto settled = co_await std::move(settle);
    if (settled) co_return std::nullopt;
    log_line(LogLevel::error, fmt::format("[Goal] Failed to finalize dispatched turn {}: {}",
                                          request.queue_id, settled.error().text()));
    co_return kRetryAfterFailedStepSeconds;
  }

  // Reached when the goal, as far as it could be read, holds no turn under this queue id, so there
  // is none to finalize and only the failure is counted.
  auto record =
      manager.record_dispatch_failure(goal_id, request.expected_control_revision, failure);
  auto recorded = co_await std::move(record);
  if (!recorded) {
    log_line(LogLevel::error, fmt::format("[Goal] Failed to record dispatch failure for {}: {}",
                                          goal_id, recorded.error().text()));
    co_return kRetryAfterFailedStepSeconds;
  }
  if (is_terminal(recorded->status)) co_return std::nullopt;
  auto const delay = retry_delay_seconds(recorded->consecutive_failures);
  log_line(LogLevel::warn, fmt::format("[Goal] Continuation {} failure #{}; retrying in {}s: {}",
                                       goal_id, recorded->consecutive_failures, delay, failure));
  co_return delay;
}

// A failed read, a missing goal and a finished one all leave `deadline` empty, which cancels the
// waiting timer without arming another.
boost::asio::awaitable<void> GoalScheduler::ensure_deadline(std::string goal_id) {
  std::optional<UtcDateTime> deadline;
  if (auto read = co_await manager_->get(goal_id); read && *read && is_unfinished((*read)->status))
    deadline = (*read)->end_conditions.deadline;
  {
    auto& map = manager_->deadlines();
    auto guard = co_await map.lock.write();
    // The old timer is cancelled before the checks that may return, so it goes even when no new
    // one follows. Removing its entry also lets the `emplace` below insert.
    if (auto found = map.entries.find(goal_id); found != map.entries.end()) {
      found->second.cancel();
      map.entries.erase(found);
    }
    if (!deadline || closed()) co_return;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto handle =
        manager_->runtime().spawn(deadline_task(shared_from_this(), goal_id, *deadline, cancelled));
    map.entries.emplace(goal_id, GoalTimerTask{std::move(handle), std::move(cancelled)});
  }
  // A deadline changed, removed or made unreadable while the timer was armed leaves none.
  auto again = co_await manager_->get(goal_id);
  if (!again || !*again || (*again)->end_conditions.deadline != deadline)
    co_await manager_->cancel_deadline(goal_id);
}

boost::asio::awaitable<void> GoalScheduler::deadline_task(
    std::shared_ptr<GoalScheduler> self, std::string goal_id, UtcDateTime deadline,
    std::shared_ptr<std::atomic<bool>> cancelled) {
  try {
    auto& manager = self->manager();
    auto& clock = manager.clock();
    // By the wall clock, read again after every slice.
    for (;;) {
      auto const now_ms = clock.system_now().count();
      auto const now = time::utc_date_time_from_unix_millis(now_ms);
      // A clock reading that converts to no UTC time ends the wait too. Past this test the
      // deadline lies ahead, as `millis_until` requires.
      if (!now || *now >= deadline) break;
      // With a slice of 60000 ms, say, a deadline 90 seconds away takes a sleep of 60000 and then
      // one of 30000.
      auto const slice =
          std::min(millis_until(deadline, now_ms), manager.timings().deadline_slice.count());
      co_await clock.sleep_for(milliseconds(slice));
    }
    // From here a cancel finds no entry, so the loop below ends only by a successful commit, a
    // goal that is gone, `close` or an exception.
    if (!co_await claim_entry(manager.deadlines(), goal_id, cancelled)) co_return;
    for (;;) {
      auto stop = manager.stop_goal_for_end_condition(goal_id, std::string(kDeadlineReason), true);
      auto ended = co_await std::move(stop);
      if (ended) co_return;
      if (ended.error().kind() == GoalMutationError::Kind::goal_changed) {
        log_line(LogLevel::warn,
                 fmt::format("[Goal] Deadline cleanup owner {} no longer exists; stopping watchdog",
                             goal_id));
        co_return;
      }
      log_line(LogLevel::error,
               fmt::format("[Goal] Deadline terminal commit failed for {}: {}; retrying", goal_id,
                           ended.error().text()));
      // `closed()` is tested only after a failed attempt and this pause, so the commit is tried at
      // least once even during exit.
      co_await clock.sleep_for(manager.timings().cleanup_retry);
      // The next start's load ends what is left.
      if (self->closed()) co_return;
    }
  } catch (std::exception const& error) {
    if (is_abort(error)) throw;
    log_line(LogLevel::error,
             fmt::format("[Goal] Deadline of {} failed: {}", goal_id, error.what()));
  }
}

boost::asio::awaitable<void> GoalScheduler::close() {
  // Set before either lock is taken, so an arming that gets a lock after this loop sees it and
  // adds no entry.
  closed_.store(true, std::memory_order_release);
  std::array<GoalTimerMap*, 2> const maps{&manager_->continuations(), &manager_->deadlines()};
  // Each lock is released before the next is taken. Steps already running have no entry here and
  // are not waited for; they see `closed()` before dispatching.
  for (GoalTimerMap* map : maps) {
    auto guard = co_await map->lock.write();
    for (auto& [goal_id, task] : map->entries) task.cancel();
    map->entries.clear();
  }
}

}  // namespace quillop::session_goal

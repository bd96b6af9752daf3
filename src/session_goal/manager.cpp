/*
 * Holds at most one goal per session in memory, mirrors the goals to a store on disk, and drives
 * each goal through turns, pauses, failures and its end. A change runs as a mutation on a copy
 * under the write side of goals_lock_, is stored first and enters memory only if that succeeds;
 * events, timer changes, owner releases and notifications follow the commit. Cancelling first
 * commits the terminal state, then asks the sidecar over HTTP to stop, and clears the turn once
 * the stop is confirmed. Reports from a sidecar count only while its generation is the one
 * recorded for the session. Finished or failed turns lead to a continuation request while the goal
 * stays active.
 */
#include "session_goal/manager.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include "json/json.hpp"
#include "log/logger.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/notifier.hpp"
#include "session_goal/wake_lock.hpp"
#include "session_sidecar/session_protection.hpp"
#include "session_sidecar/session_release.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/exchange.hpp"
#include "sidecar/services.hpp"
#include "text/white_space.hpp"
#include "workspace_files/workspace_path.hpp"

namespace quillop::session_goal {

namespace {

using log::LogLevel;

constexpr std::string_view kGoalStopRoute = "/goal/stop";
constexpr std::string_view kStopNotConfirmed = "SessionEngine did not confirm the Goal-scoped stop";
// The count is plain text, not derived from kFailuresThatBlock, which is what the code compares
// against; a change to the threshold has to be carried over here by hand.
constexpr std::string_view kFailuresReason = "Goal stopped after 10 consecutive execution failures";

GoalMutationError identity_changed() {
  return GoalMutationError::goal_changed(std::string(kGoalIdentityChanged));
}

}  // namespace

// Raises the shared flag before aborting the handle, so code that reads the flag can see the
// cancellation even if the abort has not taken effect yet.
void GoalTimerTask::cancel() {
  cancelled->store(true, std::memory_order_release);
  handle.abort();
}

SessionGoalManager::SessionGoalManager(GoalManagerContext context) : context_(std::move(context)) {
  path_ = context_.store_path.empty() ? store::default_store_path() : context_.store_path;
  if (!context_.notifier) context_.notifier = std::make_shared<FrameworkGoalNotifier>();
  if (!context_.wake_lock) context_.wake_lock = std::make_shared<RecordedWakeLock>();
}

// Loads the store synchronously, which is why open() runs it on a blocking thread. A failed load
// still yields a manager: the error is kept in store_error_, and the goal reads and commits then
// answer with it instead of treating the store as empty and overwriting it.
std::shared_ptr<SessionGoalManager> SessionGoalManager::create(GoalManagerContext context) {
  std::shared_ptr<SessionGoalManager> manager(new SessionGoalManager(std::move(context)));
  auto loaded =
      store::load(manager->path_, manager->now(), store::lock_options(manager->timings()));
  if (loaded) {
    manager->goals_ = std::move(*loaded);
    // commit_erased looks up the cached fragment of each goal it does not change, so the cache has
    // to be filled before the first commit.
    manager->refresh_fragments();
  } else
    manager->store_error_ = std::move(loaded).error();
  return manager;
}

boost::asio::awaitable<std::shared_ptr<SessionGoalManager>> SessionGoalManager::open(
    GoalManagerContext context) {
  // Taken before the lambda below moves the context away, because context.runtime can no longer be
  // relied on after that.
  auto& runtime = *context.runtime;
  auto work = runtime.spawn_blocking(
      [context = std::move(context)]() mutable { return create(std::move(context)); });
  co_return co_await std::move(work);
}

// A clock value that cannot be expressed as a UTC date becomes the default UtcDateTime rather than
// an error, so callers need no failure path for the time.
UtcDateTime SessionGoalManager::now() const {
  auto const millis = clock().system_now().count();
  return time::utc_date_time_from_unix_millis(millis).value_or(UtcDateTime{});
}

// Dereferences store_error_ directly, so it may be called only after checking that the error is
// set.
GoalMutationError SessionGoalManager::unavailable() const {
  return GoalMutationError::store_corrupt(*store_error_);
}

boost::asio::awaitable<void> SessionGoalManager::set_app_handle(GoalAppHandle handle) {
  auto guard = co_await app_lock_->write();
  app_ = std::move(handle);
}

// Returns a copy, so callers can go on to await network or lifecycle work without holding
// app_lock_.
boost::asio::awaitable<std::optional<GoalAppHandle>> SessionGoalManager::app_handle() const {
  auto guard = co_await app_lock_->read();
  co_return app_;
}

// Applies one mutation to the goal with this id and stores the result. The write lock is held from
// lookup until memory is updated, disk write included, so commits run one after another and
// readers do not see a goal that has not been stored. The mutation runs under this lock and
// therefore must not call back into methods that take goals_lock_.
boost::asio::awaitable<GoalResult<SessionGoalManager::Erased>> SessionGoalManager::commit_erased(
    std::string goal_id, std::function<GoalResult<void>(SessionGoal&)> mutation) {
  auto guard = co_await goals_lock_->write();
  if (store_error_) co_return std::unexpected(unavailable());
  auto found = std::find_if(goals_.begin(), goals_.end(),
                            [&](auto const& entry) { return entry.second.id == goal_id; });
  if (found == goals_.end()) co_return std::unexpected(identity_changed());
  // A copy of the key, since the entry it comes from may be erased below when the goal moves to
  // another session.
  auto const key = found->first;
  // The mutation works on a copy, so a rejected mutation, a failed validation or a failed write
  // leaves the held goal as it was.
  SessionGoal changed = found->second;
  if (auto mutated = mutation(changed); !mutated)
    co_return std::unexpected(std::move(mutated).error());
  // An unchanged goal costs no disk write and reports false, which callers use to skip the change
  // event. This is how a mutation signals "nothing to do": it returns success without touching the
  // goal.
  if (changed == found->second) co_return Erased{std::move(changed), false};

  // The held goals stay valid; only the changed one, and its place under its session, need
  // checking.
  if (auto valid = store::validate_candidate(GoalMap{{changed.session_id, changed}}); !valid)
    co_return std::unexpected(GoalMutationError::goal(std::move(valid).error()));
  // A goal may move to another session only if that session has none. Moving from session A to B
  // while B already holds a goal is refused; otherwise the insert below would replace B's goal.
  if (changed.session_id != key && goals_.contains(changed.session_id))
    co_return std::unexpected(GoalMutationError::goal(std::string(store::kInvalidIdentity)));
  auto fragment = store::goal_fragment(changed);
  // Only the changed goal is rendered again; the others reuse their cached text. With 50 goals and
  // one change, that is one new fragment and 49 copies. This relies on fragments_ having an entry
  // for each key of goals_, as at() throws on a missing one.
  std::vector<store::GoalFragment> fragments;
  fragments.reserve(goals_.size());
  for (auto const& [session, goal] : goals_)
    if (session != key) fragments.push_back({goal.id, fragments_.at(session)});
  fragments.push_back({changed.id, fragment});
  auto bytes = store::assemble(std::move(fragments));
  auto work =
      store::persist_bytes(runtime(), path_, std::move(bytes), store::lock_options(timings()));
  auto persisted = co_await std::move(work);
  if (!persisted) co_return std::unexpected(GoalMutationError::goal(std::move(persisted).error()));
  // Reached only after a successful write. The old key is removed from both maps, so a moved goal
  // is not left under two sessions and the maps keep the same keys.
  if (changed.session_id != key) {
    goals_.erase(key);
    fragments_.erase(key);
  }
  fragments_.insert_or_assign(changed.session_id, std::move(fragment));
  goals_.insert_or_assign(changed.session_id, changed);
  co_return Erased{std::move(changed), true};
}

// Rebuilds the cache from goals_ alone. It has to run whenever goals_ is replaced as a whole, as
// after loading and after a map-wide commit.
void SessionGoalManager::refresh_fragments() {
  fragments_.clear();
  fragments_.reserve(goals_.size());
  for (auto const& [session, goal] : goals_)
    fragments_.emplace(session, store::goal_fragment(goal));
}

// Counterpart of commit_erased for changes that add, remove or touch several goals. It copies the
// whole map, lets the callback edit the copy and serializes all of it, so the callback's edits
// take effect together or not at all.
boost::asio::awaitable<GoalResult<void>> SessionGoalManager::commit_map_erased(
    std::function<GoalResult<void>(GoalMap&)> change) {
  auto guard = co_await goals_lock_->write();
  if (store_error_) co_return std::unexpected(unavailable());
  GoalMap candidate = goals_;
  if (auto changed = change(candidate); !changed)
    co_return std::unexpected(std::move(changed).error());
  // Serializing can fail, and it happens before the disk and goals_ are touched, so a candidate
  // that is refused here leaves both as they were.
  auto bytes = store::serialize(candidate);
  if (!bytes) co_return std::unexpected(GoalMutationError::goal(std::move(bytes).error()));
  auto work =
      store::persist_bytes(runtime(), path_, std::move(*bytes), store::lock_options(timings()));
  auto persisted = co_await std::move(work);
  if (!persisted) co_return std::unexpected(GoalMutationError::goal(std::move(persisted).error()));
  goals_ = std::move(candidate);
  refresh_fragments();
  co_return GoalResult<void>{};
}

// The map is keyed by session, so finding a goal by its id means scanning it. An unknown id is a
// successful empty result; only an unusable store is an error.
boost::asio::awaitable<GoalResult<std::optional<SessionGoal>>> SessionGoalManager::get(
    std::string goal_id) const {
  auto guard = co_await goals_lock_->read();
  if (store_error_) co_return std::unexpected(unavailable());
  for (auto const& [session, goal] : goals_)
    if (goal.id == goal_id) co_return std::optional<SessionGoal>(goal);
  co_return std::optional<SessionGoal>();
}

// Missing goal, filtered terminal goal and workspace mismatch all give the same empty result, so a
// caller cannot tell them apart. Passing no workspace path skips that check.
boost::asio::awaitable<GoalResult<std::optional<SessionGoal>>> SessionGoalManager::get_for_session(
    std::string session_id, std::optional<std::string> workspace_path,
    IncludeTerminal include_terminal) const {
  auto guard = co_await goals_lock_->read();
  if (store_error_) co_return std::unexpected(unavailable());
  auto found = goals_.find(session_id);
  if (found == goals_.end()) co_return std::optional<SessionGoal>();
  auto const& goal = found->second;
  if (include_terminal == IncludeTerminal::no && is_terminal(goal.status))
    co_return std::optional<SessionGoal>();
  // Both sides are normalized before comparing, so different spellings that normalize to the same
  // workspace identity still match.
  if (workspace_path && workspace_files::normalize_workspace_path_identity(*workspace_path) !=
                            workspace_files::normalize_workspace_path_identity(goal.workspace_path))
    co_return std::optional<SessionGoal>();
  co_return std::optional<SessionGoal>(goal);
}

boost::asio::awaitable<GoalResult<std::vector<SessionGoal>>> SessionGoalManager::startup_snapshot()
    const {
  auto guard = co_await goals_lock_->read();
  if (store_error_) co_return std::unexpected(unavailable());
  std::vector<SessionGoal> out;
  out.reserve(goals_.size());
  for (auto const& [session, goal] : goals_) out.push_back(goal);
  co_return out;
}

// A session stays protected while its goal is unfinished, and also after the goal has ended as
// long as a turn is still recorded. Cancelling does not clear current_turn by itself, so this
// covers the time until the stop is confirmed.
boost::asio::awaitable<GoalResult<bool>> SessionGoalManager::has_session_identity_protection(
    std::string session_id) const {
  auto guard = co_await goals_lock_->read();
  if (store_error_) co_return std::unexpected(unavailable());
  auto found = goals_.find(session_id);
  if (found == goals_.end()) co_return false;
  co_return is_unfinished(found->second.status) || found->second.current_turn.has_value();
}

// Takes the goal as committed and runs after the goals lock has been given up. Before an app
// handle is set the event is dropped, not queued.
boost::asio::awaitable<void> SessionGoalManager::emit_changed(SessionGoal const& goal) const {
  auto handle = co_await app_handle();
  if (!handle) co_return;
  boost::json::object payload;
  payload["goal"] = view_value(goal);
  payload["goalId"] = goal.id;
  payload["goalRevision"] = goal.revision;
  payload["sessionId"] = goal.session_id;
  payload["workspacePath"] = goal.workspace_path;
  handle->app.emit("goal:changed", payload);
}

// Does nothing for a goal without a deadline timer, so callers need not know whether one exists.
// Because it aborts the task, the deadline timer must not call this for its own goal while it is
// still working.
boost::asio::awaitable<void> SessionGoalManager::cancel_deadline(std::string goal_id) {
  auto guard = co_await deadlines_->lock.write();
  auto found = deadlines_->entries.find(goal_id);
  if (found == deadlines_->entries.end()) co_return;
  found->second.cancel();
  deadlines_->entries.erase(found);
}

boost::asio::awaitable<void> SessionGoalManager::cancel_continuation(std::string goal_id) {
  auto guard = co_await continuations_->lock.write();
  auto found = continuations_->entries.find(goal_id);
  if (found == continuations_->entries.end()) co_return;
  found->second.cancel();
  continuations_->entries.erase(found);
}

// The flag goes up before the entries are cancelled, so request_continuation refuses new work
// while the lists are being emptied. The two lists are locked one after the other, not together.
boost::asio::awaitable<void> SessionGoalManager::close_timers() {
  timers_closed_.store(true, std::memory_order_release);
  for (auto* timers : {continuations_.get(), deadlines_.get()}) {
    auto guard = co_await timers->lock.write();
    for (auto& [goal_id, task] : timers->entries) task.cancel();
    timers->entries.clear();
  }
}

void SessionGoalManager::request_continuation(std::string goal_id,
                                              std::uint64_t delay_seconds) const {
  if (timers_closed()) return;
  ContinuationRequester requester;
  {
    // The callback is copied under the mutex and called after it is released, so it can take its
    // own locks or replace the requester without running into requester_mutex_. Without a
    // requester the request is dropped.
    std::lock_guard lock(requester_mutex_);
    requester = requester_;
  }
  if (requester) requester(std::move(goal_id), delay_seconds);
}

void SessionGoalManager::set_continuation_requester(ContinuationRequester requester) {
  std::lock_guard lock(requester_mutex_);
  requester_ = std::move(requester);
}

// Removes this goal's claim on the session's sidecar. The bool tells whether the sidecar was
// stopped; false is still a success, and the error case is kept for a missing app handle or
// registry.
boost::asio::awaitable<std::expected<bool, std::string>> SessionGoalManager::release_goal_owner(
    SessionGoal goal) const {
  auto handle = co_await app_handle();
  if (!handle)
    co_return std::unexpected(
        std::string("Goal owner release is unavailable before AppHandle initialization"));
  auto const& registry = handle->sessions.registry;
  if (!registry) co_return std::unexpected(std::string("Sidecar manager is unavailable"));
  bool const stopped = session_sidecar::session_lifecycle::release_session_sidecar(
      *registry, goal.session_id, sidecar::SidecarOwner::goal(goal.id));
  log::unified_log(LogLevel::info,
                   fmt::format("[Goal] Released owner {} from Session {} (sidecar_stopped={})",
                               goal.id, goal.session_id, stopped));
  co_return stopped;
}

boost::asio::awaitable<void> SessionGoalManager::send_terminal_notification(
    SessionGoal goal) const {
  // The goal's own setting and a terminal status are both required, so callers may pass a goal
  // without checking either first.
  if (!goal.notify_enabled || !is_terminal(goal.status)) co_return;
  auto handle = co_await app_handle();
  if (!handle) co_return;
  GoalNotification notification;
  switch (goal.status) {
    case GoalStatus::complete:
      notification.title = "目标已完成";
      break;
    case GoalStatus::blocked:
      notification.title = "目标受阻";
      break;
    // Covers the terminal statuses other than complete and blocked, such as canceled.
    default:
      notification.title = "目标已停止";
      break;
  }
  // For the objective "  Fix tests " without a terminal reason the body reads "Fix tests · Goal
  // has stopped.", the spaces around the objective being trimmed.
  notification.body =
      std::string(text::trim(goal.objective)) + " \u00B7 " +
      (goal.terminal_reason ? *goal.terminal_reason : std::string("Goal has stopped."));
  notification.session_id = text::trim(goal.session_id);
  notification.workspace_path = text::trim(goal.workspace_path);
  // Goal g1 in session s1 after 3 turns gives "goal:g1:3:s1", so the same ending of a goal
  // produces the same badge id.
  notification.badge_id = fmt::format("goal:{}:{}:{}", goal.id, goal.turn_count, goal.session_id);
  notification.created_at_ms = clock().system_now().count();
  context_.notifier->show(handle->app, notification);
}

boost::asio::awaitable<session_sidecar::keyed_lifecycle::KeyedLifecycleGuard>
SessionGoalManager::acquire_session_lifecycle(std::string session_id) const {
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry* registry = nullptr;
  // The shared pointer stays in this coroutine until acquire has finished, which keeps the
  // registry it points into alive while waiting. A state given in the context wins over the one
  // from the app handle.
  std::shared_ptr<session_sidecar::SessionState> state = context_.session_state;
  if (!state) {
    auto handle = co_await app_handle();
    if (handle) state = handle->sessions.state;
  }
  if (state) registry = &state->session_lifecycle_locks();
  // With no session state from either source there is nothing to lock, and the caller goes on with
  // an empty guard.
  if (!registry) co_return session_sidecar::keyed_lifecycle::KeyedLifecycleGuard{};
  auto work = registry->acquire({std::move(session_id)});
  co_return co_await std::move(work);
}

// Terminal transitions.

boost::asio::awaitable<TerminalOutcome> SessionGoalManager::transition_terminal_inner(
    std::string goal_id, GoalStatus status, std::optional<std::string> reason, GoalActor actor,
    std::optional<SidecarTurnIdentity> identity) {
  // Who may end a goal how: a user may only cancel, the model may end it in other ways but not
  // cancel, and the system may set any terminal status. These checks need no goal, so they come
  // before the commit.
  if (!is_terminal(status))
    co_return std::unexpected(GoalMutationError::goal("Goal terminal status is invalid"));
  if (actor == GoalActor::user && status != GoalStatus::canceled)
    co_return std::unexpected(
        GoalMutationError::goal("User Goal control may only cancel the Goal"));
  if (actor == GoalActor::model && status == GoalStatus::canceled)
    co_return std::unexpected(
        GoalMutationError::goal("Model may only mark a Goal complete or blocked"));
  auto const time = now();
  bool already_terminal = false;
  // The lambda refers to locals of this coroutine; that holds because the commit is awaited before
  // they go out of scope.
  Mutation<void> mutation = [&](SessionGoal& goal) -> GoalResult<void> {
    // The first terminal status wins. A later request leaves the goal unchanged and is reported as
    // GoalAlreadyTerminal, which also skips the second notification.
    if (is_terminal(goal.status)) {
      already_terminal = true;
      return {};
    }
    // The model has to prove it speaks for the turn now running: its sidecar generation must be
    // the session's recorded one, and queue id, generation and session must match the goal.
    // Checking inside the mutation tests the goal being committed, not a copy read earlier.
    if (actor == GoalActor::model) {
      if (!identity)
        return std::unexpected(GoalMutationError::stale_turn("Goal turn authority is missing"));
      if (!identity->registry)
        return std::unexpected(GoalMutationError::goal("Sidecar manager is unavailable"));
      auto current = sidecar_generation_is_current(*identity->registry, identity->session_id,
                                                   identity->sidecar_generation);
      if (!current) return std::unexpected(std::move(current).error());
      if (!*current)
        return std::unexpected(
            GoalMutationError::stale_turn("Model terminal update belongs to a previous Sidecar"));
      if (!goal.current_turn || !turn_identity_matches(goal, *identity))
        return std::unexpected(
            GoalMutationError::stale_turn("Goal turn authority is no longer current"));
      if (!goal.end_conditions.ai_can_exit)
        return std::unexpected(GoalMutationError::goal("This Goal does not allow AI to end it"));
    }
    goal.status = status;
    goal.terminal_reason = reason;
    goal.updated_at = time;
    goal.revision = raise(goal.revision);
    // Here revision moves with the change to the goal, while control_revision moves because the
    // status changed. record_dispatch_failure compares the latter to discard failures that belong
    // to an earlier control state.
    goal.control_revision = raise(goal.control_revision);
    return {};
  };
  auto work = commit<void>(goal_id, std::move(mutation));
  auto committed = co_await std::move(work);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  if (already_terminal) co_return GoalAlreadyTerminal{std::move(committed->goal)};
  co_await cancel_continuation(goal_id);
  // For the system actor the deadline timer is left alone, because that timer may itself be the
  // caller and would abort its own cleanup. stop_goal_for_end_condition cancels it later when the
  // call came from elsewhere.
  if (actor != GoalActor::system) co_await cancel_deadline(goal_id);
  if (committed->changed) co_await emit_changed(committed->goal);
  co_await send_terminal_notification(committed->goal);
  co_return GoalTransitioned{std::move(committed->goal)};
}

// Entry for callers without a turn identity. The model is turned away here, since its request
// cannot be checked without one.
boost::asio::awaitable<TerminalOutcome> SessionGoalManager::transition_terminal(
    std::string goal_id, GoalStatus status, std::optional<std::string> reason, GoalActor actor) {
  if (actor == GoalActor::model)
    co_return std::unexpected(
        GoalMutationError::stale_turn("Model terminal update requires current turn authority"));
  auto work =
      transition_terminal_inner(std::move(goal_id), status, std::move(reason), actor, std::nullopt);
  co_return co_await std::move(work);
}

boost::asio::awaitable<GoalResult<SessionGoal>> SessionGoalManager::cleanup_attempt(
    SessionGoal goal) {
  // Without a recorded turn, work may still be pending in the sidecar, so the stop is sent without
  // a queue id. The owner is released only after the stop succeeded, under the session's lifecycle
  // guard.
  if (!goal.current_turn) {
    auto stop = stop_goal_turn(goal, std::nullopt);
    auto stopped = co_await std::move(stop);
    if (!stopped)
      co_return std::unexpected(GoalMutationError::goal(
          "Goal canceled, but pending runtime work was not stopped: " + stopped.error()));
    std::expected<bool, std::string> released;
    {
      auto lifecycle = co_await acquire_session_lifecycle(goal.session_id);
      auto release = release_goal_owner(goal);
      released = co_await std::move(release);
    }
    if (!released)
      co_return std::unexpected(GoalMutationError::goal(
          "Goal canceled, but its Sidecar owner was not released: " + released.error()));
    co_return goal;
  }
  // With a recorded turn the stop names exactly that queue id. Only a confirmed stop leads to
  // abort_turn, which releases the owner and clears the turn; clearing it earlier would show the
  // goal as idle while its work may still run.
  auto const queue_id = goal.current_turn->queue_id;
  auto stop = stop_goal_turn(goal, queue_id);
  auto stopped = co_await std::move(stop);
  if (!stopped)
    co_return std::unexpected(GoalMutationError::goal(
        "Goal canceled, but exact runtime stop was not confirmed: " + stopped.error()));
  auto abort = abort_turn(goal.id, queue_id);
  co_return co_await std::move(abort);
}

// Commits the cancellation first and cleans up second, so an error from cleanup means the goal is
// already canceled but its runtime work is not confirmed stopped.
boost::asio::awaitable<GoalResult<SessionGoal>> SessionGoalManager::transition_goal_and_stop(
    std::string goal_id, std::optional<std::string> reason, bool retry_until_confirmed,
    GoalActor actor) {
  auto read = co_await get(goal_id);
  if (!read) co_return std::unexpected(std::move(read).error());
  if (!*read) co_return std::unexpected(identity_changed());
  TerminalOutcome outcome = std::unexpected(identity_changed());
  {
    // The guard covers only the transition and is gone before cleanup, since cleanup_attempt and
    // abort_turn acquire the same session's guard themselves.
    auto lifecycle = co_await acquire_session_lifecycle((*read)->session_id);
    auto transition = transition_terminal(goal_id, GoalStatus::canceled, std::move(reason), actor);
    outcome = co_await std::move(transition);
  }
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  SessionGoal goal;
  if (auto* done = std::get_if<GoalTransitioned>(&*outcome)) {
    goal = std::move(done->goal);
  } else {
    goal = std::move(std::get<GoalAlreadyTerminal>(*outcome).goal);
    // A goal that had already completed or been blocked is returned as it is. One that was already
    // canceled goes on to cleanup, so a repeated cancel can finish a stop that failed before.
    if (goal.status != GoalStatus::canceled) co_return goal;
  }
  for (;;) {
    auto attempt = cleanup_attempt(std::move(goal));
    auto attempted = co_await std::move(attempt);
    // A user's cancel makes one attempt and returns its error. An end condition keeps trying, with
    // no limit on the number of attempts, until cleanup succeeds or the goal can no longer be
    // read.
    if (attempted || !retry_until_confirmed) co_return attempted;
    log::unified_log(
        LogLevel::warn,
        fmt::format("[Goal] End-condition cleanup is not confirmed for {}: {}; retrying", goal_id,
                    attempted.error().text()));
    co_await clock().sleep_for(timings().cleanup_retry);
    // The goal was moved into the attempt and its turn may have changed during the sleep, so the
    // next attempt works from a fresh copy and names the right queue id.
    auto again = co_await get(goal_id);
    if (!again) co_return std::unexpected(std::move(again).error());
    if (!*again) co_return std::unexpected(identity_changed());
    goal = std::move(**again);
  }
}

boost::asio::awaitable<GoalResult<SessionGoal>> SessionGoalManager::cancel_goal_and_stop(
    std::string goal_id, std::optional<std::string> reason) {
  auto work =
      transition_goal_and_stop(std::move(goal_id), std::move(reason), false, GoalActor::user);
  co_return co_await std::move(work);
}

boost::asio::awaitable<GoalResult<SessionGoal>> SessionGoalManager::stop_goal_for_end_condition(
    std::string goal_id, std::string reason, bool called_by_deadline_timer) {
  auto work = transition_goal_and_stop(goal_id, std::move(reason), true, GoalActor::system);
  auto result = co_await std::move(work);
  // Runs only after confirmed cleanup, and not when the deadline timer is the caller, as that
  // would abort the task awaiting this result.
  if (result && !called_by_deadline_timer) co_await cancel_deadline(goal_id);
  co_return result;
}

// Counts a turn that could not be started. The caller passes the control revision it acted on: if
// it dispatched at 7 and a pause has since raised it, the failure is ignored. The same holds once
// the goal is inactive or has a turn; the goal then comes back unchanged as a success.
boost::asio::awaitable<GoalResult<SessionGoal>> SessionGoalManager::record_dispatch_failure(
    std::string goal_id, std::uint64_t expected_control_revision,
    std::optional<std::string> failure) {
  auto const time = now();
  bool blocked = false;
  Mutation<void> mutation = [&](SessionGoal& goal) -> GoalResult<void> {
    if (goal.status != GoalStatus::active || goal.control_revision != expected_control_revision ||
        goal.current_turn)
      return {};
    goal.consecutive_failures = raise(goal.consecutive_failures);
    // Reaching the threshold blocks the goal, and only then does control_revision move; a failure
    // below it changes just the counter, the time and revision.
    if (goal.consecutive_failures >= kFailuresThatBlock) {
      goal.status = GoalStatus::blocked;
      goal.terminal_reason = std::string(kFailuresReason);
      if (failure) *goal.terminal_reason += ": " + *failure;
      goal.control_revision = raise(goal.control_revision);
      blocked = true;
    }
    goal.updated_at = time;
    goal.revision = raise(goal.revision);
    return {};
  };
  auto work = commit<void>(goal_id, std::move(mutation));
  auto committed = co_await std::move(work);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  if (committed->changed) co_await emit_changed(committed->goal);
  if (blocked) {
    co_await cancel_deadline(goal_id);
    // The result is dropped on purpose of the flow here: the blocked status is already stored, and
    // a failed release does not keep the notification from going out.
    auto release = release_goal_owner(committed->goal);
    (void)co_await std::move(release);
    co_await send_terminal_notification(committed->goal);
  }
  co_return std::move(committed->goal);
}

// Stop and abort.

boost::asio::awaitable<std::expected<void, std::string>> SessionGoalManager::stop_goal_turn(
    SessionGoal goal, std::optional<std::string> queue_id) const {
  // Sends the stop to the session's sidecar and returns success only on an explicit confirmation.
  // Nothing in the goal changes here; callers update it afterwards.
  auto handle = co_await app_handle();
  if (!handle) co_return std::unexpected(std::string("App handle is unavailable"));
  auto const& registry = handle->sessions.registry;
  if (!registry) co_return std::unexpected(std::string("Sidecar manager is unavailable"));
  auto port =
      session_sidecar::session_lifecycle::get_session_sidecar_port(*registry, goal.session_id);
  // A session without a live sidecar runs nothing of the goal.
  if (!port) co_return std::expected<void, std::string>{};
  if (!handle->sessions.sidecars)
    co_return std::unexpected(
        std::string("create Goal stop client: sidecar services are not available"));

  boost::json::object body;
  // queueId is present in the body in both cases: the exact turn when known, JSON null when the
  // stop concerns the goal as a whole.
  body["goalId"] = goal.id;
  if (queue_id)
    body["queueId"] = *queue_id;
  else
    body["queueId"] = nullptr;
  auto request = sidecar::sidecar_request("POST", *port, kGoalStopRoute, timings().stop_limit);
  // Also bounded on the client's clock, so that the limit follows the application's clock.
  request.idle_limit = timings().stop_limit;
  request.body = boost::json::serialize(body);
  auto exchange = handle->sessions.sidecars->http().request(std::move(request));
  auto answer = co_await std::move(exchange);
  if (!answer) {
    auto const& failure = answer.error();
    // A failure while reading the body means an answer had begun, so its message differs from that
    // of a request that failed at another stage. Either way the stop counts as unconfirmed.
    if (failure.stage == net::FailureStage::body)
      co_return std::unexpected("read /goal/stop response: " + failure.message);
    co_return std::unexpected("request /goal/stop: " + failure.message);
  }
  co_return validate_stop_confirmation(answer->status, answer->body);
}

boost::asio::awaitable<GoalResult<SessionGoal>> SessionGoalManager::abort_turn(
    std::string goal_id, std::string queue_id) {
  // This first read serves only to learn which session to lock. Callers that already hold that
  // session's guard use abort_turn_with_lifecycle instead.
  auto read = co_await get(goal_id);
  if (!read) co_return std::unexpected(std::move(read).error());
  if (!*read) co_return std::unexpected(identity_changed());
  auto lifecycle = co_await acquire_session_lifecycle((*read)->session_id);
  auto work = abort_turn_with_lifecycle(std::move(goal_id), std::move(queue_id));
  co_return co_await std::move(work);
}

boost::asio::awaitable<GoalResult<SessionGoal>> SessionGoalManager::abort_turn_with_lifecycle(
    std::string goal_id, std::string queue_id) {
  // Reads the goal again, because it may have changed while the caller waited for the lifecycle
  // guard.
  auto read = co_await get(goal_id);
  if (!read) co_return std::unexpected(std::move(read).error());
  if (!*read) co_return std::unexpected(identity_changed());
  SessionGoal snapshot = std::move(**read);
  // The goal has moved on to another turn, which this call must not clear, so it is returned
  // untouched.
  if (snapshot.current_turn && snapshot.current_turn->queue_id != queue_id) co_return snapshot;
  // The owner of an inactive goal is released before its turn is cleared. If the release fails,
  // the turn stays recorded and a later call can repeat both steps. An active goal keeps its owner
  // for the next turn.
  if (snapshot.status != GoalStatus::active) {
    auto release = release_goal_owner(snapshot);
    auto released = co_await std::move(release);
    if (!released) co_return std::unexpected(GoalMutationError::goal(std::move(released).error()));
  }
  // Nothing is left to clear, as when the abort is repeated. An active goal still gets a
  // continuation request, so it does not stand still.
  if (!snapshot.current_turn) {
    if (snapshot.status == GoalStatus::active) request_continuation(goal_id, 0);
    co_return snapshot;
  }
  auto const time = now();
  Mutation<void> mutation = [&](SessionGoal& goal) -> GoalResult<void> {
    // Compared again inside the commit, since the goal can change between the snapshot and this
    // point. On a mismatch it stays unchanged and no event is sent.
    if (goal.current_turn && goal.current_turn->queue_id == queue_id) {
      goal.current_turn.reset();
      goal.updated_at = time;
      goal.revision = raise(goal.revision);
    }
    return {};
  };
  auto work = commit<void>(goal_id, std::move(mutation));
  auto committed = co_await std::move(work);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  if (committed->changed) co_await emit_changed(committed->goal);
  if (committed->goal.status == GoalStatus::active) request_continuation(goal_id, 0);
  co_return std::move(committed->goal);
}

// Clears the turn tied to one sidecar generation. Terminal goals are included because they can
// still hold a turn. False means there was no such turn; for example, revoking generation 4 leaves
// a turn of generation 5 alone.
boost::asio::awaitable<GoalResult<bool>> SessionGoalManager::revoke_turn_authorities_for_sidecar(
    std::string session_id, std::uint64_t generation) {
  auto read = co_await get_for_session(session_id, std::nullopt, IncludeTerminal::yes);
  if (!read) co_return std::unexpected(std::move(read).error());
  if (!*read || !(*read)->current_turn || (*read)->current_turn->sidecar_generation != generation)
    co_return false;
  auto work = abort_turn((*read)->id, (*read)->current_turn->queue_id);
  auto aborted = co_await std::move(work);
  if (!aborted) co_return std::unexpected(std::move(aborted).error());
  co_return true;
}

boost::asio::awaitable<GoalResult<void>>
SessionGoalManager::reconcile_turn_authorities_with_live_sidecars(
    sidecar::SidecarRegistryHandle registry) {
  if (!registry)
    co_return std::unexpected(GoalMutationError::goal("Sidecar manager is unavailable"));
  // The set is copied inside its own block so the registry mutex is released before the first
  // co_await.
  std::set<std::pair<std::string, std::uint64_t>> live;
  {
    std::lock_guard lock(registry->mutex);
    live = registry->manager.live_sidecar_set();
  }
  auto snapshot = co_await startup_snapshot();
  if (!snapshot) co_return std::unexpected(std::move(snapshot).error());
  // Session and generation must both be live: a turn of generation 4 is orphaned when the
  // session's live sidecar has generation 5. The ids are gathered first, because each abort below
  // commits and changes the goals.
  std::vector<std::pair<std::string, std::string>> orphaned;
  for (auto const& goal : *snapshot)
    if (goal.current_turn &&
        !live.contains({goal.session_id, goal.current_turn->sidecar_generation}))
      orphaned.emplace_back(goal.id, goal.current_turn->queue_id);
  for (auto& [goal_id, queue_id] : orphaned) {
    auto work = abort_turn(goal_id, queue_id);
    auto aborted = co_await std::move(work);
    // Each abort is a commit of its own. The first failure ends the loop, and turns already
    // cleared stay cleared.
    if (!aborted) co_return std::unexpected(std::move(aborted).error());
  }
  co_return GoalResult<void>{};
}

// Settlements from the sidecar.

boost::asio::awaitable<GoalResult<SessionGoal>> SessionGoalManager::pause_turn_from_sidecar(
    sidecar::SidecarRegistryHandle registry, std::string session_id, std::string goal_id,
    std::string queue_id, std::uint64_t generation) {
  // Taken before the generation check and held through the commit, so both steps run within one
  // lifecycle guard of the session.
  auto lifecycle = co_await acquire_session_lifecycle(session_id);
  if (!registry)
    co_return std::unexpected(GoalMutationError::goal("Sidecar manager is unavailable"));
  auto current = sidecar_generation_is_current(*registry, session_id, generation);
  if (!current) co_return std::unexpected(std::move(current).error());
  if (!*current)
    co_return std::unexpected(
        GoalMutationError::stale_turn("Pause belongs to a previous Sidecar generation"));
  auto const time = now();
  bool terminal = false;
  Mutation<void> mutation = [&](SessionGoal& goal) -> GoalResult<void> {
    if (goal.session_id != session_id)
      return std::unexpected(GoalMutationError::goal_changed("Goal Session changed"));
    // A goal that has ended stays ended: the pause succeeds without changing it, and its
    // continuation timer is not touched.
    if (is_terminal(goal.status)) {
      terminal = true;
      return {};
    }
    if (goal.status == GoalStatus::paused) return {};
    // A pause is accepted between turns or from the sidecar that runs the current turn; both queue
    // id and generation have to match.
    bool const own_turn =
        !goal.current_turn || (goal.current_turn->queue_id == queue_id &&
                               goal.current_turn->sidecar_generation == generation);
    if (!own_turn)
      return std::unexpected(
          GoalMutationError::stale_turn("Pause does not own the current Goal turn"));
    // The turn itself stays recorded. finalize_turn_from_sidecar or an abort clears it later, and
    // until then it still marks work in progress.
    goal.status = GoalStatus::paused;
    goal.updated_at = time;
    goal.revision = raise(goal.revision);
    goal.control_revision = raise(goal.control_revision);
    return {};
  };
  auto work = commit<void>(goal_id, std::move(mutation));
  auto committed = co_await std::move(work);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  // Also runs when the goal was already paused, so no scheduled continuation wakes it.
  if (!terminal) co_await cancel_continuation(goal_id);
  if (committed->changed) co_await emit_changed(committed->goal);
  co_return std::move(committed->goal);
}

// Settles a finished turn. Possible results are: no change for an unknown queue id, a cleared turn
// if its sidecar is outdated or the goal is paused or canceled, or a full account of the outcome.
// Only the last one sets applied in the result.
boost::asio::awaitable<GoalResult<FinalizeResult>> SessionGoalManager::finalize_turn_from_sidecar(
    sidecar::SidecarRegistryHandle registry, std::string goal_id, std::string queue_id,
    std::uint64_t generation, GoalTurnOutcome outcome) {
  auto const time = now();
  bool applied = false;
  bool blocked = false;
  bool stale = false;
  Mutation<void> mutation = [&](SessionGoal& goal) -> GoalResult<void> {
    // Makes a repeated report harmless: the first one cleared the turn, so the second finds no
    // match and counts nothing twice.
    if (!goal.current_turn || goal.current_turn->queue_id != queue_id) return {};
    auto const& turn = *goal.current_turn;
    // Authority goes only when the turn's own sidecar is no longer the session's; a caller
    // that merely presents another generation does not own the turn and changes nothing.
    if (!registry)
      return std::unexpected(GoalMutationError::goal("Sidecar manager is unavailable"));
    auto turn_current =
        sidecar_generation_is_current(*registry, goal.session_id, turn.sidecar_generation);
    if (!turn_current) return std::unexpected(std::move(turn_current).error());
    if (!*turn_current) {
      goal.current_turn.reset();
      goal.updated_at = time;
      goal.revision = raise(goal.revision);
      stale = true;
      return {};
    }
    if (turn.sidecar_generation != generation)
      return std::unexpected(
          GoalMutationError::stale_turn("Finalize does not own the current Goal turn"));
    // The turn is closed without adding its duration, tokens or success to the totals. A goal the
    // model completed during the turn does not stop here, so its last turn is still counted.
    if (goal.status == GoalStatus::paused || goal.status == GoalStatus::canceled) {
      goal.current_turn.reset();
      goal.updated_at = time;
      goal.revision = raise(goal.revision);
      return {};
    }
    // Copied out first, because turn refers into current_turn, which the next line destroys.
    auto const turn_number = turn.turn_number;
    goal.current_turn.reset();
    // Takes the larger value instead of adding one: with a count of 4, settling turn 5 gives 5,
    // and a turn numbered below the count cannot lower it.
    goal.turn_count = std::max(goal.turn_count, turn_number);
    goal.last_executed_at = time;
    goal.total_duration_ms = add_saturating(goal.total_duration_ms, outcome.duration_ms);
    goal.total_tokens = add_saturating(goal.total_tokens, outcome.consumed_tokens);
    if (outcome.success) {
      goal.consecutive_failures = 0;
    } else {
      goal.consecutive_failures = raise(goal.consecutive_failures);
      // Only an active goal can become blocked here, so a goal that completed during this turn
      // keeps its status and reason even if the turn reports a failure.
      if (goal.consecutive_failures >= kFailuresThatBlock && goal.status == GoalStatus::active) {
        goal.status = GoalStatus::blocked;
        goal.terminal_reason = std::string(kFailuresReason);
        if (outcome.error) *goal.terminal_reason += ": " + *outcome.error;
        goal.control_revision = raise(goal.control_revision);
        blocked = true;
      }
    }
    goal.updated_at = time;
    goal.revision = raise(goal.revision);
    applied = true;
    return {};
  };
  auto work = commit<void>(goal_id, std::move(mutation));
  auto committed = co_await std::move(work);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  auto const& goal = committed->goal;
  if (committed->changed) co_await emit_changed(goal);
  // A turn lost with its sidecar is followed up at once and does not count as a failure. A settled
  // turn continues at once after success and after a delay based on the consecutive failures
  // otherwise.
  if (stale && goal.status == GoalStatus::active)
    request_continuation(goal_id, 0);
  else if (applied && goal.status == GoalStatus::active)
    request_continuation(goal_id,
                         outcome.success ? 0 : retry_delay_seconds(goal.consecutive_failures));
  // Once the goal is inactive and no turn is left, it needs no sidecar. This also runs when the
  // mutation changed nothing, which gives a release that failed earlier another chance.
  if (goal.status != GoalStatus::active && !goal.current_turn) {
    auto release = release_goal_owner(goal);
    (void)co_await std::move(release);
  }
  if (blocked) {
    co_await cancel_deadline(goal_id);
    co_await send_terminal_notification(goal);
  }
  // goal refers into committed, so the move has to come last, after every use of that reference.
  co_return FinalizeResult{std::move(committed->goal), applied};
}

// Checks.

std::optional<std::string> end_condition_reason(SessionGoal const& goal, UtcDateTime now) {
  // Both limits are inclusive: with a maximum of 5, a count of 4 goes on and 5 ends the goal. If
  // both limits are reached, the deadline is the reason given. Limits that are not set are
  // skipped.
  auto const& conditions = goal.end_conditions;
  if (conditions.deadline && now >= *conditions.deadline)
    return std::string("Goal deadline reached");
  if (conditions.max_executions && goal.turn_count >= *conditions.max_executions)
    return std::string("Goal maximum executions reached");
  return std::nullopt;
}

// Demands a 2xx status and a JSON object with success or alreadyStopped set to true. For example,
// {"success":false,"alreadyStopped":true} passes, while {"success":false,"error":"busy"} fails
// with "busy".
std::expected<void, std::string> validate_stop_confirmation(unsigned status,
                                                            std::string_view body) {
  if (status < 200 || status > 299)
    return std::unexpected(
        fmt::format("/goal/stop returned HTTP {}: {}", net::status_text(status), body));
  auto parsed = json::parse(body);
  if (!parsed)
    return std::unexpected("parse /goal/stop response: " +
                           parsed.error().render(json::Rendering::with_position));
  auto const* object = parsed->if_object();
  if (object == nullptr) return std::unexpected(std::string(kStopNotConfirmed));
  // Only a JSON boolean counts, so 1 or the string "true" is no confirmation, and a missing key is
  // the same as false.
  auto is_true = [object](std::string_view key) {
    auto const* member = object->if_contains(key);
    return member != nullptr && member->is_bool() && member->as_bool();
  };
  if (is_true("success") || is_true("alreadyStopped")) return {};
  if (auto const* error = object->if_contains("error"); error != nullptr && error->is_string())
    return std::unexpected(std::string(error->as_string()));
  return std::unexpected(std::string(kStopNotConfirmed));
}

std::expected<void, std::string> validate_goal_stop_identity(SessionGoal const& goal,
                                                             std::string_view queue_id) {
  // A goal without a turn passes, as there is no other turn the stop could be mistaken for; a
  // different queue id fails.
  if (!goal.current_turn || goal.current_turn->queue_id == queue_id) return {};
  return std::unexpected(std::string("Goal turn identity changed before stop confirmation"));
}

// A session with no recorded generation yields false, not an error. The registry mutex is taken
// here, so callers must not hold it already. The answer describes the moment of the call, as the
// mutex is released on return.
GoalResult<bool> sidecar_generation_is_current(sidecar::SidecarRegistry& registry,
                                               std::string const& session_id,
                                               std::uint64_t generation) {
  std::lock_guard lock(registry.mutex);
  auto recorded = registry.manager.generation_for(session_id);
  return recorded && *recorded == generation;
}

// All three parts have to match. Queue id and generation pin the turn and the sidecar running it,
// and the session guards against a goal that has moved.
bool turn_identity_matches(SessionGoal const& goal, SidecarTurnIdentity const& identity) {
  return goal.current_turn && goal.current_turn->queue_id == identity.queue_id &&
         goal.current_turn->sidecar_generation == identity.sidecar_generation &&
         goal.session_id == identity.session_id;
}

namespace {

boost::asio::awaitable<std::expected<bool, std::string>> protection_answer(
    std::weak_ptr<SessionGoalManager> weak, std::string session_id) {
  // Locking keeps the manager alive while the answer is awaited. If it is already gone, no goal
  // can protect the session and the answer is false.
  auto manager = weak.lock();
  if (!manager) co_return false;
  auto answer = co_await manager->has_session_identity_protection(std::move(session_id));
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return *answer;
}

}  // namespace

// The check is installed with a weak pointer, so the registration does not keep the manager alive
// after its owners have let it go.
void install_session_protection(std::shared_ptr<SessionGoalManager> const& manager) {
  std::weak_ptr<SessionGoalManager> weak = manager;
  session_sidecar::session_protection::set_goal_protection_check(
      [weak](std::string session_id) { return protection_answer(weak, std::move(session_id)); });
}

}  // namespace quillop::session_goal

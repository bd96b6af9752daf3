#pragma once

// `SessionGoalManager`: the one owner of the session goals of the application. The
// composition root builds it once (on the blocking pool, since the store's load may wait up to
// 5 s on the lock directory) and keeps it as managed state; first users await that build.
//
// It holds the goal store in memory behind an asynchronous read-write lock and lets every
// change pass through one commit step: under the write lock, copy the held map, change the
// copy, write the copy to "session_goals.json", and only then swap it in. A failed write
// changes nothing in memory, so memory and file always agree. A store that failed to load
// stays unavailable for the run: every read and commit answers "store_corrupt: <load text>"
// and the file is never written.
//
// Beside the goals it keeps the handles of each goal's pending continuation and deadline
// tasks (armed by the scheduler), the application handle (set once at start-up), and offers
// what every goal operation shares: reads, the "goal:changed" event, the release of a goal's
// claim on its session's sidecar, the terminal notification, the terminal transitions, the
// goal-scoped stop ("/goal/stop") and the withdrawal of a turn's authority.
//
// Locks: four `runtime::RwLock`s (goals, continuations, deadlines, application handle); no
// core operation holds two at once. Order on one session: the session's lifecycle lock, then
// the goals write lock, then, inside a commit that tests a generation, the sidecar registry's
// mutex. Nothing is held while a request to a sidecar is outstanding.
//
// Thread-safety: every member may be called from any task of the application's runtime.
// Requires: the runtime, the clock and the session state outlive the manager.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/app.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/rw_lock.hpp"
#include "session_goal/sidecar_claim.hpp"
#include "session_goal/store.hpp"
#include "session_goal/timings.hpp"
#include "session_goal/types.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "session_sidecar/session_context.hpp"

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::session_sidecar {
class SessionState;
}  // namespace quillop::session_sidecar

namespace quillop::session_goal {

class GoalNotifier;
class WakeLock;

// What the goal Parts call the application handle: the framework's handle (events, managed
// state, notifications) and the sidecar session context it manages (registry, HTTP client,
// lifecycle locks).
struct GoalAppHandle {
  framework::AppHandle app;
  session_sidecar::SessionContext sessions;
};

// What the manager is built with.
struct GoalManagerContext {
  runtime::Runtime* runtime = nullptr;  // required: the blocking pool of every store write
  runtime::Clock* clock = nullptr;      // required: every time read and wait
  GoalTimings timings;
  // Empty: `store::default_store_path()`.
  std::filesystem::path store_path;
  // The session lifecycle locks; none: those of the application handle's session context.
  std::shared_ptr<session_sidecar::SessionState> session_state;
  // None: `FrameworkGoalNotifier`.
  std::shared_ptr<GoalNotifier> notifier;
  // None: `RecordedWakeLock`.
  std::shared_ptr<WakeLock> wake_lock;
};

// One pending timer task of a goal (its continuation or its deadline). The task checks
// `cancelled` under its map's write lock before it acts, and `cancel` sets it under the same
// lock, so a cancelled task never runs its step or its commit after the cancel returns.
struct GoalTimerTask {
  runtime::JoinHandle<void> handle;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  // Requires: the map's write lock is held.
  void cancel();
  bool is_finished() const { return handle.is_finished(); }
};

// Goal id -> its pending task; `entries` guarded by `lock`.
struct GoalTimerMap {
  runtime::RwLock lock;
  std::unordered_map<std::string, GoalTimerTask> entries;
};

// Who asks for a terminal transition.
enum class GoalActor : std::uint8_t { model, user, system };

// The turn identity a sidecar presents with a model's terminal update.
struct SidecarTurnIdentity {
  std::string queue_id;
  std::string session_id;
  std::uint64_t sidecar_generation = 0;
  sidecar::SidecarRegistryHandle registry;  // consulted for the generation test
};

// The outcome of the shared terminal transition step.
struct GoalTransitioned {
  SessionGoal goal;  // after the change
};
struct GoalAlreadyTerminal {
  SessionGoal goal;  // as stored
};
using TerminalOutcome = GoalResult<std::variant<GoalTransitioned, GoalAlreadyTerminal>>;

// What a commit gives back: the goal after the step, whether it changed (and so was written),
// and the mutation's own value.
template <class T>
struct Committed {
  SessionGoal goal;
  bool changed = false;
  T value;
};
template <>
struct Committed<void> {
  SessionGoal goal;
  bool changed = false;
};

// A turn's settlement as the sidecar reports it.
struct GoalTurnOutcome {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> output_text;
  std::uint64_t duration_ms = 0;
  std::uint64_t consumed_tokens = 0;
};

struct FinalizeResult {
  SessionGoal goal;
  bool applied = false;
};

enum class IncludeTerminal : std::uint8_t { no, yes };

// Arms a goal's continuation after `delay_seconds` whole seconds without waiting: the
// scheduler installs it (`SessionGoalManager::set_continuation_requester`).
using ContinuationRequester = std::function<void(std::string goal_id, std::uint64_t delay_seconds)>;

class SessionGoalManager : public std::enable_shared_from_this<SessionGoalManager> {
 public:
  // Loads the store (blocking: it may wait on the lock directory); a failed load leaves the
  // manager with an unavailable store, logging nothing.
  // Requires: `context.runtime` and `context.clock` set.
  static std::shared_ptr<SessionGoalManager> create(GoalManagerContext context);
  // `create` on the context's blocking pool, awaited.
  static boost::asio::awaitable<std::shared_ptr<SessionGoalManager>> open(
      GoalManagerContext context);

  SessionGoalManager(SessionGoalManager const&) = delete;
  SessionGoalManager& operator=(SessionGoalManager const&) = delete;

  std::filesystem::path const& path() const { return path_; }
  GoalTimings const& timings() const { return context_.timings; }
  runtime::Runtime& runtime() const { return *context_.runtime; }
  runtime::Clock& clock() const { return *context_.clock; }
  WakeLock& wake_lock() const { return *context_.wake_lock; }
  // The load text when the store is unavailable.
  std::optional<std::string> const& store_error() const { return store_error_; }
  // The current UTC time on the manager's clock (millisecond precision).
  UtcDateTime now() const;

  // Stores the application handle, replacing an earlier one.
  boost::asio::awaitable<void> set_app_handle(GoalAppHandle handle);
  // A copy of the handle; none before start-up set it.
  boost::asio::awaitable<std::optional<GoalAppHandle>> app_handle() const;

  // The commit step on the goal `goal_id`: under the goals write lock, run `mutation` on a
  // copy; its error, an unavailable store ("store_corrupt") or an unknown id (goal_changed
  // "Goal identity changed") ends the step with nothing written. A goal left equal to its
  // before-copy is not written; otherwise the copy is persisted (a failure is a plain error
  // with the persist text, memory unchanged) and swapped in. Events, timers, releases and
  // notifications are the caller's business afterwards.
  template <class T>
  using Mutation = std::function<GoalResult<T>(SessionGoal& goal)>;
  template <class T>
  boost::asio::awaitable<GoalResult<Committed<T>>> commit(std::string goal_id,
                                                          Mutation<T> mutation);

  // The same discipline for a change of the whole map (creating a goal): `change` edits a
  // copy of the held map and returns its value; the copy is then persisted and swapped in.
  // Requires: `change` changes the map when it succeeds.
  template <class T>
  using MapChange = std::function<GoalResult<T>(GoalMap& goals)>;
  template <class T>
  boost::asio::awaitable<GoalResult<T>> commit_map(MapChange<T> change);

  // Reads: copies, never references into the held map.
  boost::asio::awaitable<GoalResult<std::optional<SessionGoal>>> get(std::string goal_id) const;
  // The session's goal; without `include_terminal` only an unfinished one; with a workspace
  // path only when its identity form is the goal's.
  boost::asio::awaitable<GoalResult<std::optional<SessionGoal>>> get_for_session(
      std::string session_id, std::optional<std::string> workspace_path,
      IncludeTerminal include_terminal) const;
  // Every goal, in no defined order.
  boost::asio::awaitable<GoalResult<std::vector<SessionGoal>>> startup_snapshot() const;
  // True while the session has an unfinished goal or a goal that still holds a turn.
  boost::asio::awaitable<GoalResult<bool>> has_session_identity_protection(
      std::string session_id) const;

  // "goal:changed" {goal, goalId, goalRevision, sessionId, workspacePath} to every window;
  // nothing before the application handle is set.
  boost::asio::awaitable<void> emit_changed(SessionGoal const& goal) const;

  // For tests and diagnostics: whether a commit holds the goals' write lock right now.
  bool goals_write_locked() const { return goals_lock_->is_write_locked(); }

  // Cancel and drop the goal's pending task, if any.
  boost::asio::awaitable<void> cancel_deadline(std::string goal_id);
  boost::asio::awaitable<void> cancel_continuation(std::string goal_id);
  // The maps the scheduler arms its tasks in.
  GoalTimerMap& continuations() const { return *continuations_; }
  GoalTimerMap& deadlines() const { return *deadlines_; }

  // The exit's step before the sidecars stop: cancels every pending continuation and deadline
  // and refuses new ones from then on (`request_continuation` arms nothing; the scheduler
  // tests `timers_closed` under a map's write lock before it puts a task in), so that no
  // stopping sidecar's notice leads to a turn on a sidecar that outlives the application.
  boost::asio::awaitable<void> close_timers();
  bool timers_closed() const { return timers_closed_.load(std::memory_order_acquire); }

  // Arms the goal's continuation through the installed requester; never waits. Without one
  // (no scheduler in this process), or once the timers are closed, nothing is armed.
  void request_continuation(std::string goal_id, std::uint64_t delay_seconds) const;
  void set_continuation_requester(ContinuationRequester requester);

  // Releases the goal's owner (`SidecarOwner::goal`) from its session's sidecar; whether that
  // stopped the sidecar. Errors: "Goal owner release is unavailable before AppHandle
  // initialization", "Sidecar manager is unavailable".
  boost::asio::awaitable<std::expected<bool, std::string>> release_goal_owner(
      SessionGoal goal) const;
  // The terminal notification of a goal that ended, when it asks for one.
  boost::asio::awaitable<void> send_terminal_notification(SessionGoal goal) const;

  // The session's lifecycle lock (the context's session state, else the application
  // handle's); an empty guard when neither exists.
  boost::asio::awaitable<session_sidecar::keyed_lifecycle::KeyedLifecycleGuard>
  acquire_session_lifecycle(std::string session_id) const;

  // Terminal transitions.
  // The shared step: refuses a target that is not terminal ("Goal terminal status is
  // invalid"), a user's complete or blocked, a model's cancel; a model needs the current
  // turn's identity. An already terminal goal is left unchanged.
  boost::asio::awaitable<TerminalOutcome> transition_terminal_inner(
      std::string goal_id, GoalStatus status, std::optional<std::string> reason, GoalActor actor,
      std::optional<SidecarTurnIdentity> identity);
  // A model's terminal update on behalf of the sidecar turn `queue_id` (none: refused with
  // stale_turn "Goal turn authority is missing") of the sidecar of `generation`: the shared
  // step with that identity. Refusals besides the shared step's: stale_turn "Model terminal
  // update belongs to a previous Sidecar" when `generation` is no longer the session's,
  // stale_turn "Goal turn authority is no longer current" when the goal's turn is not that
  // one, "This Goal does not allow AI to end it". Takes no session lifecycle lock; the
  // registry's mutex is taken inside the commit, for the generation test only.
  boost::asio::awaitable<TerminalOutcome> transition_terminal_authorized_from_sidecar(
      std::string goal_id, GoalStatus status, std::optional<std::string> reason,
      std::optional<std::string> queue_id, std::string session_id, std::uint64_t generation,
      sidecar::SidecarRegistryHandle registry);
  // The same without an identity (a model is refused).
  boost::asio::awaitable<TerminalOutcome> transition_terminal(std::string goal_id,
                                                              GoalStatus status,
                                                              std::optional<std::string> reason,
                                                              GoalActor actor);
  // Cancels the goal under its session's lifecycle lock, then stops its work in the sidecar and
  // releases its owner, retrying every `cleanup_retry` until confirmed when asked to.
  boost::asio::awaitable<GoalResult<SessionGoal>> transition_goal_and_stop(
      std::string goal_id, std::optional<std::string> reason, bool retry_until_confirmed,
      GoalActor actor);
  // The user's cancel: one attempt.
  boost::asio::awaitable<GoalResult<SessionGoal>> cancel_goal_and_stop(
      std::string goal_id, std::optional<std::string> reason);
  // An end condition's cancel, retried until confirmed; the deadline timer passes
  // `called_by_deadline_timer` so that its own task is not cancelled.
  boost::asio::awaitable<GoalResult<SessionGoal>> stop_goal_for_end_condition(
      std::string goal_id, std::string reason, bool called_by_deadline_timer);
  // Counts a failed dispatch of an active goal without a turn and with the expected control
  // revision; the tenth in a row blocks it. Returns the goal after the step.
  boost::asio::awaitable<GoalResult<SessionGoal>> record_dispatch_failure(
      std::string goal_id, std::uint64_t expected_control_revision,
      std::optional<std::string> failure);

  // Asks the session's sidecar to stop the goal's work ({"goalId","queueId"|null} to
  // "/goal/stop"); success when it confirms, or when no sidecar runs for the session. One
  // attempt within `stop_limit`, holding no goal lock and no thread.
  boost::asio::awaitable<std::expected<void, std::string>> stop_goal_turn(
      SessionGoal goal, std::optional<std::string> queue_id) const;
  // Withdraws the authority of the turn `queue_id` once it can no longer act: releases the
  // owner of a goal that is not active, asks an active one for its next continuation at once.
  // `abort_turn` takes the session's lifecycle lock; `abort_turn_with_lifecycle` expects the
  // caller to hold it.
  boost::asio::awaitable<GoalResult<SessionGoal>> abort_turn(std::string goal_id,
                                                             std::string queue_id);
  boost::asio::awaitable<GoalResult<SessionGoal>> abort_turn_with_lifecycle(std::string goal_id,
                                                                            std::string queue_id);

  // After the sidecar of (`session_id`, `generation`) went away: aborts the turn it held for
  // the session's goal; whether one was aborted.
  boost::asio::awaitable<GoalResult<bool>> revoke_turn_authorities_for_sidecar(
      std::string session_id, std::uint64_t generation);
  // Aborts every turn whose (session, generation) is no longer registered.
  boost::asio::awaitable<GoalResult<void>> reconcile_turn_authorities_with_live_sidecars(
      sidecar::SidecarRegistryHandle registry);

  // The sidecar's pause of the session's goal (on behalf of the turn `queue_id`, or while no
  // turn holds it), under the session's lifecycle lock.
  boost::asio::awaitable<GoalResult<SessionGoal>> pause_turn_from_sidecar(
      sidecar::SidecarRegistryHandle registry, std::string session_id, std::string goal_id,
      std::string queue_id, std::uint64_t generation);
  // A sidecar's claim of the next turn of its session's goal, under the session's lifecycle
  // lock from the generation test to the owner attachment. Refusals, in order: stale_turn
  // "Turn belongs to a previous Sidecar generation"; from the commit, goal_changed "Goal
  // Session changed", terminal "Goal is terminal", stale_revision "expected control revision
  // <n>, current <m>", turn_conflict "Another Goal turn currently owns this Session" (the
  // same queue id and generation instead get their turn again, unchanged), the end condition
  // (the goal is canceled with the reason, keeping the refused turn's authority until it is
  // aborted; terminal with the reason), turn_conflict "Goal is paused" for a continuation of a
  // paused goal. A granted turn (a paused goal becomes active) makes the goal an owner of the
  // session's sidecar; when that sidecar is gone or replaced meanwhile the turn is withdrawn
  // at once (`abort_turn_with_lifecycle`) and the claim refused with stale_turn "Goal lost its
  // Sidecar before owner attachment". Locks in order: the session's lifecycle lock, the goals
  // write lock (the commit), the registry's mutex (the owner); events, timers and the
  // notification come after the write lock is released.
  boost::asio::awaitable<GoalResult<GoalTurnClaimed>> claim_turn_from_sidecar(GoalTurnClaim claim);
  // The settlement of the turn `queue_id` by the sidecar of `generation`: counted, revoked when
  // the turn's sidecar is no longer the session's, or refused (stale_turn "Finalize does not
  // own the current Goal turn") when only the caller's generation is not the turn's.
  boost::asio::awaitable<GoalResult<FinalizeResult>> finalize_turn_from_sidecar(
      sidecar::SidecarRegistryHandle registry, std::string goal_id, std::string queue_id,
      std::uint64_t generation, GoalTurnOutcome outcome);

 private:
  explicit SessionGoalManager(GoalManagerContext context);

  struct Erased {
    SessionGoal goal;
    bool changed = false;
  };
  boost::asio::awaitable<GoalResult<Erased>> commit_erased(
      std::string goal_id, std::function<GoalResult<void>(SessionGoal&)> mutation);
  boost::asio::awaitable<GoalResult<void>> commit_map_erased(
      std::function<GoalResult<void>(GoalMap&)> change);
  boost::asio::awaitable<GoalResult<SessionGoal>> cleanup_attempt(SessionGoal goal);
  boost::asio::awaitable<GoalResult<GoalTurnClaimed>> claim_with_lifecycle(GoalTurnClaim claim);
  GoalMutationError unavailable() const;
  void refresh_fragments();

  // Constant after construction.
  GoalManagerContext context_;
  std::filesystem::path path_;
  std::optional<std::string> store_error_;

  // The goals (available store only); replaced whole by each commit.
  std::shared_ptr<runtime::RwLock> goals_lock_ = std::make_shared<runtime::RwLock>();
  GoalMap goals_;
  // The stored form of each held goal (by session id), so that a commit encodes only the goal
  // it changed.
  std::unordered_map<std::string, std::string> fragments_;
  std::shared_ptr<GoalTimerMap> continuations_ = std::make_shared<GoalTimerMap>();
  std::shared_ptr<GoalTimerMap> deadlines_ = std::make_shared<GoalTimerMap>();
  std::shared_ptr<runtime::RwLock> app_lock_ = std::make_shared<runtime::RwLock>();
  std::optional<GoalAppHandle> app_;  // guarded by app_lock_

  std::atomic<bool> timers_closed_{false};
  mutable std::mutex requester_mutex_;
  ContinuationRequester requester_;  // guarded by requester_mutex_
};

// The reason an end condition names, deadline first: "Goal deadline reached" once `now` is at
// or past the deadline, "Goal maximum executions reached" once `turnCount` reaches the maximum.
std::optional<std::string> end_condition_reason(SessionGoal const& goal, UtcDateTime now);
// The sidecar's answer to "/goal/stop": confirmed by a 2xx status and a JSON body whose
// "success" or "alreadyStopped" is true. Errors: "/goal/stop returned HTTP <status>: <body>",
// "parse /goal/stop response: <error>", the body's "error" text, else "SessionEngine did not
// confirm the Goal-scoped stop".
std::expected<void, std::string> validate_stop_confirmation(unsigned status, std::string_view body);
// Success when the goal holds no turn or the turn `queue_id`; else "Goal turn identity changed
// before stop confirmation".
std::expected<void, std::string> validate_goal_stop_identity(SessionGoal const& goal,
                                                             std::string_view queue_id);
// Whether the registry records `generation` for the session's sidecar; false without one. The
// registry's lock is a std::mutex, which a failing holder cannot leave broken, so there is no
// lock failure to report. Takes the registry's mutex briefly.
GoalResult<bool> sidecar_generation_is_current(sidecar::SidecarRegistry& registry,
                                               std::string const& session_id,
                                               std::uint64_t generation);
// Whether a model's update comes from the goal's current turn.
bool turn_identity_matches(SessionGoal const& goal, SidecarTurnIdentity const& identity);

// Installs the manager as the answer of the session protection's goal check (error
// "store_corrupt: <load text>"); the check holds the manager weakly.
void install_session_protection(std::shared_ptr<SessionGoalManager> const& manager);

template <class T>
boost::asio::awaitable<GoalResult<Committed<T>>> SessionGoalManager::commit(std::string goal_id,
                                                                            Mutation<T> mutation) {
  if constexpr (std::is_void_v<T>) {
    auto work = commit_erased(std::move(goal_id), std::move(mutation));
    auto done = co_await std::move(work);
    if (!done) co_return std::unexpected(std::move(done).error());
    co_return Committed<void>{std::move(done->goal), done->changed};
  } else {
    std::optional<T> value;
    // Named apart from the await (see runtime.hpp on g++ 12 and temporaries in co_await).
    std::function<GoalResult<void>(SessionGoal&)> erased =
        [&value, &mutation](SessionGoal& goal) -> GoalResult<void> {
      auto result = mutation(goal);
      if (!result) return std::unexpected(std::move(result).error());
      value.emplace(std::move(*result));
      return {};
    };
    auto work = commit_erased(std::move(goal_id), std::move(erased));
    auto done = co_await std::move(work);
    if (!done) co_return std::unexpected(std::move(done).error());
    co_return Committed<T>{std::move(done->goal), done->changed, std::move(*value)};
  }
}

template <class T>
boost::asio::awaitable<GoalResult<T>> SessionGoalManager::commit_map(MapChange<T> change) {
  if constexpr (std::is_void_v<T>) {
    auto work = commit_map_erased(std::move(change));
    co_return co_await std::move(work);
  } else {
    std::optional<T> value;
    std::function<GoalResult<void>(GoalMap&)> erased =
        [&value, &change](GoalMap& goals) -> GoalResult<void> {
      auto result = change(goals);
      if (!result) return std::unexpected(std::move(result).error());
      value.emplace(std::move(*result));
      return {};
    };
    auto work = commit_map_erased(std::move(erased));
    auto done = co_await std::move(work);
    if (!done) co_return std::unexpected(std::move(done).error());
    co_return std::move(*value);
  }
}

}  // namespace quillop::session_goal

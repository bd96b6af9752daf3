#pragma once
// The goal scheduler: the two timers that drive a goal, and the continuation step.
//
// - A continuation timer waits a delay of whole seconds (0: none), then runs one
//   continuation step (`run_once`), which re-reads the goal, ends it when an end condition
//   holds, otherwise prepares and dispatches a turn (goal_turn.hpp) and handles its outcome;
//   the step answers the delay after which the timer is armed again, or none. A goal has at
//   most one waiting continuation: arming while one waits leaves that one and its delay.
// - A deadline timer waits by the wall clock until the goal's deadline, in slices of at most
//   `GoalTimings::deadline_slice` with the wall clock read again after each (so a deadline
//   fires within one slice of its instant even after a sleep or a clock change), then ends the
//   goal ("Goal deadline reached"). Arming replaces a waiting one.
//
// The timers' tasks live in the manager's `continuations` and `deadlines` maps. Before a task
// acts (runs its step, or ends the goal at its deadline) it takes its map's write lock, looks
// at its cancellation flag and takes its own entry out, so a cancel either finds the entry
// waiting (the task then never acts) or finds nothing (the task is already acting): a
// cancelled task never runs its step or its commit after the cancel returns. The locks are
// held only for those look-ups, never across a sleep or a step.
//
// At exit `close` cancels every waiting timer and refuses new ones for the rest of the run:
// a step that started before then dispatches no turn, so nothing starts a sidecar while the
// sidecars are being stopped. Whatever a goal still holds in the store is cleared by the
// next load.
//
// Thread-safety: every member may be called from any task of the manager's runtime;
// `request_continuation` also from any thread, and it never waits.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "session_goal/manager.hpp"

namespace quillop::session_goal {

inline constexpr std::string_view kDeadlineReason = "Goal deadline reached";
inline constexpr std::string_view kUnsettledTurn = "Goal turn returned before durable finalization";
inline constexpr std::string_view kTurnFailed = "Goal turn failed";
inline constexpr std::string_view kAppHandleUnavailable = "App handle unavailable";
// The retry after a failed commit or preparation, in whole seconds.
inline constexpr std::uint64_t kRetryAfterFailedStepSeconds = 3;

class GoalScheduler : public std::enable_shared_from_this<GoalScheduler> {
 public:
  // The scheduler of `manager`, installed as its continuation requester (held weakly, so the
  // manager keeps no scheduler alive). Requires: `manager` set.
  static std::shared_ptr<GoalScheduler> create(std::shared_ptr<SessionGoalManager> manager);

  GoalScheduler(GoalScheduler const&) = delete;
  GoalScheduler& operator=(GoalScheduler const&) = delete;

  SessionGoalManager& manager() const { return *manager_; }

  // Starts a task that arms the continuation and returns at once: safe to call with a
  // session's lifecycle lock or inside a commit.
  void request_continuation(std::string goal_id, std::uint64_t delay_seconds);
  // Arms the goal's continuation after `delay_seconds`, unless one waits already or the
  // scheduler is closed.
  boost::asio::awaitable<void> ensure_continuation(std::string goal_id,
                                                   std::uint64_t delay_seconds);
  // One continuation step; the delay before the next, or none.
  boost::asio::awaitable<std::optional<std::uint64_t>> run_once(std::string goal_id);
  // (Re-)arms the goal's deadline timer while the goal is active or paused and has a
  // deadline; otherwise only cancels a waiting one. Refused once closed.
  boost::asio::awaitable<void> ensure_deadline(std::string goal_id);

  // Cancels every waiting continuation and deadline and refuses new ones from now on.
  boost::asio::awaitable<void> close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  explicit GoalScheduler(std::shared_ptr<SessionGoalManager> manager)
      : manager_(std::move(manager)) {}

  static boost::asio::awaitable<void> continuation_task(
      std::shared_ptr<GoalScheduler> self, std::string goal_id, std::uint64_t delay_seconds,
      std::shared_ptr<std::atomic<bool>> cancelled);
  static boost::asio::awaitable<void> deadline_task(std::shared_ptr<GoalScheduler> self,
                                                    std::string goal_id, UtcDateTime deadline,
                                                    std::shared_ptr<std::atomic<bool>> cancelled);
  // Takes the task's entry out of `map` unless it was cancelled: whether the task may act.
  static boost::asio::awaitable<bool> claim_entry(
      GoalTimerMap& map, std::string const& goal_id,
      std::shared_ptr<std::atomic<bool>> const& cancelled);
  // Steps of one goal never overlap: a continuation that comes due while a step of its goal
  // runs waits for that step's end and then runs at once, unless the step asked for a later
  // one. `begin_step` answers whether the caller may run its step now.
  struct StepEnd {
    GoalScheduler* scheduler;
    std::string goal_id;
    bool active = true;
    ~StepEnd();
  };
  bool begin_step(std::string const& goal_id);
  // Ends the step; whether a continuation was asked for while it ran.
  bool finish_step(std::string const& goal_id);
  void end_step(std::string const& goal_id, std::optional<std::uint64_t> next);

  // Makes sure the turn `queue_id` has ended; the failure text otherwise.
  boost::asio::awaitable<std::optional<std::string>> confirm_current_turn_stopped(
      std::string goal_id, std::string queue_id);

  std::shared_ptr<SessionGoalManager> const manager_;
  std::atomic<bool> closed_{false};
  std::mutex steps_mutex_;
  // Goals whose step runs, each with whether another was asked for meanwhile; guarded by
  // steps_mutex_.
  std::unordered_map<std::string, bool> steps_;
};

}  // namespace quillop::session_goal

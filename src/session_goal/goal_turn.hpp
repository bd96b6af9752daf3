#pragma once
// One continuation turn of a session goal, carried to the goal's session sidecar: the wake
// lock is taken, the session's sidecar is ensured with the goal as one of its owners, the goal
// is read again (it may have changed while the sidecar was being found or started), and the
// turn is posted to "/goal/execute-sync"; the sidecar's `BackgroundTurnResponse` comes back.
//
// The call changes no goal. The sidecar claims the turn through the management API, which
// installs the turn's authority under the queue id sent here, and is expected to settle it
// before it answers; an answer without that settlement is the continuation step's business.
//
// What a result means:
//  - an error text: the turn certainly did not reach the sidecar;
//  - an answer: the sidecar's own, or, when the exchange broke after the request may have
//    reached it, a substitute whose `termination_unconfirmed` is set: the turn may still run.
//
// Nothing is held while the turn runs: the session's lifecycle lock only inside the ensure,
// the goals lock only for the re-read, and the exchange is an awaitable of the application's
// HTTP client, which holds no thread for the hour a turn may last.
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "session_goal/manager.hpp"
#include "session_goal/types.hpp"
#include "session_sidecar/cron_execute.hpp"

namespace quillop::session_goal {

// One prepared continuation turn; in memory only.
struct GoalContinuationRequest {
  // The goal as read when the turn was prepared.
  SessionGoal goal;
  // A random v4 UUID, lower-case hyphenated: the turn's queue id.
  std::string queue_id;
  // The goal's `controlRevision` when the turn was prepared.
  std::uint64_t expected_control_revision = 0;
  // The goal's `turnCount` plus one, saturating.
  std::uint32_t turn_number = 0;
};

// The request for `goal`'s next turn, with a fresh queue id.
GoalContinuationRequest prepare_continuation_request(SessionGoal goal);

// The body of "/goal/execute-sync" for `request`.
session_sidecar::cron_execute::GoalExecutePayload goal_execute_payload(
    GoalContinuationRequest const& request);

inline constexpr std::string_view kSidecarManagerUnavailable = "SidecarManager state not available";
inline constexpr std::string_view kGoalChangedWhileStarting =
    "Goal changed while its Sidecar was starting";

using GoalTurnResult =
    std::expected<session_sidecar::cron_execute::BackgroundTurnResponse, std::string>;

// Runs the turn through `handle` (its session context: the registry, the lifecycle locks, the
// HTTP client). A goal gone or no longer "active" after the ensure releases the goal's owner
// again and fails with `kGoalChangedWhileStarting`; an active goal whose control revision
// moved or that holds a turn fails with the same text and keeps its owner. The wake lock
// ("Goal <id>") is held until the call returns; when it cannot be taken the turn goes on
// without it.
boost::asio::awaitable<GoalTurnResult> execute(std::shared_ptr<SessionGoalManager> manager,
                                               GoalAppHandle handle,
                                               GoalContinuationRequest request);

}  // namespace quillop::session_goal

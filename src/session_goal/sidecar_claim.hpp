#pragma once
// What a session sidecar hands the goal manager when it asks to run the next turn of its
// session's goal, and what a granted claim gives back. The operation itself is
// `SessionGoalManager::claim_turn_from_sidecar` (manager.hpp), defined beside these records.
//
// Plain values; nothing here takes a lock.

#include <cstdint>
#include <string>

#include "session_goal/types.hpp"
#include "sidecar/manager.hpp"

namespace quillop::session_goal {

// A turn claim, its texts already trimmed by the caller.
struct GoalTurnClaim {
  std::string goal_id;
  std::string session_id;
  std::string queue_id;
  GoalTurnKind kind = GoalTurnKind::continuation;
  // The goal's `controlRevision` as the sidecar last saw it; any other current value refuses.
  std::uint64_t expected_control_revision = 0;
  // The calling sidecar's generation (its request header).
  std::uint64_t sidecar_generation = 0;
  // The registry the generation is compared with and the goal owner attached in.
  sidecar::SidecarRegistryHandle registry;
};

// A granted claim: the goal after it and the turn authority it holds (new, or the same one
// again for a repeated claim).
struct GoalTurnClaimed {
  SessionGoal goal;
  GoalTurnAuthority turn;
};

}  // namespace quillop::session_goal

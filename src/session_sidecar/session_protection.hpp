#pragma once
// Whether durable work outside the sidecar registry holds on to a chat session: a task of
// the task scheduler, or a goal of the session goals. Both stores live in subsystems that
// answer through a provider installed here; until one is installed the answer is the one an
// empty store gives (nothing protects the session).
//
// Thread-safety: the checks may run on any task of any runtime; installing a provider while
// checks run is safe (a running check keeps the provider it started with).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

namespace quillop::session_sidecar::session_protection {

// True when a reserved run or a stored task binds the session. Never fails.
using PersistentTaskCheck = std::function<boost::asio::awaitable<bool>(std::string session_id)>;
// True when a goal of the session is active, paused or inside a turn; the error is the goal
// store's error written as text ("store_corrupt: ...").
using GoalProtectionCheck =
    std::function<boost::asio::awaitable<std::expected<bool, std::string>>(std::string session_id)>;

// Replace the process-wide provider; an empty function restores the empty-store answer.
void set_persistent_task_check(PersistentTaskCheck check);
void set_goal_protection_check(GoalProtectionCheck check);

boost::asio::awaitable<bool> has_persistent_task_for_session(std::string session_id);
boost::asio::awaitable<std::expected<bool, std::string>> has_session_identity_protection(
    std::string session_id);

}  // namespace quillop::session_sidecar::session_protection

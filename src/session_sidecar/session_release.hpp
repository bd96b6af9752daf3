#pragma once
// The release half of a session sidecar's life: owners leave, the last one stops the
// sidecar; a closing tab lets go of its session without stopping work a task or goal still
// needs; a provisional ("pending-") id is re-keyed to the real one; a session's stored data is
// deleted through the global sidecar when nothing owns or protects it; and the small queries
// the interface asks about a session's sidecar.
//
// Lock order: the session lifecycle lock first, then the registry lock. Tab release,
// re-keying and deletion hold the lifecycle lock across their protection checks and the
// registry change, so an ensure or a monitor restart of the same session cannot interleave.
// The registry lock is a std::mutex, which a failing holder cannot leave broken, so none of
// these answers a broken-lock error.
#include "session_sidecar/session_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quillop::session_sidecar::session_lifecycle {

inline constexpr std::string_view kSessionDeleteAuthorityHeader =
    "X-Quillop-Session-Delete-Authority";
// The longest a deletion waits for the global sidecar, with the registry lock held.
inline constexpr std::chrono::seconds kSessionDeleteTimeout{15};

// Removes `owner` from the session's registered and parked owner sets and logs the outcome.
// True exactly when it was the last owner and the sidecar was stopped. An owner the session
// does not have (or no sidecar at all) answers false and only logs at debug.
bool release_session_sidecar(sidecar::SidecarRegistry& registry, std::string const& session_id,
                             sidecar::SidecarOwner const& owner);
// The same with the registry lock already held by the caller.
bool release_session_owner_locked(sidecar::SidecarManager& manager, std::string const& session_id,
                                  sidecar::SidecarOwner const& owner);

// Whether durable work protects the session: the goals first, then the task scheduler. The
// error is the goal store's text.
boost::asio::awaitable<std::expected<bool, std::string>> has_persisted_session_owner(
    std::string session_id);

// The registered sidecar's port while its process runs and it is Healthy; nothing otherwise
// (a Starting sidecar has no port yet for this query).
std::optional<uint16_t> get_session_sidecar_port(sidecar::SidecarRegistry& registry,
                                                 std::string const& session_id);

// 1 to 99 characters, each an ASCII letter, digit or "-".
bool is_deletable_session_id(std::string_view session_id);

// IPC commands. Arguments are camelCase; every answer is JSON or an error text.
// {sessionId, ownerType: "tab" | "background_completion", ownerId} -> stopped (boolean).
SessionCommandResult cmd_release_session_sidecar(SessionContext const& context,
                                                 framework::CommandArgs const& args);
// {sessionId, tabId} -> stopped (boolean).
boost::asio::awaitable<SessionCommandResult> cmd_release_tab_session(SessionCall call);
// {oldSessionId, newSessionId} -> whether the new id now names the session's state.
boost::asio::awaitable<SessionCommandResult> cmd_upgrade_session_id(SessionCall call);
// {sessionId} -> whether the global sidecar deleted the session. Holds the session's lifecycle
// lock from the second protection check across the request (at most `kSessionDeleteTimeout`,
// through the services' HTTP client), so that no ensure, release or re-keying of the session
// runs meanwhile; the registry lock only for the look-up before and the change after.
boost::asio::awaitable<SessionCommandResult> cmd_delete_session_if_unowned(SessionCall call);
// {sessionId} -> boolean: a persistent owner, a task or a goal holds the session.
boost::asio::awaitable<SessionCommandResult> cmd_session_has_persistent_owners(SessionCall call);
// {sessionId} -> whether a registered sidecar exists and its process has not exited.
SessionCommandResult cmd_has_session_sidecar(SessionContext const& context,
                                             framework::CommandArgs const& args);
// {sessionId} -> port or null.
SessionCommandResult cmd_get_session_port(SessionContext const& context,
                                          framework::CommandArgs const& args);
// {sessionId} -> generation or null (null also while the session's sidecar is only parked).
SessionCommandResult cmd_get_session_generation(SessionContext const& context,
                                                framework::CommandArgs const& args);

}  // namespace quillop::session_sidecar::session_lifecycle

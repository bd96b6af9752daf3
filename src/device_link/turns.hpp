#pragma once
// Remote turns: a controller's new session or message must run in a local session sidecar
// that may not be running yet, and that sidecar must outlive the device link's hold on it.
//
// A turn reserves the session's sidecar: a healthy one is used as it is; otherwise, when the
// session's workspace is known, the sidecar is ensured under a temporary owner of the tab kind
// ("device-link-" + a fresh version-4 UUID). After the message was posted (or failed), the turn
// settles: a background completion takes the sidecar over, then the temporary owner lets go,
// so the sidecar lives on while the turn works and stops when it ends.
//
// Thread-safety: every function may be called from any task at once; none keeps state.

#include "device_link/media.hpp"
#include "device_link/outcome.hpp"
#include "session/session_metadata.hpp"
#include "sidecar/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::session_sidecar {
struct SessionContext;
}  // namespace quillop::session_sidecar

namespace quillop::sidecar {
struct SidecarRegistry;
}  // namespace quillop::sidecar

namespace quillop::device_link::actions {
struct ActionContext;
}  // namespace quillop::device_link::actions

namespace quillop::device_link::turns {

inline constexpr std::string_view kOwnerPrefix = "device-link-";

// The application's session services (lifecycle locks, background pollers, the sidecar start),
// or why there are none.
using SessionsSource = std::function<std::expected<session_sidecar::SessionContext, std::string>()>;

// The sidecar a turn may use, and the owner this turn took for it (none when the session's
// sidecar was already healthy).
struct TurnReservation {
  uint16_t port = 0;
  std::optional<sidecar::SidecarOwner> temporary_owner{};
};

// The session-metadata rows of every workspace under `home`; empty on any failure, logged
// nowhere. Blocking (reads sessions.json).
std::vector<boost::json::object> session_rows(session::session_metadata::HomeResolver const& home);

// The same rows under the context's home, read on its runtime's blocking pool.
// Requires: `context.runtime` is set.
boost::asio::awaitable<std::vector<boost::json::object>> read_session_rows(actions::ActionContext const& context);

// The workspace for a new session: among rows whose "agentDir" is a string not blank after
// trimming, the one with the greatest "lastActiveAt" (bytes compared; missing or not a string
// counts as ""), the earlier row on a tie; its "agentDir" as stored.
std::optional<std::string> workspace_hint(std::vector<boost::json::object> const& rows);

// The "agentDir" (as stored, when not blank) of the first row whose "id" is `session_id`.
std::optional<std::string> workspace_of(std::vector<boost::json::object> const& rows,
                                        std::string_view session_id);

// The global sidecar's port, or "DEVICE_OFFLINE".
std::expected<uint16_t, ActionCode> creation_port(sidecar::SidecarRegistry& registry);

// A fresh temporary owner: tab kind, "device-link-" + a hyphenated lower-case v4 UUID.
sidecar::SidecarOwner temporary_owner();

// The live port with no owner; else "DEVICE_OFFLINE" without a workspace; else the sidecar
// ensured in `workspace` under a temporary owner and its live port read again, with the INFO
// line "[device-link] 为 <id> 唤起本地实例（端口 <port>）". No session services, a failed ensure
// or no live port afterwards: "INTERNAL" (a temporary owner taken is released first).
boost::asio::awaitable<std::expected<TurnReservation, ActionCode>> reserve(
    sidecar::SidecarRegistry& registry, SessionsSource const& sessions, std::string session_id,
    std::optional<std::string> workspace);

// Releases `owner` from the session's sidecar; INFO "[device-link] 释放临时 owner（<id>，实例停止=
// true|false）". Never fails.
void release_owner(sidecar::SidecarRegistry& registry, std::string const& session_id,
                   sidecar::SidecarOwner const& owner);

// With a temporary owner: the headless background completion first (a failure is WARN
// "[device-link] <id> headless 续跑失败：<error>"), then the owner's release. Without one, nothing.
void settle(sidecar::SidecarRegistry& registry, SessionsSource const& sessions, std::string const& session_id,
            TurnReservation const& reservation);

// WARN "[device-link] <what> 本地执行失败：<failure>", then "INTERNAL".
ActionCode internal(std::string_view what, std::string_view failure);

// {"text"} and, when any were landed, "attachments" in reference order. "attachments" absent
// or null: none, and nothing is asked of the account or the store. 5 or more: refused
// "附件数量超过单次上限"; not an array: "attachments 形状非法".
boost::asio::awaitable<std::expected<boost::json::object, ActionCode>> attachment_payload(
    actions::ActionContext const& context, std::string session_id, std::string text,
    boost::json::value const& args, uint16_t port);

// "session:create" and "task:send" over the context.
boost::asio::awaitable<ActionOutcome> create_session(actions::ActionContext context, boost::json::value args);
boost::asio::awaitable<ActionOutcome> send_message(actions::ActionContext context, boost::json::value args);

}  // namespace quillop::device_link::turns

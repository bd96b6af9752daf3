#pragma once
// The management API's inbox routes: POST "/api/inbox/deliver" hands one session's message to
// another session's sidecar, waking a target that has none when the sender names its
// workspace; POST "/api/session/watch" registers a watch in the target's sidecar. Both answer
// status 200 with a JSON object whose "ok" tells success; a failed delivery is still `ok` true
// with its outcome.
//
// A sender may only wake a target in the target's own workspace: a workspace that
// `sessions.json` records for the target is the one woken, and a different one is refused; a
// target not recorded there is woken only in a folder that passes the workspace root check.
// A refused wake starts no sidecar.
//
// The routes keep no state. Concurrent requests are fine: the wake-up holds the target's
// session lifecycle lock only while its sidecar is ensured, never across the delivery.
#include "inbox/timings.hpp"
#include "inbox/types.hpp"
#include "net/management_api/router.hpp"
#include "session_sidecar/session_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::control_plane {

// The body of POST "/api/inbox/deliver". `resume_workspace_path` is kept as sent.
struct InboxDeliverRequest {
  inbox::PendingInboxMessage message;
  std::optional<std::string> resume_workspace_path;
};
json::Record<InboxDeliverRequest> const& json_record(std::type_identity<InboxDeliverRequest>);

// What the routes reach at run time. Each getter is asked on every request, so the routes
// can be registered before the application has built what they use.
struct InboxRoutesContext {
  // The session services of the application; nothing until its sidecar services are set up.
  std::function<std::optional<session_sidecar::SessionContext>()> sessions;
  // Whether the application handle is set; a wake-up and a watch need it.
  std::function<bool()> app_handle_ready;
  // The folder that holds `sessions.json`; nothing when there is none.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  inbox::Timings timings{};
};

// The context over the process's cells: the session context the application manages
// (`session_context_of`), the log's application handle and the data folder.
InboxRoutesContext application_inbox_context(framework::AppHandle app);

// The workspace `sessions.json` in `data_dir` records for `session_id`: the "agentDir" of the
// first row with that "id", when it is a string. Nothing when the file is missing or unreadable,
// the session has no row, or the row names no folder. Blocking (file I/O).
std::optional<std::string> recorded_workspace(std::filesystem::path const& data_dir,
                                              std::string const& session_id);

// Which folder a target without a running sidecar may be woken in for `requested`: the
// recorded one when `recorded` is set and names the same workspace identity, else `requested`
// itself once it passes the workspace root check. Fails with the refusal text, without the
// "resume failed: " prefix. Blocking (the root check reads the file system).
std::expected<std::string, std::string> resume_workspace(std::optional<std::string> const& recorded,
                                                         std::string const& requested);

// Delivers `message`, waking its target first when no healthy sidecar runs for it: the target's
// sidecar is ensured in the allowed workspace under a transient tab owner
// ("inbox-deliver-<uuid>"), the message is delivered, a delivered message starts the target's
// headless background completion, and only then is the transient owner released. Every
// failure is an outcome ("delivery_failed" with "resume failed: ..." for a refused or failed
// wake-up). Requires: `context` has its runtime and sidecar services.
boost::asio::awaitable<inbox::DeliverOutcome> deliver_with_resume(
    session_sidecar::SessionContext context, inbox::Timings timings,
    std::optional<std::filesystem::path> data_dir, inbox::PendingInboxMessage message,
    std::string workspace_path);

// The two routes' handlers, for tests that call them with a `Request`.
boost::asio::awaitable<net::management_api::Answer> inbox_deliver_handler(
    InboxRoutesContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> session_watch_handler(
    InboxRoutesContext const& context, net::management_api::Request request);

// Registers both routes (POST, JSON bodies). Fails when one of them is already registered.
std::expected<void, std::string> add_inbox_routes(net::management_api::Router& router,
                                                  InboxRoutesContext context);

}  // namespace quillop::control_plane

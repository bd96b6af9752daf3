#pragma once
// The remote actions: what a controller's accepted invocation runs. Each checks its
// arguments, reaches the right sidecar over a signed loopback request (activity.hpp) and
// yields a result value or an error code; failure texts go to the log, only the code goes
// back to the controller.
//
// Thread-safety: `dispatch` runs concurrently for many invocations; the actions keep no state.

#include "device_link/activity.hpp"
#include "device_link/media.hpp"
#include "device_link/outcome.hpp"
#include "device_link/turns.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillop::sidecar {
struct SidecarRegistry;
}  // namespace quillop::sidecar

namespace quillop::device_link {
class DeviceLinkState;
}  // namespace quillop::device_link

namespace quillop::device_link::actions {

// What the actions reach: the sidecar registry (for ports), the program's HTTP client and the
// limits of the signed requests.
// Requires: `http` outlives every dispatch started with the context.
struct ActionContext {
  std::shared_ptr<sidecar::SidecarRegistry> registry;
  net::HttpClient* http = nullptr;
  activity::SignedTimeouts timeouts{};
  // activity and decisions
  // Where the activity list runs its GETs at once and finds the session titles; the link
  // state whose decision records the answers read and change (none before the service made it,
  // which makes every answer "DECISION_EXPIRED").
  runtime::Runtime* runtime = nullptr;
  session::session_metadata::HomeResolver home = session::session_metadata::home_from_environment;
  std::function<std::shared_ptr<DeviceLinkState>()> state{};
  // remote turns and attachments
  // The session services a turn ensures and hands over sidecars with; the object store's
  // host suffix, the outside-network settings and the download tickets.
  turns::SessionsSource sessions{};
  media::MediaSettings media{};
};

// The activity source of the context's registry, client, runtime, limits and history.
activity::ActivitySource activity_source(ActionContext const& context);

// Runs `channel` with `args` for this device (`device_id`): a channel outside the six
// allowed ones (compared exactly) is "BAD_REQUEST", logged nowhere. `context` is copied when
// the coroutine first runs, so it must live until the returned awaitable is awaited.
boost::asio::awaitable<ActionOutcome> dispatch(ActionContext const& context, std::string device_id,
                                               std::string channel, boost::json::value args);

// `args[key]` trimmed of White_Space when it is a string with something left; "BAD_REQUEST"
// for a missing member, a non-string, a blank text or arguments that are not an object.
std::expected<std::string, ActionCode> required_str(boost::json::value const& args, std::string_view key);

// Logs WARN "[device-link] <what> 本地执行失败：<failure>" and yields "INTERNAL".
ActionCode internal(std::string_view what, std::string_view failure);

}  // namespace quillop::device_link::actions

#pragma once
// Registration of a session watch: a watcher session asks to hear when a target session
// settles. The watch lives in the target's sidecar; this side only finds the target's live
// sidecar, posts the registration to its "/api/session-watch/register" through the program's
// `net::HttpClient` (a loopback target is never proxied) and turns the answer, or its
// absence, into a `SessionWatchResult`. Nothing is stored; no later call refers to the watch.
// No thread is held while an attempt waits for its answer.
//
// The registry lock is held only for the look-up, never across an exchange or a pause.
// Registrations for the same or different targets may run at once.
#include "inbox/timings.hpp"
#include "inbox/types.hpp"
#include "sidecar/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quillop::net {
class HttpClient;
}

namespace quillop::runtime {
class Clock;
class Runtime;
}

namespace quillop::inbox {

struct LiveSidecar {
  uint16_t port = 0;
  LiveState state = LiveState::healthy;
  friend bool operator==(LiveSidecar const&, LiveSidecar const&) = default;
};

// The port and live state of the sidecar registered for `session_id` while its recorded
// state is Starting or Healthy; nothing when it is Dead or none is registered. Takes the
// registry lock; does not ask the process whether it still runs.
std::optional<LiveSidecar> lookup_live_port(sidecar::SidecarRegistry& registry,
                                            std::string const& session_id);

// Posts the registration to 127.0.0.1:`port` through `client`, each attempt under
// `timings`' attempt time-out. A target that was starting gets further attempts, after the
// retry pause, while transport failures or 503 answers come within the start-up window that
// opens now; a healthy one gets exactly one. The window and the pause are measured on
// `clock`. Answers the parsed response, or the error text of the last attempt. Cancelled, it
// ends with the cancellation and the attempt under way is gone at once.
// Requires: `client` and `clock` outlive the call.
boost::asio::awaitable<std::expected<RegisterWatchResponse, std::string>>
register_on_target_sidecar(net::HttpClient& client, runtime::Clock& clock, Timings timings,
                           uint16_t port, LiveState state, SessionWatchRequest request);

// The whole registration: the look-up on `runtime`'s blocking pool, then "idle"/"already_idle"
// at once for a target without a live sidecar, else the target sidecar's answer turned into
// the result, or the "registration_failed" result (the cause goes to the log only). Never
// fails; cancelled, it ends with the cancellation. Requires: `runtime`, `client` and `clock`
// outlive the call.
boost::asio::awaitable<SessionWatchResult> register_session_watch(
    sidecar::SidecarRegistryHandle registry, runtime::Runtime& runtime, net::HttpClient& client,
    runtime::Clock& clock, Timings timings, SessionWatchRequest request);

// The decision of the last step, apart from any exchange: the result for a response.
// Logs the "registered" line when the watch was taken.
SessionWatchResult result_from_response(SessionWatchRequest const& request,
                                        RegisterWatchResponse response);

}  // namespace quillop::inbox

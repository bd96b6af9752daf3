#pragma once
// Delivery of one inbox message to the target session's live sidecar: the port is looked up
// in the registry, the message is posted to the sidecar's "/api/inbox/drain" through the
// program's `net::HttpClient` (a loopback target is never proxied), and the answer becomes a
// `DeliverOutcome`. Nothing is queued, retried or stored; a caller that wants another attempt
// delivers again. The exchange holds no thread while the sidecar takes its time.
//
// A delivery never starts, restarts or owns a sidecar and takes no session lifecycle lock;
// it holds the registry lock only for the look-up, never across the exchange. Deliveries to
// the same or different targets may run at once.
#include "inbox/timings.hpp"
#include "framework/command.hpp"
#include "inbox/types.hpp"
#include "session_sidecar/session_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillop::net {
class HttpClient;
}

namespace quillop::runtime {
class Runtime;
}

namespace quillop::inbox {

// The port of the sidecar registered for `session_id` when its recorded state is Healthy;
// nothing while it is Starting or Dead or when none is registered. Takes the registry lock;
// does not ask the process whether it still runs.
std::optional<uint16_t> lookup_target_port(sidecar::SidecarRegistry& registry,
                                           std::string const& session_id);

// Posts `message` as {"messages":[message]} to 127.0.0.1:`port` through `client` and reads
// the answer within `timeout` (the delivery time-out). Never fails: a transport failure or a
// non-2xx status is "delivery_failed", an explicit `accepted: false` is "rejected", and any
// other 2xx answer (an unreadable body included) is "delivered". Cancelled, it ends with the
// cancellation and the exchange is gone at once, its connection closed.
// Requires: `client` outlives the call.
boost::asio::awaitable<DeliverOutcome> http_post_drain(net::HttpClient& client, uint16_t port,
                                                       PendingInboxMessage message,
                                                       std::chrono::nanoseconds timeout);

// Logs the delivery, finds the target's healthy sidecar on `runtime`'s blocking pool
// ("session_not_found" when there is none) and runs `http_post_drain` through `client` under
// `timings.delivery_timeout`. The delivery makes no wait of its own: the exchange's deadline
// is its only limit. Never fails; cancelled, it ends with the cancellation and leaves no
// exchange behind (a look-up already under way finishes on the pool and is dropped).
// Requires: `runtime` and `client` outlive the call.
boost::asio::awaitable<DeliverOutcome> deliver_inbox_message(sidecar::SidecarRegistryHandle registry,
                                                             runtime::Runtime& runtime,
                                                             net::HttpClient& client,
                                                             Timings timings,
                                                             PendingInboxMessage message);

// After a delivery through the management API: a "delivered" outcome starts a headless
// background completion for the target, so the target keeps its sidecar and is followed to
// the end of its turn without a tab; any other outcome does nothing. Logs the result; the
// outcome is never changed. Takes the registry lock briefly.
void start_headless_completion_if_delivered(session_sidecar::SessionContext const& context,
                                            std::string const& session_id,
                                            DeliverOutcome const& outcome);

// Releases the owner under which a delivery brought the target's sidecar up, after the
// headless completion's owner is in place, and logs whether that stopped the sidecar.
void release_transient_owner(sidecar::SidecarRegistry& registry, std::string const& session_id,
                             sidecar::SidecarOwner const& owner);

// IPC: `message` (a `PendingInboxMessage`) -> the `DeliverOutcome` JSON, delivered under the
// production `Timings` through the `net::HttpClient` the application manages. Refused with
// "sidecar services are not available" before the sidecar services are set up; an argument
// that does not read is refused with the reader's text; then "the HTTP client is not
// available" while the application manages no client. A refused call sends nothing. It
// neither brings a target's sidecar up nor keeps it alive afterwards.
boost::asio::awaitable<framework::CommandResult> cmd_inbox_deliver(framework::CommandCall call);

}  // namespace quillop::inbox

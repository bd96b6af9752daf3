#pragma once
// POST "/api/task/turn/authorize" (body TaskTurnAuthorizeRequest): a session sidecar asks,
// before it starts a task turn it was handed, whether that turn is still its own. Yes,
// {"ok": true}, only while both hold:
//   - the caller is the session's current sidecar: a session sidecar is registered under
//     "sessionId" and its recorded generation equals the header "x-quillop-sidecar-generation";
//   - the run still owns the task's execution slot: the scheduler's entry for "taskId" carries
//     "queueId" as its execution id and has not been asked to stop.
// Otherwise {"code", "error", "ok": false}, checked in this order:
//   invalid_request         "taskId, queueId, and sessionId are required" (blank once trimmed)
//   invalid_request         "A valid Sidecar generation is required"
//   management_unavailable  "Sidecar manager is not initialized"
//   stale_sidecar           "Task dispatch came from a stale Sidecar"
//   task_dispatch_canceled  "Task execution was canceled before dispatch"
//
// The route changes nothing and reads no task. The registry lock is held for the liveness
// look-up alone and released before the executions map is read; the two are never held
// together.
#include <boost/asio/awaitable.hpp>

#include "control_plane/task_route_frame.hpp"
#include "net/management_api/exchange.hpp"

namespace quillop::control_plane {

boost::asio::awaitable<net::management_api::Answer> task_turn_authorize_handler(
    TaskRouteContext const& context, net::management_api::Request request);

}  // namespace quillop::control_plane

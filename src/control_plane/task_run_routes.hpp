#pragma once
// The routes through which an agent starts tasks and works their detectors:
//
//   "/api/task/run"               a task waiting in todo is started (set running, armed)
//   "/api/task/run-now"           a running or stopped task runs once, at once
//   "/api/task/rerun"             a done, blocked, stopped or archived task goes back to todo
//                                 and is started again, both under one hold of its lock
//   "/api/task/check-now"         the command detector is checked at once, committed as a
//                                 scheduled check would be
//   "/api/task/reset-checkpoint"  the detector's checkpoint is forgotten
//
// Each is a lifecycle request: the task's control lock is only tried, and a held lock is
// refused at once (run-now, check-now and the reset try it inside the scheduler). Check-now
// goes on to its end when the caller leaves: the check commits and may start a run whether or
// not its answer is delivered. Every refusal is passed on as the service that gave it worded it.
//
// Thread-safety: handlers run concurrently on the server's workers.
#include <boost/asio/awaitable.hpp>

#include "control_plane/task_route_frame.hpp"
#include "net/management_api/exchange.hpp"

namespace quillop::control_plane {

// Body `TaskIdApiRequest`. {"ok": true, "task": the task after the start}.
boost::asio::awaitable<net::management_api::Answer> task_run_handler(
    TaskRouteContext const& context, net::management_api::Request request);
// Body `TaskIdApiRequest`. {"ok": true, "taskId": as sent, "sessionId", "attemptOrdinal"}.
boost::asio::awaitable<net::management_api::Answer> task_run_now_handler(
    TaskRouteContext const& context, net::management_api::Request request);
// Body `TaskIdApiRequest`. {"ok": true, "task": the task after the start}.
boost::asio::awaitable<net::management_api::Answer> task_rerun_handler(
    TaskRouteContext const& context, net::management_api::Request request);
// Body `TaskIdApiRequest`. {"ok": true, "result": {"outcome", "state"}}; a check that ran and
// recorded "error" is {"ok": false, "code": "detector_check_failed", "error", "result"}.
boost::asio::awaitable<net::management_api::Answer> task_check_now_handler(
    TaskRouteContext const& context, net::management_api::Request request);
// Body `TaskIdApiRequest`. {"ok": true, "state": the trigger state as written}.
boost::asio::awaitable<net::management_api::Answer> task_reset_checkpoint_handler(
    TaskRouteContext const& context, net::management_api::Request request);

}  // namespace quillop::control_plane

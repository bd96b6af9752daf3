#pragma once
// The two trigger routes:
//
//   POST "/api/task/trigger/validate"  TaskTriggerValidateRequest
//     {"ok": true, "trigger": the trigger} or {"ok": false, "error": the rule that failed};
//     nothing is stored, no lock is taken.
//   POST "/api/task/trigger/test"      TaskTriggerTestRequest
//     a task's detector ({taskId}) or an unsaved one ({trigger, workspacePath}) run once
//     through the scheduler's trigger test, committing nothing:
//     {"ok": true, "result": DetectorRunSuccess}, or
//     {"ok": false, "error": the failure's message, "result": DetectorRunFailure} for a
//     refusal or a failed run, or {"ok": false, "error": "provide either taskId or trigger +
//     workspacePath"} for any other combination. "checkpoint" absent, null and an object are
//     three requests: the stored checkpoint, none, that one (task test); none, none, that one
//     (unsaved test).
//
// A caller that goes away while its detector runs gives the test up (the server's disconnect
// notice): the detector is ended and its execution slot freed, rather than left to its
// time-out.
#include <boost/asio/awaitable.hpp>

#include "control_plane/task_route_frame.hpp"
#include "net/management_api/exchange.hpp"

namespace quillop::control_plane {

boost::asio::awaitable<net::management_api::Answer> task_trigger_validate_handler(
    TaskRouteContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> task_trigger_test_handler(
    TaskRouteContext const& context, net::management_api::Request request);

}  // namespace quillop::control_plane

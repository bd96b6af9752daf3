#pragma once
// The management API's task creation routes:
//
//   POST "/api/task/create-direct"          TaskCreateDirectInput        ->
//   {"ok":true,"task":{...}} POST "/api/task/create-from-alignment"  TaskCreateFromAlignmentInput
//   -> {"ok":true,"task":{...}}
//
// Each is a thin wrapper around one create operation of the task store: the body is read
// first (the frame's refusals), then the store's presence is checked, the store creates the
// task (in todo, announcing it itself) and its text is relayed unchanged on a refusal. A task
// made from a thought is then linked to it through the thought store, after the store's create
// has finished and with no task lock held; a failed link (an unknown thought, a thought file
// that cannot be written) changes neither the task nor the answer and is logged at warn with
// both ids. Neither route takes the task-control lock or arms the scheduler.
#include <boost/asio/awaitable.hpp>

#include "control_plane/task_route_frame.hpp"
#include "net/management_api/exchange.hpp"

namespace quillop::control_plane {

boost::asio::awaitable<net::management_api::Answer> task_create_direct_handler(
    TaskRouteContext const& context, net::management_api::Request request);

// The thought linked is the one the store put into the task: the request's `sourceThoughtId`,
// else the alignment session's recorded one.
boost::asio::awaitable<net::management_api::Answer> task_create_from_alignment_handler(
    TaskRouteContext const& context, net::management_api::Request request);

}  // namespace quillop::control_plane

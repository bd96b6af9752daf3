#pragma once
// The task routes that change one task, each a thin frame over the task store (which holds
// every rule of what may change) with its own lookup, locking and answer:
//
//   POST "/api/task/update"          TaskUpdateInput
//     {"ok": true, "task": TaskWithDocs}; the edit under the task's control lock (waited
//     for), the answer's documents, execution and trigger state read after its release (paths
//     that cannot be built answer empty ones; an unreadable trigger state is a refusal, the
//     edit staying saved).
//   POST "/api/task/update-status"   TaskUpdateStatusApiRequest
//     {"ok": true, "task": Task, "transition": StatusTransition}; source "cli" when not given.
//     A stop of a task that is already done, blocked, stopped or archived only stops what the
//     scheduler still runs for it: {"ok": true, "task": Task as read}, no transition. The
//     control lock is held from the lookup to the answer.
//   POST "/api/task/append-session"  TaskAppendSessionApiRequest
//     {"ok": true, "task": Task}; the session id appended unless listed, under the lifecycle
//     locks of the sessions the task then protects (no control lock), "task:session-appended"
//     after every lock is released when it was appended.
//   POST "/api/task/archive"         TaskArchiveApiRequest
//     {"ok": true, "task": Task}; as the user, from the interface.
//   POST "/api/task/delete"          TaskDeleteApiRequest
//     {"ok": true}; a soft deletion, then the task's id taken out of its source thought, once
//     every task lock is released (a thought that cannot be rewritten keeps the id; the
//     deletion still answers success).
//
// Every route first refuses "task store not initialized" and what the store's ordinary lookup
// refuses (an unknown id as the TaskOpError text, a system-managed task); the store's own
// refusals are passed on unchanged. No store lock is held while a route waits for a control
// or session lock, and every lock is released before the answer is written.
#include <boost/asio/awaitable.hpp>

#include "control_plane/task_route_frame.hpp"
#include "net/management_api/exchange.hpp"

namespace quillop::control_plane {

boost::asio::awaitable<net::management_api::Answer> task_update_handler(
    TaskRouteContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> task_update_status_handler(
    TaskRouteContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> task_append_session_handler(
    TaskRouteContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> task_archive_handler(
    TaskRouteContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> task_delete_handler(
    TaskRouteContext const& context, net::management_api::Request request);

}  // namespace quillop::control_plane

#pragma once
// The two document routes, over the task's folder "~/.quillop/tasks/{id}":
//
//   GET  "/api/task/read-doc"   TaskReadDocQuery     {"content": text, "ok": true}
//     any of "task", "verify", "progress", "alignment"; a document that does not exist reads
//     as the empty text. The task is looked up first, then the name.
//   POST "/api/task/write-doc"  TaskWriteDocRequest  {"ok": true}
//     "task" or "verify", byte for byte, through `TaskStore::write_doc` (the status check, the
//     document and the task's `updatedAt` under the store's write lock). The name is looked at
//     first: "progress" and "alignment" are refused whatever the id.
//
// Refusals: "task store not initialized"; the store's texts unchanged (its `TaskOpError`s as
// their JSON text); the unknown-name text; "{file} is not writable via this API
// (progress=agent-appended, alignment=skill-written)"; "read {file}: " + why. Neither route
// takes a task-control lock; file work runs on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include "control_plane/task_route_frame.hpp"
#include "net/management_api/exchange.hpp"

namespace quillop::control_plane {

boost::asio::awaitable<net::management_api::Answer> task_read_doc_handler(
    TaskRouteContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> task_write_doc_handler(
    TaskRouteContext const& context, net::management_api::Request request);

}  // namespace quillop::control_plane

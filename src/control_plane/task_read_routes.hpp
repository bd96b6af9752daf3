#pragma once
// The two task routes that only read:
//
//   GET "/api/task/list"  TaskListQuery  {"ok": true, "tasks": [TaskProjection, ...]}
//     every task that passes the filter (the system-managed memory tasks never), newest
//     change first, each with its live execution state from one snapshot of the scheduler's
//     executions taken after the store's copy;
//   GET "/api/task/get"   TaskGetQuery   {"ok": true, "task": TaskWithDocs}
//     one ordinary task (a soft-deleted one included) with its document paths, its execution
//     state and, when its effective trigger runs a command detector, its trigger state.
//
// Refusals: "task store not initialized"; the store's lookup texts unchanged; "failed to
// build docs paths: " + why; a trigger state that cannot be read, in the store's words.
//
// Both take only the store's read lock and the executions map's read lock, one after the
// other, and never a task-control or session lock. The document paths are looked at on the
// blocking pool.
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <expected>
#include <string>

#include "control_plane/task_route_frame.hpp"
#include "net/management_api/exchange.hpp"
#include "task_center/task.hpp"

namespace quillop::control_plane {

boost::asio::awaitable<net::management_api::Answer> task_list_handler(
    TaskRouteContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> task_get_handler(
    TaskRouteContext const& context, net::management_api::Request request);

// What a task's single-task answer does when its document paths cannot be built.
enum class DocsFailure {
  refuse,       // the answer is the refusal "failed to build docs paths: " + why
  empty_paths,  // "docs" is {"dir": "", "taskMd": ""}
};

// `task` in its single-task form, as a JSON value. Fails with the answer's refusal text: the
// docs failure (as `on_docs_failure` says) or the trigger state's read error. Requires:
// `context.tasks` is set.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> task_with_docs_value(
    TaskRouteContext const& context, task_center::Task task, DocsFailure on_docs_failure);

}  // namespace quillop::control_plane

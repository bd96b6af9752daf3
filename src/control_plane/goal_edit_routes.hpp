#pragma once
// The three goal routes through which the agent in a session sidecar gives its session a goal,
// replaces the goal's objective and reads it:
//
//   POST "/api/goal/create"     body GoalCreateRequest
//     stores an "active" goal for the session and arms its first continuation at once.
//   POST "/api/goal/objective"  body GoalObjectiveRequest
//     a compare-and-set of the objective on the goal's `revision`; the running turn is stopped
//     through the sidecar, or the goal paused when the sidecar does not confirm the stop.
//   GET  "/api/goal/get"        query GoalSessionQuery
//     the session's active or paused goal, or null.
//
// Answers are status 200 JSON objects with their keys in ascending byte order: success
// {"goal": view, "ok": true}; a plain refusal {"error": text, "ok": false}; a goal refusal
// {"code", "error", "goal", "ok": false} (goal_route_frame.hpp). The goal's view inside keeps
// the view's own member order. A body or query the server cannot read as the record gets its
// plain-text refusal (400, 415, 422) and the handler does not run.
//
// The routes keep no state; create and objective take the session's lifecycle lock inside the
// goal operations, the read takes none.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "framework/app.hpp"
#include "net/management_api/router.hpp"
#include "session_goal/types.hpp"

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::session_goal {
class GoalScheduler;
}

namespace quillop::control_plane {

// The create body. "endConditions" may be left out (no deadline, no maximum, the model may end
// the goal) but not sent as null.
struct GoalCreateRequest {
  std::string session_id;
  std::string workspace_path;
  std::string objective;
  session_goal::GoalEndConditions end_conditions;
};
json::Record<GoalCreateRequest> const& json_record(std::type_identity<GoalCreateRequest>);

// The objective body; a null "workspacePath" reads as absent.
struct GoalObjectiveRequest {
  std::string session_id;
  std::optional<std::string> workspace_path;
  std::string goal_id;
  std::string objective;
  std::uint64_t expected_revision = 0;
};
json::Record<GoalObjectiveRequest> const& json_record(std::type_identity<GoalObjectiveRequest>);

// The read's query: "sessionId" required, "workspacePath" optional, others ignored.
struct GoalSessionQuery {
  std::string session_id;
  std::optional<std::string> workspace_path;
};
json::Record<GoalSessionQuery> const& json_record(std::type_identity<GoalSessionQuery>);

// What the routes reach at run time; asked on every request, so the routes can be registered
// before the application has built the goal service.
struct GoalEditRoutesContext {
  // The goal scheduler (and through it the manager), built on first use; null when the
  // application keeps no goal service.
  std::function<boost::asio::awaitable<std::shared_ptr<session_goal::GoalScheduler>>()> scheduler;
};

// The context over the `SessionGoalService` that `app` manages, held weakly. Without one every
// route answers {"code": "management_unavailable", "error": "Session goal manager is not
// initialized", "ok": false}.
GoalEditRoutesContext application_goal_edit_context(framework::AppHandle app);

// The handlers, for tests that call them with a `Request` the server would have accepted.
boost::asio::awaitable<net::management_api::Answer> goal_create_handler(
    GoalEditRoutesContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> goal_objective_handler(
    GoalEditRoutesContext const& context, net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> goal_get_handler(
    GoalEditRoutesContext const& context, net::management_api::Request request);

// Registers the three routes. Fails, adding none, when one of them is already registered.
std::expected<void, std::string> add_goal_edit_routes(net::management_api::Router& router,
                                                      GoalEditRoutesContext context);

}  // namespace quillop::control_plane

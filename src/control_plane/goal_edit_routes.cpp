#include "control_plane/goal_edit_routes.hpp"

#include "base/try.hpp"
#include "control_plane/goal_route_frame.hpp"
#include "control_plane/route_group.hpp"
#include "json/json.hpp"
#include "session_goal/agent_control.hpp"
#include "session_goal/continuation.hpp"
#include "session_goal/manager.hpp"
#include "session_goal/service.hpp"
#include "text/white_space.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using session_goal::GoalMutationError;
using session_goal::GoalScheduler;
using session_goal::SessionGoal;
using session_goal::SessionGoalManager;

api::Answer goal_success(std::optional<SessionGoal> const& goal) {
  if (goal) return goal_json_answer(goal_success_json(*goal));
  return goal_json_answer(boost::json::object{{"goal", nullptr}, {"ok", true}});
}

api::Answer plain_refusal(std::string text) {
  return goal_json_answer(goal_plain_refusal(std::move(text)));
}

api::Answer goal_refusal(GoalMutationError error, std::optional<SessionGoal> goal) {
  return goal_json_answer(goal_error_json(std::move(error), std::move(goal)));
}

boost::asio::awaitable<std::shared_ptr<GoalScheduler>> scheduler_for(
    GoalEditRoutesContext const& context) {
  if (!context.scheduler) co_return nullptr;
  co_return co_await context.scheduler();
}

// A coroutine of its own rather than the getter's body: a lambda's captures would not outlive
// the lambda that the frame refers to.
boost::asio::awaitable<std::shared_ptr<GoalScheduler>> managed_goal_scheduler(
    framework::WeakAppHandle weak) {
  auto app = weak.lock();
  if (!app) co_return nullptr;
  auto service = app->try_state<session_goal::SessionGoalService>();
  if (!service) co_return nullptr;
  co_return co_await service->scheduler();
}

}  // namespace

json::Record<GoalCreateRequest> const& json_record(std::type_identity<GoalCreateRequest>) {
  using R = GoalCreateRequest;
  static auto const description = json::Record<R>("GoalCreateRequest")
                                      .required("sessionId", &R::session_id)
                                      .required("workspacePath", &R::workspace_path)
                                      .required("objective", &R::objective)
                                      .defaulted("endConditions", &R::end_conditions);
  return description;
}

json::Record<GoalObjectiveRequest> const& json_record(std::type_identity<GoalObjectiveRequest>) {
  using R = GoalObjectiveRequest;
  static auto const description = json::Record<R>("GoalObjectiveRequest")
                                      .required("sessionId", &R::session_id)
                                      .optional("workspacePath", &R::workspace_path)
                                      .required("goalId", &R::goal_id)
                                      .required("objective", &R::objective)
                                      .required("expectedRevision", &R::expected_revision);
  return description;
}

json::Record<GoalSessionQuery> const& json_record(std::type_identity<GoalSessionQuery>) {
  using R = GoalSessionQuery;
  static auto const description = json::Record<R>("GoalSessionQuery")
                                      .required("sessionId", &R::session_id)
                                      .optional("workspacePath", &R::workspace_path);
  return description;
}

GoalEditRoutesContext application_goal_edit_context(framework::AppHandle app) {
  // Weak: the server holds its routes until it stops, and must not keep the application alive.
  return GoalEditRoutesContext{
      .scheduler = [weak = app.downgrade()] { return managed_goal_scheduler(weak); },
  };
}

boost::asio::awaitable<api::Answer> goal_create_handler(GoalEditRoutesContext const& context,
                                                        api::Request request) {
  auto body = api::read_json_body<GoalCreateRequest>(request);
  if (!body) co_return std::move(body).error();
  auto session_id = trimmed(body->session_id);
  auto workspace_path = trimmed(body->workspace_path);
  auto objective = trimmed(body->objective);
  if (session_id.empty()) co_return plain_refusal("sessionId is required");
  if (workspace_path.empty()) co_return plain_refusal("workspacePath is required");
  if (objective.empty()) co_return plain_refusal("objective is required");
  auto scheduler = co_await scheduler_for(context);
  if (!scheduler) co_return goal_json_answer(goal_manager_unavailable());

  auto work = session_goal::create_goal_and_run(
      *scheduler, session_goal::SessionGoalConfig{.workspace_path = workspace_path,
                                                  .session_id = session_id,
                                                  .objective = std::move(objective),
                                                  .end_conditions = body->end_conditions,
                                                  .notify_enabled = true,
                                                  .permission_mode = ""});
  auto created = co_await std::move(work);
  if (created) co_return goal_success(*created);
  // The refusal shows what stands in the way: the session's unfinished goal there, if any.
  auto found = co_await find_current_goal(scheduler->manager(), session_id, workspace_path);
  co_return goal_refusal(std::move(created).error(),
                         found ? std::move(*found) : std::optional<SessionGoal>());
}

boost::asio::awaitable<api::Answer> goal_objective_handler(GoalEditRoutesContext const& context,
                                                           api::Request request) {
  auto body = api::read_json_body<GoalObjectiveRequest>(request);
  if (!body) co_return std::move(body).error();
  auto session_id = trimmed(body->session_id);
  auto goal_id = trimmed(body->goal_id);
  auto objective = trimmed(body->objective);
  if (session_id.empty() || goal_id.empty() || objective.empty())
    co_return plain_refusal("sessionId, goalId, and objective are required");
  auto scheduler = co_await scheduler_for(context);
  if (!scheduler) co_return goal_json_answer(goal_manager_unavailable());
  auto& manager = scheduler->manager();

  auto found = co_await find_current_goal(manager, session_id, body->workspace_path);
  if (!found) co_return goal_refusal(std::move(found).error(), std::nullopt);
  if (!*found) co_return plain_refusal("No active Goal in current session");
  if ((*found)->id != goal_id)
    co_return goal_refusal(
        GoalMutationError::goal_changed("Goal identity changed before objective update"),
        std::move(*found));

  auto work = session_goal::update_objective_cas(manager, goal_id, std::move(objective),
                                                 body->expected_revision);
  auto updated = co_await std::move(work);
  if (updated) co_return goal_success(*updated);
  co_return co_await goal_error_answer(manager, std::move(updated).error(), goal_id);
}

boost::asio::awaitable<api::Answer> goal_get_handler(GoalEditRoutesContext const& context,
                                                     api::Request request) {
  auto query = api::read_query<GoalSessionQuery>(request);
  if (!query) co_return std::move(query).error();
  if (text::trim(query->session_id).empty()) co_return plain_refusal("sessionId is required");
  auto scheduler = co_await scheduler_for(context);
  if (!scheduler) co_return goal_json_answer(goal_manager_unavailable());

  // Looked up as sent: a session id with blanks around it names no session.
  auto found = co_await find_current_goal(scheduler->manager(), std::move(query->session_id),
                                          std::move(query->workspace_path));
  if (!found) co_return goal_refusal(std::move(found).error(), std::nullopt);
  co_return goal_success(*found);
}

std::expected<void, std::string> add_goal_edit_routes(api::Router& router,
                                                      GoalEditRoutesContext context) {
  static constexpr RouteRow<GoalEditRoutesContext> kRows[] = {
      {"POST", "/api/goal/create", &goal_create_handler},
      {"POST", "/api/goal/objective", &goal_objective_handler},
      {"GET", "/api/goal/get", &goal_get_handler},
  };
  return add_route_group<GoalEditRoutesContext>(router, std::move(context), kRows);
}

}  // namespace quillop::control_plane

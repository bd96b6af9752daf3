#include "control_plane/goal_turn_routes.hpp"
#include "control_plane/route_group.hpp"

#include "control_plane/goal_route_frame.hpp"
#include "json/json.hpp"
#include "session_goal/manager.hpp"
#include "session_goal/service.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using session_goal::GoalMutationError;
using session_goal::SessionGoalManager;

// What both routes check before acting: the goal's identity, the caller's generation and the
// published registry. Either the generation and registry, or the answer to send.
boost::asio::awaitable<std::expected<GoalTurnCaller, api::Answer>> check_caller(
    GoalTurnRoutesContext const& context, SessionGoalManager& manager, api::Request const& request,
    std::string session_id, std::string goal_id, std::optional<std::string> workspace_path) {
  auto identity = co_await validate_goal_identity(manager, std::move(session_id), goal_id,
                                                  std::move(workspace_path));
  if (!identity) {
    auto answer = co_await goal_error_answer(manager, std::move(identity).error(), goal_id);
    co_return std::unexpected(std::move(answer));
  }
  auto caller = goal_turn_caller(context, request);
  if (!caller) co_return std::unexpected(goal_json_answer(caller.error()));
  co_return std::move(*caller);
}

// A coroutine of its own rather than the getter's body: a lambda's captures would not outlive
// the lambda that the frame refers to.
boost::asio::awaitable<std::shared_ptr<SessionGoalManager>> managed_goal_manager(
    framework::WeakAppHandle weak) {
  auto app = weak.lock();
  if (!app) co_return nullptr;
  auto service = app->try_state<session_goal::SessionGoalService>();
  if (!service) co_return nullptr;
  co_return co_await service->manager();
}

}  // namespace

GoalTurnRoutesContext application_goal_turn_context(framework::AppHandle app) {
  // Weak: the server holds its routes until it stops, and must not keep the application alive.
  return GoalTurnRoutesContext{
      .sidecars = &sidecar_state(),
      .manager = [weak = app.downgrade()] { return managed_goal_manager(weak); },
  };
}

boost::asio::awaitable<api::Answer> goal_turn_pause_handler(GoalTurnRoutesContext const& context,
                                                            api::Request request) {
  auto body = api::read_json_body<GoalTurnIdentityRequest>(request);
  if (!body) co_return std::move(body).error();
  auto manager = co_await goal_manager_for(context);
  if (!manager) co_return goal_json_answer(goal_manager_unavailable());
  auto caller = co_await check_caller(context, *manager, request, body->session_id, body->goal_id,
                                      body->workspace_path);
  if (!caller) co_return std::move(caller).error();

  auto paused = co_await manager->pause_turn_from_sidecar(
      caller->registry, body->session_id, body->goal_id, body->queue_id, caller->generation);
  if (!paused)
    co_return co_await goal_error_answer(*manager, std::move(paused).error(), body->goal_id);
  co_return goal_json_answer(goal_success_json(*paused));
}

boost::asio::awaitable<api::Answer> goal_turn_finalize_handler(GoalTurnRoutesContext const& context,
                                                               api::Request request) {
  auto body = api::read_json_body<GoalTurnFinalizeApiRequest>(request);
  if (!body) co_return std::move(body).error();
  auto manager = co_await goal_manager_for(context);
  if (!manager) co_return goal_json_answer(goal_manager_unavailable());
  auto caller = co_await check_caller(context, *manager, request, body->session_id, body->goal_id,
                                      body->workspace_path);
  if (!caller) co_return std::move(caller).error();

  session_goal::GoalTurnOutcome outcome{
      .success = body->success,
      .error = std::move(body->error),
      .output_text = std::move(body->output_text),
      .duration_ms = body->duration_ms,
      .consumed_tokens = body->consumed_tokens,
  };
  auto settled = co_await manager->finalize_turn_from_sidecar(
      caller->registry, body->goal_id, body->queue_id, caller->generation, std::move(outcome));
  if (!settled)
    co_return co_await goal_error_answer(*manager, std::move(settled).error(), body->goal_id);
  co_return goal_json_answer(boost::json::object{
      {"applied", settled->applied}, {"goal", goal_view_json(settled->goal)}, {"ok", true}});
}

std::expected<void, std::string> add_goal_turn_routes(api::Router& router,
                                                      GoalTurnRoutesContext context) {
  return add_json_post_group<GoalTurnRoutesContext>(
      router, std::move(context),
      {{"/api/goal/turn/pause", &goal_turn_pause_handler},
       {"/api/goal/turn/finalize", &goal_turn_finalize_handler}});
}

}  // namespace quillop::control_plane

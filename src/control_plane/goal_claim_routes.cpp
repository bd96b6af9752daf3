#include "control_plane/goal_claim_routes.hpp"

#include "control_plane/route_group.hpp"
#include "session_goal/manager.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using session_goal::GoalMutationError;
using session_goal::GoalTurnKind;

std::optional<GoalTurnKind> turn_kind(std::string_view kind) {
  if (kind == "continuation") return GoalTurnKind::continuation;
  if (kind == "user_query") return GoalTurnKind::user_query;
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<api::Answer> goal_turn_claim_handler(GoalTurnRoutesContext const& context,
                                                            api::Request request) {
  auto body = api::read_json_body<GoalTurnClaimRequest>(request);
  if (!body) co_return std::move(body).error();
  auto session_id = trimmed(body->session_id);
  auto goal_id = trimmed(body->goal_id);
  auto queue_id = trimmed(body->queue_id);
  if (session_id.empty() || goal_id.empty() || queue_id.empty())
    co_return goal_json_answer(goal_request_refusal("sessionId, goalId, and queueId are required"));
  auto kind = turn_kind(body->kind);
  if (!kind)
    co_return goal_json_answer(goal_request_refusal("kind must be user_query or continuation"));

  auto manager = co_await goal_manager_for(context);
  if (!manager) co_return goal_json_answer(goal_manager_unavailable());
  auto found = co_await find_current_goal(*manager, session_id, body->workspace_path);
  if (!found) co_return goal_json_answer(goal_error_json(std::move(found).error(), std::nullopt));
  if (!*found)
    co_return goal_json_answer(goal_error_json(
        GoalMutationError::terminal("No active Goal in current session"), std::nullopt));
  if ((*found)->id != goal_id)
    co_return goal_json_answer(goal_error_json(
        GoalMutationError::goal_changed("Goal identity changed before turn admission"),
        std::move(**found)));
  auto caller = goal_turn_caller(context, request);
  if (!caller) co_return goal_json_answer(caller.error());

  auto claim = manager->claim_turn_from_sidecar(
      session_goal::GoalTurnClaim{.goal_id = goal_id,
                                  .session_id = session_id,
                                  .queue_id = queue_id,
                                  .kind = *kind,
                                  .expected_control_revision = body->expected_control_revision,
                                  .sidecar_generation = caller->generation,
                                  .registry = std::move(caller->registry)});
  auto claimed = co_await std::move(claim);
  if (!claimed) co_return co_await goal_error_answer(*manager, std::move(claimed).error(), goal_id);
  co_return goal_json_answer(boost::json::object{
      {"goal", goal_view_json(claimed->goal)},
      {"ok", true},
      {"turn", boost::json::object{{"queueId", claimed->turn.queue_id},
                                   {"turnNumber", claimed->turn.turn_number}}}});
}

boost::asio::awaitable<api::Answer> goal_turn_abort_handler(GoalTurnRoutesContext const& context,
                                                            api::Request request) {
  auto body = api::read_json_body<GoalTurnIdentityRequest>(request);
  if (!body) co_return std::move(body).error();
  auto manager = co_await goal_manager_for(context);
  if (!manager) co_return goal_json_answer(goal_manager_unavailable());

  auto identity = co_await validate_goal_identity(*manager, body->session_id, body->goal_id,
                                                  body->workspace_path);
  if (!identity)
    co_return co_await goal_error_answer(*manager, std::move(identity).error(), body->goal_id);
  auto again = co_await manager->get(body->goal_id);
  if (!again)
    co_return co_await goal_error_answer(*manager, std::move(again).error(), body->goal_id);
  if (!*again)
    co_return co_await goal_error_answer(
        *manager, GoalMutationError::goal_changed(std::string(session_goal::kGoalIdentityChanged)),
        body->goal_id);

  session_goal::GoalResult<session_goal::SessionGoal> aborted = std::unexpected(
      GoalMutationError::goal_changed(std::string(session_goal::kGoalIdentityChanged)));
  {
    auto lifecycle = co_await manager->acquire_session_lifecycle((*again)->session_id);
    auto work = manager->abort_turn_with_lifecycle(body->goal_id, body->queue_id);
    aborted = co_await std::move(work);
  }
  if (!aborted)
    co_return co_await goal_error_answer(*manager, std::move(aborted).error(), body->goal_id);
  co_return goal_json_answer(goal_success_json(*aborted));
}

std::expected<void, std::string> add_goal_claim_routes(api::Router& router,
                                                       GoalTurnRoutesContext context) {
  return add_json_post_group<GoalTurnRoutesContext>(
      router, std::move(context),
      {{"/api/goal/turn/claim", &goal_turn_claim_handler},
       {"/api/goal/turn/abort", &goal_turn_abort_handler}});
}

}  // namespace quillop::control_plane

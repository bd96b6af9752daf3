#include "control_plane/goal_update_routes.hpp"

#include "control_plane/route_group.hpp"
#include "session_goal/manager.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>
#include <variant>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using session_goal::GoalMutationError;
using session_goal::GoalStatus;

std::optional<GoalStatus> model_status(std::string_view status) {
  if (status == "complete") return GoalStatus::complete;
  if (status == "blocked") return GoalStatus::blocked;
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<api::Answer> goal_update_handler(GoalTurnRoutesContext const& context,
                                                        api::Request request) {
  auto body = api::read_json_body<session_goal::GoalUpdateRequest>(request);
  if (!body) co_return std::move(body).error();
  auto session_id = trimmed(body->session_id);
  auto goal_id = trimmed(body->goal_id);
  if (session_id.empty() || goal_id.empty())
    co_return goal_json_answer(goal_plain_refusal("sessionId and goalId are required"));
  auto status = model_status(body->status);
  if (!status)
    co_return goal_json_answer(goal_plain_refusal("Unsupported Goal status '" + body->status +
                                                  "'. Use complete or blocked."));

  auto manager = co_await goal_manager_for(context);
  if (!manager) co_return goal_json_answer(goal_manager_unavailable());
  auto found = co_await find_current_goal(*manager, session_id, body->workspace_path);
  if (!found) co_return goal_json_answer(goal_error_json(std::move(found).error(), std::nullopt));
  if (!*found) co_return goal_json_answer(goal_plain_refusal("No active Goal in current session"));
  auto goal = std::move(**found);
  if (goal.id != goal_id)
    co_return goal_json_answer(goal_error_json(
        GoalMutationError::goal_changed("Goal identity changed before terminal update"),
        std::move(goal)));
  if (!body->queue_id)
    co_return goal_json_answer(goal_error_json(
        GoalMutationError::stale_turn("Goal terminal update requires current turn authority"),
        std::move(goal)));
  auto caller = goal_turn_caller(context, request);
  if (!caller) co_return goal_json_answer(caller.error());

  auto transition = manager->transition_terminal_authorized_from_sidecar(
      goal.id, *status, std::move(body->reason), std::move(body->queue_id), session_id,
      caller->generation, std::move(caller->registry));
  auto outcome = co_await std::move(transition);
  if (!outcome) co_return co_await goal_error_answer(*manager, std::move(outcome).error(), goal.id);
  auto const& ended = std::visit(
      [](auto const& done) -> session_goal::SessionGoal const& { return done.goal; }, *outcome);
  co_return goal_json_answer(goal_success_json(ended));
}

std::expected<void, std::string> add_goal_update_routes(api::Router& router,
                                                        GoalTurnRoutesContext context) {
  return add_json_post_group<GoalTurnRoutesContext>(router, std::move(context),
                                                    {{"/api/goal/update", &goal_update_handler}});
}

}  // namespace quillop::control_plane

#include "control_plane/goal_route_frame.hpp"

#include "json/json.hpp"
#include "session_goal/manager.hpp"
#include "workspace_files/workspace_path.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace quillop::control_plane {

namespace {

using session_goal::GoalMutationError;
using session_goal::SessionGoal;

}  // namespace

json::Record<GoalTurnIdentityRequest> const& json_record(
    std::type_identity<GoalTurnIdentityRequest>) {
  using R = GoalTurnIdentityRequest;
  static auto const description = json::Record<R>("GoalTurnIdentityRequest")
                                      .required("sessionId", &R::session_id)
                                      .optional("workspacePath", &R::workspace_path)
                                      .required("goalId", &R::goal_id)
                                      .required("queueId", &R::queue_id);
  return description;
}

json::Record<GoalTurnFinalizeApiRequest> const& json_record(
    std::type_identity<GoalTurnFinalizeApiRequest>) {
  using R = GoalTurnFinalizeApiRequest;
  static auto const description = json::Record<R>("GoalTurnFinalizeApiRequest")
                                      .required("sessionId", &R::session_id)
                                      .optional("workspacePath", &R::workspace_path)
                                      .required("goalId", &R::goal_id)
                                      .required("queueId", &R::queue_id)
                                      .required("success", &R::success)
                                      .optional("error", &R::error)
                                      .optional("outputText", &R::output_text)
                                      .defaulted("durationMs", &R::duration_ms)
                                      .defaulted("consumedTokens", &R::consumed_tokens);
  return description;
}

boost::json::value goal_error_json(GoalMutationError error, std::optional<SessionGoal> goal) {
  boost::json::object answer;
  answer["code"] = error.code();
  answer["error"] = error.text();
  answer["goal"] = goal ? session_goal::view_value(*goal) : boost::json::value(nullptr);
  answer["ok"] = false;
  return answer;
}

boost::asio::awaitable<std::expected<SessionGoal, GoalMutationError>> validate_goal_identity(
    session_goal::SessionGoalManager& manager, std::string session_id, std::string goal_id,
    std::optional<std::string> workspace_path) {
  auto read = co_await manager.get(goal_id);
  if (!read) co_return std::unexpected(std::move(read).error());
  if (!*read) co_return std::unexpected(GoalMutationError::goal_changed("Goal identity changed"));
  SessionGoal goal = std::move(**read);
  if (workspace_path && workspace_files::normalize_workspace_path_identity(*workspace_path) !=
                            workspace_files::normalize_workspace_path_identity(goal.workspace_path))
    co_return std::unexpected(GoalMutationError::goal_changed("Goal identity changed"));
  if (goal.session_id != session_id)
    co_return std::unexpected(GoalMutationError::goal_changed("Goal identity changed"));
  co_return goal;
}

boost::asio::awaitable<std::optional<SessionGoal>> goal_snapshot(
    session_goal::SessionGoalManager& manager, std::string goal_id) {
  auto read = co_await manager.get(std::move(goal_id));
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

}  // namespace quillop::control_plane

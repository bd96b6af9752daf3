#include "control_plane/goal_route_frame.hpp"

#include "json/json.hpp"
#include "session_goal/manager.hpp"
#include "text/white_space.hpp"
#include "workspace_files/workspace_path.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using session_goal::GoalMutationError;
using session_goal::SessionGoal;

// The answer's order: every object sorted by key, a "goal" member left as held.
boost::json::value answer_order(boost::json::value value) {
  if (auto* array = value.if_array()) {
    for (auto& element : *array) element = answer_order(std::move(element));
    return value;
  }
  auto* object = value.if_object();
  if (object == nullptr) return value;
  std::vector<std::pair<std::string, boost::json::value>> members;
  members.reserve(object->size());
  for (auto& member : *object) {
    bool const view = member.key() == "goal";
    members.emplace_back(std::string(member.key()), view ? std::move(member.value())
                                                         : answer_order(std::move(member.value())));
  }
  std::ranges::sort(members, {}, &std::pair<std::string, boost::json::value>::first);
  boost::json::object out;
  out.reserve(members.size());
  for (auto& [key, member] : members) out.emplace(key, std::move(member));
  return out;
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<session_goal::SessionGoalManager>> goal_manager_for(
    GoalTurnRoutesContext const& context) {
  if (!context.manager) co_return nullptr;
  co_return co_await context.manager();
}

boost::json::value goal_manager_unavailable() {
  return boost::json::object{{"code", "management_unavailable"},
                             {"error", "Session goal manager is not initialized"},
                             {"ok", false}};
}

json::Record<GoalTurnClaimRequest> const& json_record(std::type_identity<GoalTurnClaimRequest>) {
  using R = GoalTurnClaimRequest;
  static auto const description =
      json::Record<R>("GoalTurnClaimRequest")
          .required("sessionId", &R::session_id)
          .optional("workspacePath", &R::workspace_path)
          .required("goalId", &R::goal_id)
          .required("queueId", &R::queue_id)
          .required("kind", &R::kind)
          .required("expectedControlRevision", &R::expected_control_revision);
  return description;
}

api::Answer goal_json_answer(boost::json::value const& value) {
  return api::Answer{
      .status = 200,
      .content_type = "application/json",
      .body = json::serialize(answer_order(value), json::Layout::compact, json::KeyOrder::as_given),
      .headers = {}};
}

boost::json::value goal_view_json(SessionGoal const& goal) {
  return json::to_value(goal.view());
}

boost::json::value goal_success_json(SessionGoal const& goal) {
  return boost::json::object{{"goal", goal_view_json(goal)}, {"ok", true}};
}

boost::json::value goal_plain_refusal(std::string text) {
  return boost::json::object{{"error", std::move(text)}, {"ok", false}};
}

boost::json::value goal_request_refusal(std::string text) {
  return boost::json::object{
      {"code", "invalid_request"}, {"error", std::move(text)}, {"ok", false}};
}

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
  answer["goal"] = goal ? goal_view_json(*goal) : boost::json::value(nullptr);
  answer["ok"] = false;
  return answer;
}

boost::asio::awaitable<api::Answer> goal_error_answer(session_goal::SessionGoalManager& manager,
                                                      GoalMutationError error,
                                                      std::string goal_id) {
  auto goal = co_await goal_snapshot(manager, std::move(goal_id));
  co_return goal_json_answer(goal_error_json(std::move(error), std::move(goal)));
}

boost::asio::awaitable<std::expected<std::optional<SessionGoal>, GoalMutationError>>
find_current_goal(session_goal::SessionGoalManager& manager, std::string session_id,
                  std::optional<std::string> workspace_path) {
  auto read = manager.get_for_session(std::move(session_id), std::move(workspace_path),
                                      session_goal::IncludeTerminal::no);
  co_return co_await std::move(read);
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

std::expected<GoalTurnCaller, boost::json::value> goal_turn_caller(
    GoalTurnRoutesContext const& context, api::Request const& request) {
  auto generation = request_sidecar_generation(request);
  if (!generation) return std::unexpected(refusal_body(generation.error()));
  auto registry = context.sidecars != nullptr ? context.sidecars->get() : nullptr;
  if (!registry) return std::unexpected(refusal_body(IdentityRefusal::management_unavailable));
  return GoalTurnCaller{.generation = *generation, .registry = std::move(registry)};
}

std::string trimmed(std::string_view text) {
  return std::string(text::trim(text));
}

}  // namespace quillop::control_plane
